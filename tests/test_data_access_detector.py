"""The data-access step of the function record: its gate (decorators, name,
body statements), the DatabaseInfo record, the mapper groups of body calls
and the pattern tests."""

import ast

import pytest

from record_keys import DETECTOR_FLAGS, detector_keys

import quorvel_utils

INFO_KEYS = [
    "function_type", "crud_type", "detected_orm", "is_model_method", "is_crud_operation",
    "is_query_function", "is_validation_function", "is_migration_function", "is_transaction_function",
    "is_async_database", "has_database_operations", "uses_raw_sql", "has_relationships", "has_validation",
    "transaction_type", "validation_type", "model_method_type", "has_model_params", "has_session_params",
    "has_connection_params", "has_query_params", "model_params", "session_params", "connection_params",
    "query_params", "database_operations", "orm_methods", "sql_queries", "validation_patterns",
    "relationship_patterns",
]


def function_record(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    (rec,) = result["functions"].values()
    return rec


def database_info(src):
    rec = function_record(src)
    assert rec["is_database"] is True
    info = rec["database_info"]
    assert list(info) == INFO_KEYS
    return info


def opens_gate(src):
    rec = function_record(src)
    assert ("database_info" in rec) is rec["is_database"]
    return rec["is_database"]


def body(*lines, name="handler"):
    return f"def {name}():\n" + "".join(f"    {line}\n" for line in lines)


# ---------------------------------------------------------------------------
# Gate


@pytest.mark.parametrize(
    "decorator, opens",
    [
        # exact names (a dotted decorator gives its last component)
        ("atomic", True), ("transaction.atomic", True), ("transaction.atomic()", True),
        ("non_atomic_requests", True), ("commit_on_success", True), ("commit_manually", True),
        ("validates('email')", True), ("hybrid_property", True), ("hybrid_method", True),
        ("reconstructor", True), ("synonym", True),
        # substrings
        ("in_transaction_block", True), ("uses_database", True), ("db_bound", True), ("orm_hook", True),
        ("model_hook", True), ("validates_schema", True), ("with_session", True), ("needs_connection", True),
        ("query_cache", True), ("migration_step", True), ("schema_check", True),
        # case-sensitive; "db" alone is no marker
        ("Database", False), ("db", False), ("Transaction", False), ("property", False),
        ("app.route('/')", False), ("cache", False),
    ],
)
def test_decorator_gate(decorator, opens):
    assert opens_gate(f"@{decorator}\ndef handler():\n    pass\n") is opens


@pytest.mark.parametrize(
    "name, opens",
    [
        ("get_user", True), ("create_order", True), ("update_x", True), ("delete_x", True), ("save_x", True),
        ("find_x", True), ("fetch_x", True), ("insert_x", True), ("remove_item", True), ("upsert_x", True),
        ("async_fetch_rows", True), ("async_db", True), ("async_operations", True), ("async_main", False),
        ("user_create", True), ("user_get", True), ("row_insert", True), ("row_upsert", True),
        ("user_model", True), ("model_fields", True), ("a_model_b", True), ("remodel", False),
        ("users_db", True), ("db_setup", True), ("my_db_pool", True), ("load_database", True), ("dbsetup", False),
        ("users_query", True), ("query_users", True), ("a_query_b", True), ("run_search_all", True),
        ("apply_filter_x", True),
        ("validate_email", True), ("email_validate", True), ("a_validate_b", True), ("run_validation", True),
        ("migrate_up", True), ("data_migration", True), ("a_migrate_b", True), ("schema_report", True),
        ("transaction_log", True), ("end_transaction", True), ("a_transaction_b", True), ("atomicity", True),
        ("session_scope", True), ("open_session", True), ("a_session_b", True),
        ("connect_all", True), ("open_connection", True), ("a_connect_b", True),
        ("save", True), ("sync", True), ("backup", True), ("restore", True), ("search", True),
        ("handler", False), ("getter", False), ("Get_user", False), ("main", False), ("syncing", False),
    ],
)
def test_name_gate(name, opens):
    assert opens_gate(f"def {name}():\n    pass\n") is opens


@pytest.mark.parametrize(
    "lines, opens",
    [
        (["users = User.objects.filter(active=True)"], True),
        (["session.add(obj)"], True),
        (["x = db.session"], True),  # an attribute value is examined too
        (["form.full_clean()"], True),
        (["df.reset_index()"], True),  # "index" is a marker
        (["r = redis.get(k)"], True),
        (["rows = async_client.fetch_rows()"], True),  # "async" with a data word
        (["asyncio.sleep(1)"], False),  # "async" alone
        (["cursor.execute(sql)"], False),
        (["redis_pool.get(k)"], False),
        (["print('x')", "if ok:", "    pass", "else:", "    session.commit()"], True),
        (["for row in rows:", "    pass", "else:", "    session.flush()"], True),
        (["while ok:", "    session.flush()"], True),
        (["try:", "    session.flush()", "except E:", "    pass"], True),
        (["try:", "    pass", "except E:", "    session.rollback()"], False),  # handlers are not entered
        (["try:", "    pass", "finally:", "    session.close()"], False),
        (["try:", "    session.flush()", "except* E:", "    pass"], False),  # TryStar is not Try
        (["with lock:", "    session.add(obj)"], False),
        (["async def inner():", "    session.add(obj)"], False),
        (["print(session.add(obj))"], False),
        (["x: int = session.query(A)"], False),
        (["x += session.query(A)"], False),
        (["return session.query(A)"], False),
    ],
)
def test_body_gate(lines, opens):
    assert opens_gate(body(*lines)) is opens


def test_awaited_call_opens_nothing():
    assert opens_gate("async def handler():\n    await session.commit()\n") is False


# ---------------------------------------------------------------------------
# The record


def test_whole_record_of_a_typical_handler():
    src = (
        "@transaction.atomic\n"
        "async def update_order(self, session, order_id, db_conn, instance, conn, order_query, *objs, obj_kw=1):\n"
        "    orders = Order.objects.filter(pk=order_id)\n"
        "    session.add(instance)\n"
        "    if orders:\n"
        "        session.commit()\n"
        "    else:\n"
        "        form.full_clean()\n"
        "    q.join(other)\n"
        "    cursor.execute(sql)\n"
        "    await session.flush()\n"
        "    x = db.session\n"
    )
    rec = function_record(src)
    keys = list(rec)
    expected = list(DETECTOR_FLAGS)
    expected.insert(expected.index("is_database"), "database_info")
    assert detector_keys(rec, "database_info") == expected
    info = rec["database_info"]
    assert list(info) == INFO_KEYS
    assert info == {
        "function_type": "crud",
        "crud_type": "update",
        "detected_orm": "sqlalchemy",
        "is_model_method": False,
        "is_crud_operation": True,
        "is_query_function": False,
        "is_validation_function": False,
        "is_migration_function": False,
        "is_transaction_function": True,
        "is_async_database": True,
        "has_database_operations": True,
        "uses_raw_sql": False,
        "has_relationships": True,
        "has_validation": True,
        "transaction_type": "atomic",
        "validation_type": None,
        "model_method_type": None,
        "has_model_params": True,
        "has_session_params": True,
        "has_connection_params": True,
        "has_query_params": True,
        "model_params": ["instance"],
        "session_params": ["session", "db_conn"],
        "connection_params": ["conn"],
        "query_params": ["order_query"],
        "database_operations": ["Order.objects.filter", "session.add", "session.commit"],
        "orm_methods": ["Order.objects.filter", "session.add", "session.commit"],
        "sql_queries": [],
        "validation_patterns": ["form.full_clean"],
        "relationship_patterns": ["q.join"],
    }
    assert info["database_operations"] is not info["orm_methods"]


def test_record_of_a_plain_gated_function_keeps_initial_values():
    info = database_info("def db_setup(x):\n    pass\n")
    assert info == dict(zip(INFO_KEYS, [
        "unknown", None, "unknown", False, False, False, False, False, False, False, False, False, False,
        False, None, None, None, False, False, False, False, [], [], [], [], [], [], [], [], [],
    ]))


@pytest.mark.parametrize(
    "name, function_type, crud_type, flag",
    [
        ("create_user", "crud", "create", "is_crud_operation"),
        ("user_create", "crud", "create", "is_crud_operation"),
        ("get_user", "crud", "read", "is_crud_operation"),
        ("fetch", "crud", "read", "is_crud_operation"),
        ("row_find", "crud", "read", "is_crud_operation"),
        ("update", "crud", "update", "is_crud_operation"),
        ("remove_item", "crud", "delete", "is_crud_operation"),
        ("item_remove", "crud", "delete", "is_crud_operation"),
        ("save_x", "crud", "save", "is_crud_operation"),
        ("upsert_x", "crud", "upsert", "is_crud_operation"),
        ("row_upsert", "crud", "upsert", "is_crud_operation"),
        ("search_users", "query", None, "is_query_function"),
        ("row_query", "query", None, "is_query_function"),
        ("filter", "query", None, "is_query_function"),
        ("user_validation", "validation", None, "is_validation_function"),
        ("validate", "validation", None, "is_validation_function"),
        ("schema_report", "migration", None, "is_migration_function"),
        ("migrate", "migration", None, "is_migration_function"),
        ("atomic_swap", "transaction", None, "is_transaction_function"),
        ("end_transaction", "transaction", None, "is_transaction_function"),
        ("user_model", "model_method", None, "is_model_method"),
        # the first row that holds wins
        ("create_user_model", "crud", "create", "is_crud_operation"),
        ("get_schema", "crud", "read", "is_crud_operation"),
        ("search_migration", "query", None, "is_query_function"),
        # passes the gate but no row names it
        ("db_setup", "unknown", None, None),
        ("open_session", "unknown", None, None),
        ("sync", "unknown", None, None),
    ],
)
def test_name_rules(name, function_type, crud_type, flag):
    info = database_info(f"def {name}():\n    pass\n")
    assert info["function_type"] == function_type
    assert info["crud_type"] == crud_type
    flags = ["is_crud_operation", "is_query_function", "is_validation_function", "is_migration_function",
             "is_transaction_function", "is_model_method"]
    assert [f for f in flags if info[f]] == ([flag] if flag else [])
    assert info["has_validation"] is (flag == "is_validation_function")


@pytest.mark.parametrize(
    "decorators, expected",
    [
        (["transaction.atomic"], {"detected_orm": "django", "is_transaction_function": True, "transaction_type": "atomic"}),
        (["transaction.atomic()"], {"detected_orm": "django", "transaction_type": "atomic"}),
        # a decorator name is its last component, so the mapper-qualified rows never meet it
        (["db.atomic"], {"detected_orm": "django", "transaction_type": "atomic"}),
        (["tortoise.transactions.in_transaction"], {"detected_orm": "unknown", "is_transaction_function": True,
                                                     "transaction_type": None}),
        (["non_atomic_requests"], {"detected_orm": "django", "transaction_type": "non_atomic"}),
        (["commit_on_success"], {"detected_orm": "django", "transaction_type": "commit_on_success"}),
        (["validates('email')"], {"detected_orm": "sqlalchemy", "is_validation_function": True, "has_validation": True,
                                  "validation_type": "sqlalchemy_validates"}),
        (["hybrid_method"], {"detected_orm": "sqlalchemy", "is_model_method": True, "model_method_type": "hybrid"}),
        (["reconstructor"], {"detected_orm": "sqlalchemy", "model_method_type": "reconstructor"}),
        (["validates('a')", "hybrid_property"], {"detected_orm": "sqlalchemy", "is_validation_function": True,
                                                 "validation_type": "sqlalchemy_validates", "is_model_method": True,
                                                 "model_method_type": "hybrid"}),
        (["hybrid_property", "atomic"], {"detected_orm": "django", "model_method_type": "hybrid",
                                         "transaction_type": "atomic"}),
        (["atomic", "non_atomic_requests"], {"transaction_type": "non_atomic"}),
        (["in_transaction_block"], {"detected_orm": "unknown", "is_transaction_function": True,
                                    "transaction_type": None}),
        (["validates_schema"], {"is_validation_function": True, "has_validation": True, "validation_type": None}),
        (["model_hook"], {"is_model_method": True, "model_method_type": None}),
        # in the gate only
        (["commit_manually"], {"detected_orm": "unknown", "is_transaction_function": False}),
        (["synonym"], {"detected_orm": "unknown", "is_model_method": False}),
    ],
)
def test_decorator_rules(decorators, expected):
    src = "".join(f"@{d}\n" for d in decorators) + "def handler():\n    pass\n"
    info = database_info(src)
    for key, value in expected.items():
        assert info[key] == value, key


def test_body_orm_replaces_decorator_orm():
    info = database_info("@atomic\ndef handler():\n    session.add(obj)\n")
    assert info["detected_orm"] == "sqlalchemy"
    assert info["transaction_type"] == "atomic"


@pytest.mark.parametrize(
    "call, orm",
    [
        ("User.objects.filter", "django"),
        ("Document.objects.first", "django"),  # group 1 is tried before mongoengine's "Document."
        ("session.query", "sqlalchemy"),
        ("db.session.add", "sqlalchemy"),
        ("async_session.execute", "sqlalchemy"),
        ("pymongo.MongoClient", "mongodb"),
        ("motor_collection.find", "mongodb"),  # before motor's own group
        ("aioredis.from_url", "redis"),  # "redis." is met before the aioredis group
        ("redis_pool.get", "aioredis"),
        ("Tortoise.init", "tortoise"),
        ("MyDocument.find", "mongoengine"),
        ("beanie.init_beanie", "beanie"),
        ("asyncpg.connect", "asyncpg"),
        ("motor.motor_asyncio.AsyncIOMotorClient", "motor"),
        ("aiopg.connect", "aiopg"),
        ("aiomysql.connect", "aiomysql"),
        ("databases.Database", "databases"),
        # call names hold no "(": these entries, conditional ones included, never match
        ("Model.select", None),
        ("sqlalchemy.select", None),
        ("sqlmodel.select", None),
        ("mongoengine.connect", None),
        ("create_engine", None),
        ("cursor.execute", None),
    ],
)
def test_call_groups(call, orm):
    info = database_info(body(f"r = {call}(x)", name="get_rows"))
    assert info["detected_orm"] == (orm or "unknown")
    assert info["database_operations"] == ([call] if orm else [])
    assert info["orm_methods"] == info["database_operations"]
    assert info["has_database_operations"] is bool(orm)


def test_last_body_call_wins_and_lists_keep_repeats():
    info = database_info(body("User.objects.filter()", "redis.get(k)", "User.objects.filter()", name="get_rows"))
    assert info["detected_orm"] == "django"
    assert info["database_operations"] == ["User.objects.filter", "redis.get", "User.objects.filter"]
    info = database_info(body("User.objects.filter()", "redis.get(k)", name="get_rows"))
    assert info["detected_orm"] == "redis"


@pytest.mark.parametrize(
    "call, sql, validation, relationship",
    [
        ("cursor.execute", False, False, False),
        ("connection.raw", False, False, False),
        ("form.full_clean", False, True, False),
        ("user.validate", False, True, False),
        ("data.clean", False, True, False),
        ("query.join", False, False, True),
        ("q.outerjoin", False, False, True),
        ("User.objects.select_related", False, False, True),
        ("qs.prefetch_related", False, False, True),
        ("validate.join", False, True, True),
    ],
)
def test_pattern_tests(call, sql, validation, relationship):
    info = database_info(body(f"{call}(x)", name="get_rows"))
    assert info["sql_queries"] == ([call] if sql else [])
    assert info["uses_raw_sql"] is sql
    assert info["validation_patterns"] == ([call] if validation else [])
    assert info["has_validation"] is validation
    assert info["relationship_patterns"] == ([call] if relationship else [])
    assert info["has_relationships"] is relationship


def test_validation_name_without_validation_calls():
    info = database_info("def validate_user(u):\n    return u\n")
    assert info["is_validation_function"] is True and info["has_validation"] is True
    assert info["validation_patterns"] == []


@pytest.mark.parametrize(
    "lines",
    [
        ["await session.commit()"],
        ["x = db.session"],
        ["with lock:", "    session.add(obj)"],
        ["print(session.add(obj))"],
        ["def inner():", "    session.add(obj)"],
        ["try:", "    pass", "except E:", "    session.add(obj)"],
    ],
)
def test_calls_the_scan_passes_over(lines):
    info = database_info("async " + body(*lines, name="get_rows"))
    assert info["database_operations"] == [] and info["detected_orm"] == "unknown"
    assert info["is_async_database"] is True


def test_scan_enters_branches_in_walk_order():
    info = database_info(body(
        "if a:", "    session.a()", "else:", "    session.b()",
        "for r in rows:", "    session.c()", "else:", "    session.d()",
        "while a:", "    session.e()",
        "try:", "    session.f()", "except E:", "    pass", "else:", "    session.g()",
        name="get_rows",
    ))
    assert info["database_operations"] == [f"session.{c}" for c in "abcdefg"]


def test_name_rules_apply_when_the_body_opens_the_gate():
    # "_filter" is no gate word, but the record's name rules know it
    assert opens_gate("def users_filter():\n    pass\n") is False
    info = database_info("def users_filter():\n    session.query(User)\n")
    assert info["function_type"] == "query" and info["is_query_function"] is True


# ---------------------------------------------------------------------------
# Parameters


@pytest.mark.parametrize(
    "params, expected",
    [
        ("self, session, order_id, db_conn", {"session_params": ["session", "db_conn"]}),
        ("model, instance, my_obj", {"model_params": ["model", "instance", "my_obj"]}),
        ("connection, conn", {"connection_params": ["connection", "conn"]}),
        ("query, filter_by, search_term", {"query_params": ["query", "filter_by", "search_term"]}),
        ("model_session", {"model_params": ["model_session"]}),  # first name test only
        # only positional-or-keyword parameters are looked at
        ("a, /, session, *objs, model, **conn", {"session_params": ["session"]}),
        ("self", {}),
    ],
)
def test_parameter_names(params, expected):
    info = database_info(f"def get_rows({params}):\n    pass\n")
    for kind in ["model", "session", "connection", "query"]:
        names = expected.get(f"{kind}_params", [])
        assert info[f"{kind}_params"] == names
        assert info[f"has_{kind}_params"] is bool(names)


@pytest.fixture
def annotations_print_their_fields():
    # Hosts that print a node with its fields let the annotation markers match.
    ast.AST.__str__ = ast.dump
    try:
        yield
    finally:
        del ast.AST.__str__


def test_annotation_text_is_the_hosts_own(annotations_print_their_fields):
    info = database_info(
        "def get_rows(self: Model, s: Session, e: Engine, item: BaseModel, x: int, *, k: Session):\n    pass\n"
    )
    assert info["model_params"] == ["item"]  # "self" is skipped whatever its annotation
    assert info["session_params"] == ["s"]
    assert info["connection_params"] == ["e"]
    # annotation and name both hit: the name is appended twice
    info = database_info("def get_rows(obj: Model, session: Session):\n    pass\n")
    assert info["model_params"] == ["obj", "obj"]
    assert info["session_params"] == ["session", "session"]


def test_failing_annotation_text_is_a_host_error():
    def fail(self):
        raise ValueError("no text")

    ast.AST.__str__ = fail
    try:
        with pytest.raises(ValueError, match="no text"):
            quorvel_utils.analyze_python_code("def get_rows(s: Session):\n    pass\n", None)
        # a function the gate turns away never reads its annotations
        assert opens_gate("def handler(s: Session):\n    pass\n") is False
    finally:
        del ast.AST.__str__


@pytest.mark.parametrize("error, propagates", [(ValueError, False), (KeyboardInterrupt, True)])
def test_unreadable_annotation_is_passed_over(monkeypatch, error, propagates):
    # The detector reads a parameter's annotation last of all the steps: a
    # tree whose first parameter fails that last read, as a foreign tree might.
    src = "def get_rows(session: Session, obj):\n    pass\n"
    real_parse = ast.parse
    reads = {"count": 0, "fail_at": None}

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        if text != src:
            return tree
        param = tree.body[0].args.args[0]
        annotation = param.annotation

        def get(self):
            reads["count"] += 1
            if reads["count"] == reads["fail_at"]:
                raise error()
            return annotation

        param.__class__ = type("arg", (ast.arg,), {"annotation": property(get)})
        return tree

    monkeypatch.setattr(ast, "parse", parse)
    quorvel_utils.analyze_python_code(src, None)
    reads["fail_at"], reads["count"] = reads["count"], 0
    if propagates:
        with pytest.raises(error):
            quorvel_utils.analyze_python_code(src, None)
        return
    info = quorvel_utils.analyze_python_code(src, None)["functions"]["get_rows"]["database_info"]
    assert reads["count"] == reads["fail_at"]
    assert info["session_params"] == ["session"] and info["model_params"] == ["obj"]
