// Data-access use of a module-level function, told from its decorators, its
// name and the statements of its body; described, when found, by the kind of
// operation its name announces, the mapper its decorators and calls reveal,
// the parameters that look like models, sessions, connections or queries,
// and the data-access calls it makes.
#include "detectors/data_access_detector.hpp"
#include "detectors/detector_shape.hpp"
#include "text/text_match.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;
// Local aliases of the Match modes, so the rule tables below can name them bare.
constexpr Match Exact = Match::Exact;
constexpr Match Prefix = Match::Prefix;
constexpr Match Suffix = Match::Suffix;
constexpr Match Contains = Match::Contains;

// ---------------------------------------------------------------------------
// Gate

constexpr std::array<sv, 19> DETECTION_DECORATOR_NAMES = {
    "transaction.atomic", "atomic", "transaction.non_atomic_requests", "non_atomic_requests",
    "transaction.commit_on_success", "commit_on_success", "transaction.commit_manually", "commit_manually",
    "validates", "hybrid_property", "hybrid_method", "reconstructor", "synonym", "database.atomic", "db.atomic",
    "database.transaction", "db.transaction", "tortoise.transactions.atomic",
    "tortoise.transactions.in_transaction",
};
// Substring markers handed to decorator_gate alongside the exact names above; gate_opens tries
// this decorator test before it looks at the function's name or body.
constexpr std::array<sv, 12> DETECTION_DECORATOR_MARKERS = {
    "transaction", "atomic", "database", "db_", "orm_", "model_", "validates", "session", "connection",
    "query", "migration", "schema",
};

// Gate-only name tables decide whether analysis runs at all, while the role texts come from the
// separate NAME_* rows. A name such as 'insert_row' opens the gate here yet ends with
// function_type 'unknown', because no NAME_* row lists 'insert'.
constexpr Rule GATE_CRUD_PREFIXES[] = {
    {"create_", Prefix}, {"get_", Prefix}, {"update_", Prefix}, {"delete_", Prefix}, {"save_", Prefix},
    {"find_", Prefix}, {"fetch_", Prefix}, {"insert_", Prefix}, {"remove_", Prefix}, {"upsert_", Prefix},
};
// Consulted only for names starting with 'async_': 'async_load_redis' opens the gate through
// 'redis', while 'load_redis' matches none of the gate tables.
constexpr std::array<sv, 12> GATE_ASYNC_WORDS = {
    "database", "db", "postgresql", "mysql", "mongodb", "redis", "query", "fetch", "insert", "update",
    "delete", "operations",
};
constexpr Rule GATE_CRUD_SUFFIXES[] = {
    {"_create", Suffix}, {"_get", Suffix}, {"_update", Suffix}, {"_delete", Suffix}, {"_save", Suffix},
    {"_find", Suffix}, {"_fetch", Suffix}, {"_insert", Suffix}, {"_remove", Suffix}, {"_upsert", Suffix},
};
// The model, database, query, validation, migration, transaction, session and connection tables
// mix Prefix, Suffix and Contains rules, and any one hit opens the gate.
constexpr Rule GATE_MODEL[] = {{"_model", Suffix}, {"model_", Prefix}, {"_model_", Contains}};
constexpr Rule GATE_DB[] = {{"_db", Suffix}, {"db_", Prefix}, {"_db_", Contains}, {"database", Contains}};
// Here 'search_' and 'filter_' may sit anywhere, unlike NAME_QUERY where they are prefixes, so
// 'apply_filter_x' opens the gate but gets no query role.
constexpr Rule GATE_QUERY[] = {
    {"_query", Suffix}, {"query_", Prefix}, {"_query_", Contains}, {"search_", Contains}, {"filter_", Contains},
};
constexpr Rule GATE_VALIDATION[] = {
    {"validate_", Prefix}, {"_validate", Suffix}, {"_validate_", Contains}, {"_validation", Contains},
};
// 'schema' anywhere counts, so 'update_schema' opens the gate; its role is then decided by
// NAME_UPDATE, the earlier row, not by NAME_MIGRATION.
constexpr Rule GATE_MIGRATION[] = {
    {"migrate_", Prefix}, {"_migration", Suffix}, {"_migrate_", Contains}, {"migration", Contains},
    {"schema", Contains},
};
constexpr Rule GATE_TRANSACTION[] = {
    {"transaction_", Prefix}, {"_transaction", Suffix}, {"_transaction_", Contains}, {"atomic", Contains},
};
constexpr Rule GATE_SESSION[] = {{"session_", Prefix}, {"_session", Suffix}, {"_session_", Contains}};
constexpr Rule GATE_CONNECTION[] = {{"connect_", Prefix}, {"_connection", Suffix}, {"_connect_", Contains}};
// Whole-name matches; 'sync', 'backup' and 'restore' appear only here, so they open the gate with
// function_type left 'unknown'.
constexpr std::array<sv, 15> GATE_NAMES = {
    "save", "create", "update", "delete", "get", "find", "fetch", "query", "search", "filter", "validate",
    "migrate", "sync", "backup", "restore",
};

// An OR chain with short-circuit evaluation: the first matching table ends the test, and the order
// of the terms does not change the answer.
bool is_data_access_name(sv name) {
    return any_rule(name, GATE_CRUD_PREFIXES) ||
           (name.starts_with("async_") && any_hit(name, GATE_ASYNC_WORDS, Contains)) ||
           any_rule(name, GATE_CRUD_SUFFIXES) || any_rule(name, GATE_MODEL) || any_rule(name, GATE_DB) ||
           any_rule(name, GATE_QUERY) || any_rule(name, GATE_VALIDATION) || any_rule(name, GATE_MIGRATION) ||
           any_rule(name, GATE_TRANSACTION) || any_rule(name, GATE_SESSION) ||
           any_rule(name, GATE_CONNECTION) || any_hit(name, GATE_NAMES, Exact);
}

// Entries may repeat earlier ones; the table is kept as written.
constexpr std::array<sv, 141> DATABASE_CALL_MARKERS = {
    ".objects.", ".filter(", ".get(", ".create(", ".update(", ".delete(", ".save(", ".bulk_create(",
    ".bulk_update(", ".get_or_create(", ".update_or_create(", ".select_related(", ".prefetch_related(",
    ".annotate(", ".aggregate(", ".values(", ".values_list(", ".distinct(", ".order_by(", ".exclude(",
    ".exists(", ".count(", ".first(", ".last(", ".latest(", ".earliest(", "session.", ".query(", ".add(",
    ".merge(", ".flush(", ".commit(", ".rollback(", ".close(", ".execute(", ".scalar(", ".fetchall(",
    ".fetchone(", ".fetchmany(", "select(", "insert(", "update(", "delete(", "join(", "outerjoin(", "where(",
    "having(", "group_by(", "order_by(", "limit(", "offset(", ".select(", ".insert(", ".update(", ".delete(",
    ".create(", ".get(", ".get_or_create(", ".save(", ".where(", ".join(", ".order_by(", ".limit(", ".offset(",
    ".count(", ".exists(", ".aggregate(", ".filter(", ".get(", ".create(", ".update(", ".delete(", ".save(",
    ".bulk_create(", ".bulk_update(", ".get_or_create(", ".update_or_create(", ".select_related(",
    ".prefetch_related(", ".annotate(", ".values(", ".values_list(", ".distinct(", ".order_by(", ".limit(",
    ".offset(", ".count(", ".exists(", ".first(", ".find(", ".find_one(", ".insert_one(", ".insert_many(",
    ".update_one(", ".update_many(", ".replace_one(", ".delete_one(", ".delete_many(", ".aggregate(",
    ".count_documents(", ".distinct(", ".create_index(", ".drop_index(", "redis.", ".get(", ".set(",
    ".delete(", ".exists(", ".expire(", ".ttl(", ".keys(", ".scan(", ".hget(", ".hset(", ".hgetall(",
    ".lpush(", ".rpush(", ".lpop(", ".rpop(", ".sadd(", ".srem(", ".smembers(", "execute(", "executemany(",
    "cursor(", "connection(", "raw(", "sql", "database", "db.", "conn.", "connection.", "transaction",
    "migrate", "schema", "table", "index", "constraint", "validate", "clean", "full_clean",
};
// Built once at compile time by matchable_entries from the marker table; is_database_call scans
// this value, not DATABASE_CALL_MARKERS directly.
constexpr auto DATABASE_CALL_SCAN = matchable_entries<DATABASE_CALL_MARKERS>();
// Tested only when the call name contains 'async': 'run_async_query' then needs 'query' as well.
constexpr std::array<sv, 7> ASYNC_CALL_WORDS = {
    "query", "execute", "fetch", "save", "create", "update", "delete",
};

// True when any scanned marker occurs in the name, or when 'async' and one of the async words both
// do.
bool is_database_call(sv name) {
    return any_hit(name, DATABASE_CALL_SCAN, Contains) ||
           (contains(name, "async") && any_hit(name, ASYNC_CALL_WORDS, Contains));
}

// Decides whether database_info is built: decorators first, then the function's own name, then the
// names of all branch values; the first test that holds returns true.
bool gate_opens(const FunctionFacts& facts) {
    if (decorator_gate(facts.decorators, DETECTION_DECORATOR_NAMES, DETECTION_DECORATOR_MARKERS)) return true;
    if (is_data_access_name(facts.name)) return true;
    // Every branch value counts here, calls or not, whereas analyze_database_function classifies
    // only the values marked as calls.
    for (const StatementValueName& v : facts.branch_values)
        if (is_database_call(v.name)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The record

struct DatabaseInfo {
    // Stays 'unknown' unless one DATABASE_NAME_RULES row holds; only apply_name_rules writes it.
    sv function_type = "unknown";
    // Set only by the six CRUD rows; written out as None when no such row held.
    std::optional<sv> crud_type;
    // Written by decorator rows that name a mapper, then by classify_call for each matching body
    // call; calls run after decorators, so the last matching call decides.
    sv detected_orm = "unknown";
    bool is_model_method = false;
    bool is_crud_operation = false;
    bool is_query_function = false;
    bool is_validation_function = false;
    bool is_migration_function = false;
    bool is_transaction_function = false;
    // Copied from facts.is_async and changed by nothing else.
    bool is_async_database = false;
    // Set together with is_validation_function by mark; the record also reports true when any body
    // call landed in validation_patterns.
    bool has_validation = false;
    // Filled only by decorator rows that carry a type; each stays unset otherwise and is written
    // as None.
    std::optional<sv> transaction_type;
    std::optional<sv> validation_type;
    std::optional<sv> model_method_type;
    // Owned copies of parameter names; one name can be pushed twice, once by the annotation chain
    // and once by the name chain.
    std::vector<std::string> model_params, session_params, connection_params, query_params;
    // Views into the facts' call names.
    std::vector<sv> database_operations, sql_queries, validation_patterns, relationship_patterns;
};

// What a name or decorator rule marks the function as (bits of `flags`).
enum Role : unsigned {
    // One bit per role; NameRow and the decorator rows carry these masks, and mark turns each set
    // bit into its flag.
    CRUD = 1u << 0,
    QUERY = 1u << 1,
    VALIDATION = 1u << 2,
    MIGRATION = 1u << 3,
    TRANSACTION = 1u << 4,
    MODEL_METHOD = 1u << 5,
};

// Only ever sets flags, never clears them, so bits from the name row and from every decorator add
// up.
void mark(DatabaseInfo& info, unsigned roles) {
    if (roles & CRUD) info.is_crud_operation = true;
    if (roles & QUERY) info.is_query_function = true;
    // A validation role sets both the role flag and has_validation.
    if (roles & VALIDATION) info.is_validation_function = info.has_validation = true;
    if (roles & MIGRATION) info.is_migration_function = true;
    if (roles & TRANSACTION) info.is_transaction_function = true;
    if (roles & MODEL_METHOD) info.is_model_method = true;
}

// Function-name rows; the first that holds applies.
struct NameRow {
    // Checked with any_rule; a single hit among these rules selects the row.
    std::span<const Rule> when;
    sv function_type;
    sv crud_type;  // empty: not a CRUD row
    // Each row of DATABASE_NAME_RULES carries exactly one Role bit.
    unsigned roles;
};

constexpr Rule NAME_CREATE[] = {{"create_", Prefix}, {"_create", Suffix}, {"create", Exact}};
// 'get_user', 'user_fetch' or a plain 'find' all give function_type 'crud' with crud_type 'read'.
constexpr Rule NAME_READ[] = {
    {"get_", Prefix}, {"find_", Prefix}, {"fetch_", Prefix}, {"_get", Suffix}, {"_find", Suffix},
    {"_fetch", Suffix}, {"get", Exact}, {"find", Exact}, {"fetch", Exact},
};
constexpr Rule NAME_UPDATE[] = {{"update_", Prefix}, {"_update", Suffix}, {"update", Exact}};
// 'remove' counts as delete, so 'remove_item' gives crud_type 'delete'.
constexpr Rule NAME_DELETE[] = {
    {"delete_", Prefix}, {"remove_", Prefix}, {"_delete", Suffix}, {"_remove", Suffix}, {"delete", Exact},
    {"remove", Exact},
};
constexpr Rule NAME_SAVE[] = {{"save_", Prefix}, {"_save", Suffix}, {"save", Exact}};
constexpr Rule NAME_UPSERT[] = {{"upsert_", Prefix}, {"_upsert", Suffix}, {"upsert", Exact}};
// 'search' and 'filter' as prefixes, suffixes or the whole name give function_type 'query', with
// crud_type left unset.
constexpr Rule NAME_QUERY[] = {
    {"query_", Prefix}, {"search_", Prefix}, {"filter_", Prefix}, {"_query", Suffix}, {"_search", Suffix},
    {"_filter", Suffix}, {"query", Exact}, {"search", Exact}, {"filter", Exact},
};
constexpr Rule NAME_VALIDATION[] = {
    {"validate_", Prefix}, {"_validate", Suffix}, {"_validate_", Contains}, {"_validation", Contains},
    {"validate", Exact},
};
// The Contains rules make 'schema' or 'migration' anywhere enough, but only when no CRUD, query or
// validation row earlier in the table holds.
constexpr Rule NAME_MIGRATION[] = {
    {"migrate_", Prefix}, {"_migration", Suffix}, {"_migrate_", Contains}, {"migration", Contains},
    {"schema", Contains}, {"migrate", Exact},
};
// 'atomic' anywhere in the name gives function_type 'transaction'.
constexpr Rule NAME_TRANSACTION[] = {
    {"transaction_", Prefix}, {"_transaction", Suffix}, {"_transaction_", Contains}, {"atomic", Contains},
};
constexpr Rule NAME_MODEL[] = {{"_model", Suffix}, {"model_", Prefix}, {"_model_", Contains}};

// Order matters: rows are tried top to bottom and only the first hit applies. So 'get_model_data'
// is crud/read with is_model_method false even though it contains '_model_', and 'update_schema'
// is crud/update, not migration.
constexpr NameRow DATABASE_NAME_RULES[] = {
    {NAME_CREATE, "crud", "create", CRUD},
    {NAME_READ, "crud", "read", CRUD},
    {NAME_UPDATE, "crud", "update", CRUD},
    {NAME_DELETE, "crud", "delete", CRUD},
    {NAME_SAVE, "crud", "save", CRUD},
    {NAME_UPSERT, "crud", "upsert", CRUD},
    {NAME_QUERY, "query", "", QUERY},
    {NAME_VALIDATION, "validation", "", VALIDATION},
    {NAME_MIGRATION, "migration", "", MIGRATION},
    {NAME_TRANSACTION, "transaction", "", TRANSACTION},
    {NAME_MODEL, "model_method", "", MODEL_METHOD},
};

// At most one row applies; with no hit, function_type stays 'unknown', crud_type unset and no role
// flag is set from the name.
void apply_name_rules(DatabaseInfo& info, sv name) {
    for (const NameRow& row : DATABASE_NAME_RULES) {
        if (!any_rule(name, row.when)) continue;
        info.function_type = row.function_type;
        if (!row.crud_type.empty()) info.crud_type = row.crud_type;
        mark(info, row.roles);
        return;
    }
}

// Decorator-name rows; for each decorator the first that holds applies and
// writes its mapper and type when it has them, so a later decorator replaces
// the texts an earlier one wrote.
constexpr DecoratorRow DATABASE_DECORATORS[] = {
    {Exact, {"transaction.atomic", "atomic"}, "django", "atomic", TRANSACTION},
    {Exact, {"transaction.non_atomic_requests", "non_atomic_requests"}, "django", "non_atomic", TRANSACTION},
    {Exact, {"transaction.commit_on_success", "commit_on_success"}, "django", "commit_on_success", TRANSACTION},
    {Exact, {"validates"}, "sqlalchemy", "sqlalchemy_validates", VALIDATION},
    {Exact, {"hybrid_property", "hybrid_method"}, "sqlalchemy", "hybrid", MODEL_METHOD},
    {Exact, {"reconstructor"}, "sqlalchemy", "reconstructor", MODEL_METHOD},
    {Exact, {"database.atomic", "db.atomic"}, "peewee", "atomic", TRANSACTION},
    {Exact, {"database.transaction", "db.transaction"}, "peewee", "transaction", TRANSACTION},
    {Exact, {"tortoise.transactions.atomic"}, "tortoise", "atomic", TRANSACTION},
    {Exact, {"tortoise.transactions.in_transaction"}, "tortoise", "in_transaction", TRANSACTION},
    {Contains, {"transaction"}, "", "", TRANSACTION},
    {Contains, {"validates"}, "", "", VALIDATION},
    {Contains, {"model"}, "", "", MODEL_METHOD},
};

// Each decorator, in list order, gets the row first_decorator_row picks for its name; the trailing
// Contains rows carry no mapper or type and only add role bits. For example, 'transaction.atomic'
// then 'validates' ends with detected_orm 'sqlalchemy', transaction_type 'atomic' and
// validation_type 'sqlalchemy_validates'.
void apply_decorator_rules(DatabaseInfo& info, const std::vector<DecoratorFact>& decorators) {
    for (const DecoratorFact& d : decorators) {
        const DecoratorRow* row = first_decorator_row(d.name, DATABASE_DECORATORS);
        // A decorator that no row matches leaves every field as it was.
        if (!row) continue;
        // An empty mapper text keeps whatever mapper an earlier decorator wrote.
        if (!row->system.empty()) info.detected_orm = row->system;
        mark(info, row->flags);
        // Untyped rows end here after marking, so they never clear a type text that an earlier
        // decorator wrote.
        if (row->type.empty()) continue;
        // Each typed row carries one bit, and that bit picks the slot: transaction, else
        // validation, else model method.
        if (row->flags & TRANSACTION) info.transaction_type = row->type;
        else if (row->flags & VALIDATION) info.validation_type = row->type;
        else info.model_method_type = row->type;
    }
}

// Parameters: an annotation chain and a name chain, each first hit only.
constexpr std::array<sv, 5> ANNOTATION_MODEL = {"Model", "models.", "BaseModel", "Document", "Entity"};
// Annotation tables are tried in model, session, connection order, first hit only; there is no
// annotation table for queries.
constexpr std::array<sv, 4> ANNOTATION_SESSION = {"Session", "session", "Database", "DB"};
constexpr std::array<sv, 4> ANNOTATION_CONNECTION = {"Connection", "connection", "Engine", "Pool"};
// Name tables are matched as substrings in model, session, connection, query order, first hit
// only. 'object_id' becomes a model parameter through 'obj', and 'db_conn' becomes a session
// parameter through 'db' before the connection table is tried.
constexpr std::array<sv, 3> PARAM_MODEL = {"model", "instance", "obj"};
constexpr std::array<sv, 2> PARAM_SESSION = {"session", "db"};
constexpr std::array<sv, 2> PARAM_CONNECTION = {"connection", "conn"};
constexpr std::array<sv, 3> PARAM_QUERY = {"query", "filter", "search"};

// Reads only the positional parameters in node.args.args. The two chains are independent, so one
// parameter may land in two lists or twice in the same one.
void scan_parameters(DatabaseInfo& info, py::handle node) {
    py::object params = attr(attr(node, key<"args">()), key<"args">());
    // A params value that is not a list leaves all four lists empty.
    if (!is_list(params)) return;
    for (Py_ssize_t i = 0; i < list_size(params); ++i) {
        py::object param = list_item(params, i);
        // keep holds the object that name's view points into. It lives through the loop body, and
        // each emplace_back copies the text before the next parameter replaces it.
        py::object keep;
        sv name = attr_text(param, key<"arg">(), keep);
        // Only the exact name 'self' is passed over; any other first parameter is scanned like the
        // rest.
        if (name == "self") continue;
        py::object annotation = attr_opt(param, key<"annotation">());
        // A missing or None annotation skips straight to the name chain.
        if (annotation && !is_none(annotation)) {
            // The host's own text of the node, as the parameter markers are meant to read it.
            std::string shown = str_of(annotation);
            if (any_hit(shown, ANNOTATION_MODEL, Contains)) info.model_params.emplace_back(name);
            else if (any_hit(shown, ANNOTATION_SESSION, Contains)) info.session_params.emplace_back(name);
            else if (any_hit(shown, ANNOTATION_CONNECTION, Contains)) info.connection_params.emplace_back(name);
        }
        // Query parameters come only from the name; a name that hits both the model and the query
        // tables is counted as a model parameter.
        if (any_hit(name, PARAM_MODEL, Contains)) info.model_params.emplace_back(name);
        else if (any_hit(name, PARAM_SESSION, Contains)) info.session_params.emplace_back(name);
        else if (any_hit(name, PARAM_CONNECTION, Contains)) info.connection_params.emplace_back(name);
        else if (any_hit(name, PARAM_QUERY, Contains)) info.query_params.emplace_back(name);
    }
}

// Body calls: the mapper groups, first group that holds wins. A needle may
// count only when the name also holds, or lacks, another text.
struct OrmNeedle {
    sv text;
    // Empty means no extra condition: 'select(' counts for sqlalchemy only when 'sqlalchemy' is
    // also in the name; otherwise the search moves on to later needles and groups.
    sv only_with = {};
    // A name holding both '.filter(' and 'session.' skips this django needle. Unless another
    // django needle holds, it then matches sqlalchemy's 'session.' needle in the next group.
    sv unless = {};
};

struct OrmGroup {
    sv label;
    // Tried in table order; the span views a constexpr array, so it stays valid for the whole run.
    std::span<const OrmNeedle> needles;
};

constexpr OrmNeedle ORM_DJANGO[] = {
    {".objects."}, {".filter(", {}, "session."}, {".get(", {}, "session."}, {".bulk_create("},
    {".get_or_create("}, {".update_or_create("}, {".select_related("}, {".prefetch_related("},
};
constexpr OrmNeedle ORM_SQLALCHEMY[] = {
    {"session."}, {".query("}, {"create_engine("}, {"sessionmaker("}, {"Session("}, {".add("}, {".merge("},
    {".flush("}, {".commit("}, {".rollback("}, {".scalar("}, {".fetchall("}, {".fetchone("}, {"text("},
    {"select(", "sqlalchemy"}, {"insert(", "sqlalchemy"}, {"update(", "sqlalchemy"}, {"delete(", "sqlalchemy"},
    {"Table("}, {"Column("}, {"MetaData("}, {"declarative_base("}, {"relationship("}, {"backref("},
    {"foreign_key("},
};
constexpr OrmNeedle ORM_PEEWEE[] = {
    {"Model.select("}, {"Model.insert("}, {"Model.update("}, {"Model.delete("}, {"Model.create("},
    {"Model.get("}, {"Model.get_or_create("}, {"Model.save("}, {"database.atomic("}, {"db.atomic("},
    {"database.transaction("}, {"db.transaction("},
};
constexpr OrmNeedle ORM_MONGODB[] = {
    {"collection.find("}, {"collection.insert_one("}, {"collection.insert_many("}, {"collection.update_one("},
    {"collection.update_many("}, {"collection.delete_one("}, {"collection.delete_many("},
    {"collection.aggregate("}, {"collection.count_documents("}, {"collection.distinct("}, {"MongoClient("},
    {"Database("}, {".find_one("}, {".replace_one("}, {"db.collection("}, {"client.get_database("},
    {"database.get_collection("}, {"collection.create_index("}, {"collection.drop_index("},
    {"collection.list_indexes("}, {"collection.bulk_write("}, {"collection.watch("},
    {"collection.estimated_document_count("}, {"collection.find_one_and_update("},
    {"collection.find_one_and_replace("}, {"collection.find_one_and_delete("}, {"pymongo."},
    {"motor_collection."},
};
constexpr OrmNeedle ORM_REDIS[] = {
    {"redis."}, {"Redis("}, {".hget("}, {".hset("}, {".hgetall("}, {".lpush("}, {".rpush("}, {".lpop("},
    {".rpop("}, {".sadd("}, {".srem("}, {".smembers("}, {".expire("}, {".ttl("}, {".keys("}, {".scan("},
};
constexpr OrmNeedle ORM_TORTOISE[] = {
    {"Tortoise."}, {"tortoise."}, {"Model.filter("}, {"Model.get("}, {"Model.create("}, {"Model.bulk_create("},
    {"Model.update_or_create("}, {"Model.get_or_create("},
};
constexpr OrmNeedle ORM_SQLMODEL[] = {{"SQLModel("}, {"select(", "sqlmodel"}, {"Session(", "sqlmodel"}};
constexpr OrmNeedle ORM_MONGOENGINE[] = {
    {"MongoEngine"}, {"Document."}, {"EmbeddedDocument."}, {"connect(", "mongoengine"},
};
constexpr OrmNeedle ORM_BEANIE[] = {{"Beanie"}, {"beanie."}, {"Document.find("}, {"Document.insert("}};
constexpr OrmNeedle ORM_ASYNCPG[] = {
    {"asyncpg."}, {"pool.acquire("}, {"connection.execute("}, {"connection.fetch("}, {"connection.fetchrow("},
    {"connection.fetchval("}, {"asyncpg.connect("}, {"asyncpg.create_pool("}, {"connection.executemany("},
    {"connection.copy_from_table("}, {"connection.copy_to_table("}, {"pool.close("},
};
constexpr OrmNeedle ORM_MOTOR[] = {
    {"motor."}, {"AsyncIOMotorClient("}, {"motor_collection."}, {"motor_database."}, {"AsyncIOMotorDatabase("},
    {"AsyncIOMotorCollection("}, {"motor_client."}, {"MotorClient("},
};
constexpr OrmNeedle ORM_AIOREDIS[] = {
    {"aioredis."}, {"Redis.from_url(", "aioredis"}, {"aioredis.Redis("}, {"aioredis.create_redis("},
    {"aioredis.create_redis_pool("}, {"redis_pool."}, {"ConnectionPool(", "aioredis"},
};
constexpr OrmNeedle ORM_AIOPG[] = {
    {"aiopg."}, {"aiopg.connect("}, {"aiopg.create_pool("}, {"aiopg.create_engine("}, {"aiopg_pool."},
    {"aiopg_connection."},
};
constexpr OrmNeedle ORM_AIOMYSQL[] = {
    {"aiomysql."}, {"aiomysql.connect("}, {"aiomysql.create_pool("}, {"aiomysql_pool."},
    {"aiomysql_connection."},
};
constexpr OrmNeedle ORM_DATABASES[] = {
    {"databases."}, {"Database(", "databases"}, {"database.connect("}, {"database.disconnect("},
    {"database.execute("}, {"database.fetch_all("}, {"database.fetch_one("}, {"database.fetch_val("},
};

// Groups are tried in this order and the first that holds labels the call. So a name with
// '.filter(' and no 'session.' is labelled django, even if it also carries a later group's text
// such as 'Model.filter('.
constexpr OrmGroup ORM_CALL_SIGNATURES[] = {
    {"django", ORM_DJANGO},         {"sqlalchemy", ORM_SQLALCHEMY}, {"peewee", ORM_PEEWEE},
    {"mongodb", ORM_MONGODB},       {"redis", ORM_REDIS},           {"tortoise", ORM_TORTOISE},
    {"sqlmodel", ORM_SQLMODEL},     {"mongoengine", ORM_MONGOENGINE}, {"beanie", ORM_BEANIE},
    {"asyncpg", ORM_ASYNCPG},       {"motor", ORM_MOTOR},           {"aioredis", ORM_AIOREDIS},
    {"aiopg", ORM_AIOPG},           {"aiomysql", ORM_AIOMYSQL},     {"databases", ORM_DATABASES},
};

// True at the first needle whose text is in the name, whose only_with text (if any) is present and
// whose unless text (if any) is absent.
bool group_holds(const OrmGroup& group, sv name) {
    for (const OrmNeedle& n : group.needles) {
        if (!contains(name, n.text)) continue;
        if (!n.only_with.empty() && !contains(name, n.only_with)) continue;
        if (!n.unless.empty() && contains(name, n.unless)) continue;
        return true;
    }
    return false;
}

// Body-call lists are each tested on their own: one call may land in sql_queries,
// validation_patterns and relationship_patterns at once, and in database_operations too.
constexpr std::array<sv, 3> RAW_SQL_CALLS = {"execute(", "raw(", "cursor("};
constexpr std::array<sv, 3> VALIDATION_CALLS = {"validate", "clean", "full_clean"};
constexpr std::array<sv, 4> RELATIONSHIP_CALLS = {"select_related", "prefetch_related", "join", "outerjoin"};

// A call name joins database_operations only through the first group that holds, but detected_orm
// is overwritten per call. After 'User.objects.all' then 'redis.get' it reads 'redis'.
void classify_call(DatabaseInfo& info, sv name) {
    for (const OrmGroup& group : ORM_CALL_SIGNATURES) {
        if (!group_holds(group, name)) continue;
        info.detected_orm = group.label;
        info.database_operations.push_back(name);
        break;
    }
    // Independent of the mapper match: a call that no group holds can still be recorded as raw
    // SQL, validation or relationship use.
    if (any_hit(name, RAW_SQL_CALLS, Contains)) info.sql_queries.push_back(name);
    if (any_hit(name, VALIDATION_CALLS, Contains)) info.validation_patterns.push_back(name);
    if (any_hit(name, RELATIONSHIP_CALLS, Contains)) info.relationship_patterns.push_back(name);
}

// An absent value is written as None, so the key is always present.
void set_text_or_none(py::handle d, PyObject* k, const std::optional<sv>& value) {
    if (value) set_text(d, k, *value);
    else set(d, k, Py_None);
}

// The DatabaseInfo dict: its first 25 keys in their fixed order, then the
// five body lists.
py::object database_info_record(const DatabaseInfo& info) {
    // Keys are inserted in a fixed order, which the dict keeps; the booleans about the lists are
    // derived here rather than stored in DatabaseInfo.
    py::object d = new_dict();
    set_text(d, key<"function_type">(), info.function_type);
    set_text_or_none(d, key<"crud_type">(), info.crud_type);
    set_text(d, key<"detected_orm">(), info.detected_orm);
    set_bool(d, key<"is_model_method">(), info.is_model_method);
    set_bool(d, key<"is_crud_operation">(), info.is_crud_operation);
    set_bool(d, key<"is_query_function">(), info.is_query_function);
    set_bool(d, key<"is_validation_function">(), info.is_validation_function);
    set_bool(d, key<"is_migration_function">(), info.is_migration_function);
    set_bool(d, key<"is_transaction_function">(), info.is_transaction_function);
    set_bool(d, key<"is_async_database">(), info.is_async_database);
    // True once any body call matched a mapper group.
    set_bool(d, key<"has_database_operations">(), !info.database_operations.empty());
    set_bool(d, key<"uses_raw_sql">(), !info.sql_queries.empty());
    set_bool(d, key<"has_relationships">(), !info.relationship_patterns.empty());
    // True for a validation role from the name or a decorator, or for any body call holding
    // 'validate', 'clean' or 'full_clean'.
    set_bool(d, key<"has_validation">(), info.has_validation || !info.validation_patterns.empty());
    set_text_or_none(d, key<"transaction_type">(), info.transaction_type);
    set_text_or_none(d, key<"validation_type">(), info.validation_type);
    set_text_or_none(d, key<"model_method_type">(), info.model_method_type);
    set_bool(d, key<"has_model_params">(), !info.model_params.empty());
    set_bool(d, key<"has_session_params">(), !info.session_params.empty());
    set_bool(d, key<"has_connection_params">(), !info.connection_params.empty());
    // The lists follow the flags; database_operations is written twice, under its own key and
    // under orm_methods.
    set_bool(d, key<"has_query_params">(), !info.query_params.empty());
    set(d, key<"model_params">(), text_list(info.model_params));
    set(d, key<"session_params">(), text_list(info.session_params));
    set(d, key<"connection_params">(), text_list(info.connection_params));
    set(d, key<"query_params">(), text_list(info.query_params));
    set(d, key<"database_operations">(), text_list(info.database_operations));
    set(d, key<"orm_methods">(), text_list(info.database_operations));
    set(d, key<"sql_queries">(), text_list(info.sql_queries));
    set(d, key<"validation_patterns">(), text_list(info.validation_patterns));
    set(d, key<"relationship_patterns">(), text_list(info.relationship_patterns));
    return d;
}

// Steps run in a fixed order: name rows, then decorators (which may add roles the name did not
// give), then parameters, then body calls, whose mapper label overrides a decorator's. The
// string_view lists view names held in facts, so info must not outlive facts; it is turned into a
// dict before returning.
py::object analyze_database_function(const FunctionFacts& facts) {
    DatabaseInfo info;
    info.is_async_database = facts.is_async;
    apply_name_rules(info, facts.name);
    apply_decorator_rules(info, facts.decorators);
    scan_parameters(info, facts.node);
    for (const StatementValueName& v : facts.branch_values)
        if (v.is_call) classify_call(info, v.name);
    return database_info_record(info);
}

}  // namespace

// Runs the full analysis only when the gate opens; otherwise info stays a null object, and
// write_outcome receives that in place of a record.
void detect_data_access(const FunctionFacts& facts, py::handle record) {
    py::object info;
    if (gate_opens(facts)) info = analyze_database_function(facts);
    write_outcome(record, key<"database_info">(), key<"is_database">(), info);
}

}  // namespace qv
