// Background work of a module-level function, told from its decorators, its
// name and the calls its body makes, and described from the same and from
// its parameters.
#include "detectors/job_detector.hpp"
#include "detectors/detector_shape.hpp"
#include "text/text_match.hpp"

// For dotted_name only: the record scan walks its own statement shape.
#include "host/dotted_name.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

// ---------------------------------------------------------------------------
// Gate

constexpr std::array<sv, 20> JOB_DETECTION_DECORATORS = {
    "app.task", "task", "celery.task", "shared_task", "periodic_task", "job", "rq.job", "actor",
    "dramatiq.actor", "scheduled_job", "cron", "interval", "async_task", "schedule", "arq.cron",
    "cron_job", "broker.task", "taskiq.task", "huey.task", "huey.periodic_task",
};
// The second table handed to decorator_gate, next to the exact decorator names above. The
// decorator check is the first of the three tests detect_background_job tries.
constexpr std::array<sv, 15> JOB_DETECTION_DECORATOR_MARKERS = {
    "task", "job", "worker", "async", "queue", "schedule", "cron", "periodic", "background",
    "celery", "dramatiq", "huey", "rq", "arq", "taskiq",
};

// Rules that any_rule tests against the bare function name, as the gate's second test. A name can
// pass here with no decorator at all, for example a plain "run" or "process_orders", and that is
// enough to run the full analysis.
constexpr Rule JOB_DETECTION_NAME_RULES[] = {
    {"_task", Match::Suffix}, {"task_", Match::Prefix}, {"_task_"},
    {"_job", Match::Suffix}, {"job_", Match::Prefix}, {"_job_"},
    {"_worker", Match::Suffix}, {"worker_", Match::Prefix}, {"_worker_"},
    {"async_", Match::Prefix}, {"_async", Match::Suffix}, {"_async_"},
    {"process_", Match::Prefix}, {"_process", Match::Suffix}, {"_process_"},
    {"handle_", Match::Prefix}, {"_handler", Match::Suffix}, {"_handle_"},
    {"queue_", Match::Prefix}, {"_queue", Match::Suffix}, {"_queue_"},
    {"schedule_", Match::Prefix}, {"_scheduled", Match::Suffix}, {"_schedule_"},
    {"background_", Match::Prefix}, {"_background", Match::Suffix}, {"_background_"},
    {"periodic_", Match::Prefix}, {"_periodic", Match::Suffix}, {"_periodic_"},
    {"cron_", Match::Prefix}, {"_cron", Match::Suffix}, {"_cron_"},
    {"celery"}, {"dramatiq"}, {"huey"}, {"rq"}, {"arq"}, {"taskiq"}, {"scheduler"},
    {"task", Match::Exact}, {"job", Match::Exact}, {"worker", Match::Exact}, {"process", Match::Exact},
    {"handle", Match::Exact}, {"queue", Match::Exact}, {"schedule", Match::Exact},
    {"execute", Match::Exact}, {"run", Match::Exact}, {"perform", Match::Exact},
};

constexpr std::array<sv, 48> JOB_CALL_MARKERS = {
    ".delay(", ".apply_async(", ".retry(", ".replace(", ".revoke(", ".send_task(", "celery.send_task(",
    "current_task", "task_id", "bind=True", ".enqueue(", ".enqueue_at(", ".enqueue_in(", "Queue(",
    "Worker(", "job.cancel(", "job.requeue(", "get_current_job(", ".send(", ".send_with_options(",
    "dramatiq.actor", "get_broker(", "set_broker(", "scheduler.add_job(", "scheduler.remove_job(",
    "scheduler.modify_job(", "scheduler.pause_job(", "scheduler.resume_job(", "scheduler.start(",
    "scheduler.shutdown(", "BackgroundScheduler(", "AsyncIOScheduler(", "async_task(", "schedule(",
    "result(", "fetch(", "count_group(", "delete_group(", "arq.cron(", "ctx.job_id", "ctx.job_try",
    "ctx.enqueue_time", "broker.task(", "task.kiq(", "task.kicker(", "huey.task(",
    "huey.periodic_task(", "huey.crontab(",
};
// Tried when no marker is found.
constexpr Rule JOB_CALL_RULES[] = {
    {"queue", Match::Contains, {{"add", "put", "enqueue", "push"}}},
    {"task", Match::Contains, {{"run", "execute", "perform", "process"}}},
    {"job", Match::Contains, {{"start", "stop", "cancel", "retry", "status"}}},
    {"background"},
    {"async", Match::Contains, {{"run", "execute", "process"}}},
    {"schedule"}, {"cron"}, {"periodic"}, {"interval"},
};
// As with the ML gates, only the entries matchable_entries keeps are tested. A dotted call name
// carries no "(", so entries such as ".delay(" have nothing to hit.
constexpr auto LIVE_JOB_CALL_MARKERS = matchable_entries<JOB_CALL_MARKERS>();
constexpr auto LIVE_JOB_CALL_RULES = matchable_entries<JOB_CALL_RULES>();

// True on the first marker the name holds as a substring; otherwise true on the first rule
// any_rule accepts. Example: "self.request.task_id", the dotted name of an attribute value, holds
// "task_id" and hits without the rules being tried.
bool is_job_call(sv name) {
    return any_hit(name, LIVE_JOB_CALL_MARKERS, Match::Contains) || any_rule(name, LIVE_JOB_CALL_RULES);
}

// Reads branch_values, not top_level_calls. Attribute values, and calls inside If, For, While and
// Try bodies, therefore count here too. An empty list gives false.
bool has_job_calls(const std::vector<StatementValueName>& values) {
    return std::any_of(values.begin(), values.end(), [](const StatementValueName& v) { return is_job_call(v.name); });
}

// ---------------------------------------------------------------------------
// Record

// The flags of a JobInfo, one bit each, in the record's key order.
enum JobFlag : unsigned {
    // flag_keys in job_info_record lists the record keys in this same bit order. Adding a flag
    // means adding its key there at the matching position and raising JOB_FLAG_COUNT.
    CELERY = 1u << 0,
    RQ = 1u << 1,
    DRAMATIQ = 1u << 2,
    SCHEDULED = 1u << 3,
    PERIODIC = 1u << 4,
    ASYNC = 1u << 5,
    RAY = 1u << 6,
    DASK = 1u << 7,
    PREFECT = 1u << 8,
    AIRFLOW = 1u << 9,
    // RETRY_LOGIC, ERROR_HANDLING and CHAINING are set only in analyze_job_function, once the body
    // scan has filled their lists. QUEUE_OPERATIONS can also come from the "queue" name word.
    RETRY_LOGIC = 1u << 10,
    QUEUE_OPERATIONS = 1u << 11,
    ERROR_HANDLING = 1u << 12,
    CHAINING = 1u << 13,
    // SELF_PARAM through JOB_PARAM are set only by apply_parameters.
    SELF_PARAM = 1u << 14,
    CONTEXT_PARAM = 1u << 15,
    QUEUE_PARAM = 1u << 16,
    JOB_PARAM = 1u << 17,
};
// Must equal the number of JobFlag bits, which run from bit 0 to bit 17, because it also sizes
// flag_keys.
constexpr int JOB_FLAG_COUNT = 18;

// One row of the name table: when word occurs in the function name, job_type is taken from the row
// and its flags are ORed in.
struct NameWord {
    sv word;
    sv job_type;
    unsigned flags;
};
// Order decides the outcome, since apply_name_words takes the first word the name contains.
// Example: "process_task_queue" holds "task", "process" and "queue". "task" comes first, so
// job_type is "task" and QUEUE_OPERATIONS is not set.
constexpr NameWord JOB_NAME_WORDS[] = {
    {"task", "task", 0},
    {"job", "job", 0},
    {"worker", "worker", 0},
    {"process", "processor", 0},
    {"handle", "handler", 0},
    {"queue", "queue", QUEUE_OPERATIONS},
    {"schedule", "scheduled", SCHEDULED},
    {"background", "background", 0},
    {"async", "async", ASYNC},
};

// A row with an empty system or type leaves the earlier value in place, so a generic row such as
// "async" only adds its flag. Exact rows sit before the Contains rows. A lookup that stops at the
// first hit therefore gives "periodic_task" its Celery row rather than the bare "periodic" one.
constexpr DecoratorRow JOB_DECORATORS[] = {
    {Match::Exact, {{"app.task", "task", "celery.task"}}, "celery", "celery_task", CELERY},
    {Match::Exact, {{"shared_task"}}, "celery", "shared_task", CELERY},
    {Match::Exact, {{"periodic_task"}}, "celery", "periodic_task", CELERY | PERIODIC},
    {Match::Exact, {{"job", "rq.job"}}, "rq", "rq_job", RQ},
    {Match::Exact, {{"actor", "dramatiq.actor"}}, "dramatiq", "dramatiq_actor", DRAMATIQ},
    {Match::Exact, {{"scheduled_job"}}, "apscheduler", "scheduled_job", SCHEDULED},
    {Match::Exact, {{"cron"}}, "apscheduler", "cron_job", SCHEDULED},
    {Match::Exact, {{"interval"}}, "apscheduler", "interval_job", SCHEDULED},
    {Match::Exact, {{"async_task"}}, "django-q", "async_task", ASYNC},
    {Match::Exact, {{"schedule"}}, "django-q", "scheduled_task", SCHEDULED},
    {Match::Exact, {{"arq.cron", "cron_job"}}, "arq", "arq_cron", SCHEDULED | ASYNC},
    {Match::Exact, {{"broker.task", "taskiq.task"}}, "taskiq", "taskiq_task", 0},
    {Match::Exact, {{"huey.task"}}, "huey", "huey_task", 0},
    {Match::Exact, {{"huey.periodic_task"}}, "huey", "huey_periodic_task", PERIODIC},
    {Match::Contains, {{"celery"}}, "celery", {}, CELERY},
    {Match::Contains, {{"rq"}}, "rq", {}, RQ, "arq"},
    {Match::Contains, {{"dramatiq"}}, "dramatiq", {}, DRAMATIQ},
    {Match::Contains, {{"huey"}}, "huey", {}, 0},
    {Match::Contains, {{"arq"}}, "arq", {}, ASYNC},
    {Match::Contains, {{"taskiq"}}, "taskiq", {}, 0},
    {Match::Contains, {{"schedule", "cron"}}, {}, {}, SCHEDULED},
    {Match::Contains, {{"periodic"}}, {}, {}, PERIODIC},
    {Match::Contains, {{"async"}}, {}, {}, ASYNC},
};

struct ParamWords {
    OneOf words;
    unsigned flag;
};
// Rows are tried in order and apply_parameters stops at the first hit. So "task_queue" gets
// QUEUE_PARAM but not JOB_PARAM.
constexpr ParamWords JOB_PARAM_WORDS[] = {
    {{{"context", "ctx"}}, CONTEXT_PARAM},
    {{{"queue"}}, QUEUE_PARAM},
    {{{"job", "task"}}, JOB_PARAM},
};

// The body lists of a JobInfo, in the record's key order.
enum JobList { JOB_OPERATIONS, QUEUE_OPS_LIST, RETRY_PATTERNS, ERROR_PATTERNS, CHAINING_PATTERNS, JOB_LIST_COUNT };
static_assert(JOB_OPERATIONS == 0, "group hits are listed first");

// The job-system groups of body calls, then the pattern tests.
constexpr Rule CELERY_CALLS[] = {{".delay("}, {".apply_async("}};
constexpr Rule RQ_CALLS[] = {{".enqueue("}};
constexpr Rule DRAMATIQ_CALLS[] = {{".send(", Match::Contains, {{"dramatiq"}}}};
constexpr Rule APSCHEDULER_CALLS[] = {{"scheduler.add_job("}};
constexpr Rule RAY_CALLS[] = {{"ray.remote"}, {"ray.get"}, {"ray.put"}, {"ray.wait"}};
constexpr Rule DASK_CALLS[] = {
    {"dask.delayed"}, {"dask.compute"}, {"client.submit"}, {"client.map"}, {"client.scatter"}, {"client.gather"},
};
constexpr Rule PREFECT_CALLS[] = {
    {"@flow"}, {"@task", Match::Contains, {{"prefect"}}}, {"flow.run"}, {"task.submit"},
};
constexpr Rule AIRFLOW_CALLS[] = {{"DAG("}, {"PythonOperator("}, {"BashOperator("}, {"dag.add_task"}, {"airflow."}};

// Each group names the job system and flag that its rules stand for. f.classify tests every body
// call name against these groups, together with the pattern tests below.
constexpr CallGroup JOB_CALL_SIGNATURES[] = {
    {CELERY_CALLS, "celery", CELERY},
    {RQ_CALLS, "rq", RQ, QUEUE_OPS_LIST},
    {DRAMATIQ_CALLS, "dramatiq", DRAMATIQ},
    {APSCHEDULER_CALLS, "apscheduler", SCHEDULED},
    {RAY_CALLS, "ray", RAY},
    {DASK_CALLS, "dask", DASK},
    {PREFECT_CALLS, "prefect", PREFECT},
    {AIRFLOW_CALLS, "airflow", AIRFLOW},
};

constexpr Rule RETRY_CALLS[] = {{".retry("}, {"retry"}};
constexpr Rule QUEUE_CALLS[] = {{"queue"}, {"enqueue"}};
constexpr Rule CHAINING_CALLS[] = {{"chain"}, {"group"}, {"chord"}};
constexpr Rule ERROR_CALLS[] = {{"raise"}, {"exception"}};
// Each test names the JobList slot its hits fill. analyze_job_function turns a non-empty slot into
// the matching flag, for example RETRY_PATTERNS into RETRY_LOGIC.
constexpr PatternTest JOB_PATTERN_TESTS[] = {
    {RETRY_CALLS, RETRY_PATTERNS},
    {QUEUE_CALLS, QUEUE_OPS_LIST},
    {CHAINING_CALLS, CHAINING_PATTERNS},
    {ERROR_CALLS, ERROR_PATTERNS},
};

// To the inherited system, flags and lists it adds the job type and the parameter names. The type
// stays "unknown" when neither a name word nor a decorator row sets it.
struct JobFindings : CallFindings<std::string, JOB_LIST_COUNT> {
    sv job_type = "unknown";
    std::vector<std::string> params;
};

void apply_name_words(sv name, JobFindings& f) {
    const NameWord* row = std::find_if(std::begin(JOB_NAME_WORDS), std::end(JOB_NAME_WORDS),
                                       [&](const NameWord& w) { return contains(name, w.word); });
    // A name holding no table word leaves job_type and the flags untouched.
    if (row == std::end(JOB_NAME_WORDS)) return;
    f.job_type = row->job_type;
    f.flags |= row->flags;
    // Only the task and job rows refine the type. "cleanup_cron_task" hits "task" and holds
    // "cron", so it becomes "periodic_task" with PERIODIC. "scheduled_report_task" becomes
    // "scheduled_job" with SCHEDULED. "nightly_cron_job" becomes "cron_job" with SCHEDULED.
    if (row->word == "task") {
        if (contains(name, "periodic") || contains(name, "cron")) {
            f.flags |= PERIODIC;
            f.job_type = "periodic_task";
        } else if (contains(name, "scheduled")) {
            f.flags |= SCHEDULED;
            f.job_type = "scheduled_job";
        }
    } else if (row->word == "job" && contains(name, "cron")) {
        f.flags |= SCHEDULED;
        f.job_type = "cron_job";
    }
}

// Called once per decorator, in list order and after the name words. A decorator's type therefore
// overrides the one taken from the name, and a later decorator overrides an earlier one, while
// flags only accumulate.
void apply_decorator(sv name, JobFindings& f) {
    const DecoratorRow* row = first_decorator_row(name, JOB_DECORATORS);
    if (!row) return;
    if (!row->system.empty()) f.system = row->system;
    if (!row->type.empty()) f.job_type = row->type;
    f.flags |= row->flags;
}

void apply_parameters(py::handle node, JobFindings& f) {
    // Every positional name except "self" is kept in params in its order, including names that
    // raised a flag. "self" only sets SELF_PARAM.
    for (std::string& name : positional_parameter_names(node)) {
        if (name == "self") {
            f.flags |= SELF_PARAM;
            continue;
        }
        for (const ParamWords& row : JOB_PARAM_WORDS) {
            if (row.words.hit(name, Match::Contains)) {
                f.flags |= row.flag;
                break;
            }
        }
        f.params.push_back(std::move(name));
    }
}

// Only Call values count. An attribute value, which the gate's branch_values also holds, adds
// nothing to the lists.
void classify_job_call(py::handle value, JobFindings& f) {
    if (kind_of(value) != Kind::Call) return;
    f.classify(dotted_name(attr(value, key<"func">())), JOB_CALL_SIGNATURES, JOB_PATTERN_TESTS);
}

// Besides classifying Expr and Assign values, each Try that has at least one except handler adds a
// "try_except" entry, which later sets ERROR_HANDLING. A Try with only a finally block adds
// nothing, and two guarded Try statements add two entries.
void scan_job_body(py::handle body, JobFindings& f) {
    each_try_body_statement(body, [&](py::handle stmt) {
        switch (kind_of(stmt)) {
            case Kind::Expr:
            case Kind::Assign:
                classify_job_call(attr(stmt, key<"value">()), f);
                break;
            case Kind::Try: {
                py::object handlers = attr_opt(stmt, key<"handlers">());
                if (is_list(handlers) && list_size(handlers) > 0) f.lists[ERROR_PATTERNS].emplace_back("try_except");
                break;
            }
            default:
                break;
        }
    });
}

// The key arrays are built on the first call and then reused. Their order must follow the JobFlag
// bits and the JobList slots, which the enum comments tie to this key order.
py::object job_info_record(const JobFindings& f) {
    static PyObject* const flag_keys[JOB_FLAG_COUNT] = {
        key<"is_celery_task">(),      key<"is_rq_job">(),         key<"is_dramatiq_actor">(),
        key<"is_scheduled_job">(),    key<"is_periodic_task">(),  key<"is_async_job">(),
        key<"is_ray_task">(),         key<"is_dask_task">(),      key<"is_prefect_flow">(),
        key<"is_airflow_dag">(),      key<"has_retry_logic">(),   key<"has_queue_operations">(),
        key<"has_error_handling">(),  key<"has_job_chaining">(),  key<"has_self_param">(),
        key<"has_context_param">(),   key<"has_queue_param">(),   key<"has_job_param">(),
    };
    static PyObject* const list_keys[JOB_LIST_COUNT] = {
        key<"job_operations">(), key<"queue_operations">(), key<"retry_patterns">(),
        key<"error_handling_patterns">(), key<"chaining_patterns">(),
    };
    py::object info = new_dict();
    set_text(info, key<"job_system">(), f.system);
    set_text(info, key<"job_type">(), f.job_type);
    // After the flags come job_params, holding the parameter names, and task_options, which is
    // always written as an empty dict.
    write_flag_bits(info, flag_keys, f.flags);
    set(info, key<"job_params">(), text_list(f.params));
    set(info, key<"task_options">(), new_dict());
    write_text_lists(info, list_keys, f.lists);
    return info;
}

// Order matters: the async flag and the name words come first so that decorators can override the
// type. The four derived flags are read only after the body scan has filled the lists.
py::object analyze_job_function(const FunctionFacts& facts) {
    JobFindings f;
    if (facts.is_async) f.flags |= ASYNC;
    apply_name_words(facts.name, f);
    for (const DecoratorFact& d : facts.decorators) apply_decorator(d.name, f);
    apply_parameters(facts.node, f);
    scan_job_body(attr(facts.node, key<"body">()), f);
    // Example: a body with one try/except gives ERROR_PATTERNS ["try_except"], so
    // has_error_handling becomes True.
    if (!f.lists[RETRY_PATTERNS].empty()) f.flags |= RETRY_LOGIC;
    if (!f.lists[QUEUE_OPS_LIST].empty()) f.flags |= QUEUE_OPERATIONS;
    if (!f.lists[ERROR_PATTERNS].empty()) f.flags |= ERROR_HANDLING;
    if (!f.lists[CHAINING_PATTERNS].empty()) f.flags |= CHAINING;
    return job_info_record(f);
}

}  // namespace

// Three tests, tried in order and stopping at the first that passes: the decorators, then the
// function name, then the dotted names in branch_values. Passing any one runs the full analysis. A
// function let in only by its name, such as "run", can still come out with empty lists and
// job_type "unknown".
void detect_background_job(const FunctionFacts& facts, py::handle record) {
    bool found = decorator_gate(facts.decorators, JOB_DETECTION_DECORATORS, JOB_DETECTION_DECORATOR_MARKERS) ||
                 any_rule(facts.name, JOB_DETECTION_NAME_RULES) || has_job_calls(facts.branch_values);
    py::object info;
    if (found) info = analyze_job_function(facts);
    // info stays a null object when the gate fails, and in that case only "is_job" False is
    // written.
    write_outcome(record, key<"job_info">(), key<"is_job">(), info);
}

}  // namespace qv
