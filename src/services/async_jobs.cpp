#include "services/async_jobs.hpp"

#include "analysis/method_source.hpp"
#include "analysis/module_summary.hpp"
#include "analysis/method_lookup.hpp"
#include "analysis/module_record.hpp"
#include "host/lock_release.hpp"
#include "json_conversion.hpp"
#include "services/file_system.hpp"
#include "services/import_analysis.hpp"
#include "services/import_instructions.hpp"
#include "services/job_result.hpp"
#include "services/machine_info.hpp"
#include "services/project_structure.hpp"
#include "text/json_text.hpp"

#include <nlohmann/json.hpp>

namespace qv {

using nlohmann::json;

namespace {

// The file read once and parsed once for the whole job: every step that
// would read or parse it again gets the same text, tree and analysis, which
// is what it would have got for a file that does not change meanwhile.
struct JobSource {
    py::object text;      // null when the file cannot be read as UTF-8
    SyntaxTree tree;      // null when it cannot be read or does not parse
    py::object analysis;  // the module analysis, or its error result
};

// Read from the job's working directory, as the scan walks: the file read is
// the file the scan describes, whatever another thread's os.chdir or a
// rename does.
JobSource load_job_source(std::string_view file_path, fs::WorkingDirectory& cwd) {
    JobSource src;
    src.analysis = analyze_read_file(read_source_file(file_path, cwd), file_path, &src.text, &src.tree);
    return src;
}

// The caller's user_config as JSON; the import context is added to it later
// (when it is None, or an object without one), once the project is scanned.
struct UserConfig {
    json value;
    bool wants_import_context = false;
};

UserConfig user_configuration(const JobArguments& args) {
    if (args.user_config.is_none()) return {json::object(), true};
    json config = py_to_json(args.user_config);
    const bool wants = config.is_object() && !config.contains("import_context");
    return {std::move(config), wants};
}

// What the sibling package's dependency helpers report: each call's result
// goes in only when it has the expected type; any failure leaves it out.
void add_sibling_dependency_info(json& deps) {
    py::object cli = import_or_null("quorvel_python.cli");
    if (!cli) return;
    if (py::object content = call_method_or_null(cli, key<"get_dependency_content">()); content && is_text(content))
        deps["full_dependency_content"] = py_to_json(content);
    if (py::object dbs = call_method_or_null(cli, key<"detect_databases">()); dbs && !is_text(dbs)) {
        if (auto items = sequence_items_or_null(dbs)) {
            json names = json::array();
            bool all_text = true;
            for (const py::object& item : *items) {
                if (!is_text(item)) {
                    all_text = false;
                    break;
                }
                names.push_back(py_to_json(item));
            }
            if (all_text) deps["detected_databases"] = std::move(names);
        }
    }
    if (py::object framework = call_method_or_null(cli, key<"detect_framework">()); framework && is_text(framework))
        deps["detected_framework"] = py_to_json(framework);
}

json job_dependencies(const JobArguments& args) {
    json deps = json::object();
    if (!args.dependency_content) return deps;
    deps["content"] = std::string(*args.dependency_content);
    if (args.dependency_filename) deps["filename"] = std::string(*args.dependency_filename);
    add_sibling_dependency_info(deps);
    return deps;
}

// What the job learns from the project around the file: the import context,
// the project description, where the file's imports lead, the machine.
struct ProjectFacts {
    json import_context;
    json project_directory;
    json enhanced_imports;
    json machine_info;
};

// The file's imports are read from its syntax tree with the interpreter lock
// held; the rest runs without it, so that other threads run while a large
// project is walked. On the thread that runs signal handlers, they are
// answered throughout, and what they raise ends the job with nothing sent.
// Not inlined, so that its frame is no part of build_job_payload's: a deeply
// nested user_config is converted under that frame, and on a small thread
// stack the conversion has only the room left below it.
[[gnu::noinline]] ProjectFacts scan_project(const JobArguments& args, fs::WorkingDirectory& cwd,
                                            const JobSource& src, bool with_import_context) {
    FileImportFacts imports = read_file_import_facts(args.method, src.text, src.tree);
    return without_interpreter_lock_interruptible([&](const InterruptCheck& interrupted) {
        ProjectFacts facts;
        const bool walked = fs::walk_interruptibly(cwd, interrupted, [&] {
            if (with_import_context) facts.import_context = build_import_context(args.file_path);
            facts.project_directory =
                build_project_directory(args.file_path, args.dependency_content, args.dependency_filename);
            facts.enhanced_imports = resolve_file_imports(args.file_path, args.method, imports);
        });
        // Interrupted, the call raises what the handlers raised.
        if (walked) facts.machine_info = machine_info_json(collect_machine_facts());
        return facts;
    });
}

}  // namespace

json build_job_payload(const JobArguments& args) {
    // The collector stays off while the parsed tree is held, not only while
    // it is analysed: a collection when the analysis' own pause ends would
    // traverse the whole tree and analysis in vain (they hold no cycles).
    // Declared first, so it ends after the tree is released.
    GcPause gc_pause;
    // The payload runs the program's own code (user_config's reprs, the
    // sibling package's helpers), whose errors it passes over.
    watch_signal_handlers();
    // Opened once, with the lock held, before the file is read: the read and
    // every step of the scan take their paths from it, so one job describes
    // one directory's file and project, whatever is renamed meanwhile.
    fs::WorkingDirectory cwd = fs::working_directory();
    JobSource src = load_job_source(args.file_path, cwd);
    json analysis = py_to_json(pick_method_analysis(src.analysis, args.method));
    std::string method_source = method_source_of(src.text, src.tree, args.method);
    UserConfig user_config = user_configuration(args);
    json dependencies = job_dependencies(args);
    ProjectFacts project = scan_project(args, cwd, src, user_config.wants_import_context);
    if (user_config.wants_import_context) user_config.value["import_context"] = std::move(project.import_context);
    json instructions = import_instructions(src.analysis, args.method, project.enhanced_imports);
    json module_analysis = module_import_analysis(src.analysis);

    json payload = json::object();
    payload["file_path"] = std::string(args.file_path);
    payload["method"] = std::string(args.method);
    payload["method_source"] = std::move(method_source);
    payload["analysis"] = std::move(analysis);
    payload["machine_info"] = std::move(project.machine_info);
    payload["user_config"] = std::move(user_config.value);
    payload["import_names"] = json::array();
    payload["dependencies"] = std::move(dependencies);
    payload["project_directory"] = std::move(project.project_directory);
    payload["enhanced_imports"] = std::move(project.enhanced_imports);
    payload["import_instructions"] = std::move(instructions);
    payload["module_analysis"] = std::move(module_analysis);
    return payload;
}

py::object submit_job(const JobArguments& args) {
    const std::string body = json_text(build_job_payload(args));
    return jobs::run_job_request(body, args.submit_url, args.headers);
}

}  // namespace qv
