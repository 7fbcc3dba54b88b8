"""The two Sanic steps of the function record: the decorator form (route
words, request parameters, body scan) and the body form (other decorator
names, calls of the body's own statements), and where their keys end up."""

import ast
import textwrap

import pytest

from detector_records import detector_tail, function_record
from record_keys import DETECTOR_FLAGS

ROUTE_INFO_KEYS = [
    "route_type", "http_method", "route_path", "blueprint_name", "is_websocket", "is_middleware", "is_listener",
    "is_exception_handler", "listener_event", "exception_types", "middleware_type", "path_params",
    "query_params", "body_params", "response_types", "request_methods", "async_operations", "is_async",
]
HANDLER_INFO_KEYS = [
    "is_route_handler", "http_methods", "route_path", "is_async", "uses_blueprint", "has_middleware",
    "request_operations", "response_operations",
]

# Steps between the two Sanic steps: Django, data access, jobs, e-mail, Tornado.
BETWEEN_SANIC_STEPS = {"is_django", "is_database", "is_job", "is_email", "is_tornado"}


def decorated(decorators, body="pass", keyword="def", signature="f()"):
    lines = [f"@{d}" for d in decorators] + [f"{keyword} {signature}:", textwrap.indent(textwrap.dedent(body), "    ")]
    return "\n".join(lines) + "\n"


def route_info(decorators, body="pass", **kw):
    rec = function_record(decorated(decorators, body, **kw))
    assert rec["is_sanic"] is False, "the body form found something"
    assert list(rec["sanic_info"]) == ROUTE_INFO_KEYS
    return rec["sanic_info"]


def handler_info(decorators, body="pass", **kw):
    rec = function_record(decorated(decorators, body, **kw))
    assert rec["is_sanic"] is True
    assert list(rec["sanic_info"]) == HANDLER_INFO_KEYS
    return rec["sanic_info"]


@pytest.fixture
def names_show_their_id(monkeypatch):
    """Hosts differ in what str() of a node shows; make a Name show its id."""
    monkeypatch.setattr(ast.Name, "__str__", lambda self: self.id)


# ---------------------------------------------------------------------------
# Where the keys end up


@pytest.mark.parametrize(
    "src, info_place, info_keys, is_sanic",
    [
        pytest.param("def f():\n    pass\n", None, None, False, id="neither"),
        pytest.param("@app.listener('before_server_start')\ndef f():\n    pass\n",
                     "step 3", ROUTE_INFO_KEYS, False, id="decorator form only"),
        pytest.param("def f():\n    sanic.response.json(data)\n",
                     "after tornado", HANDLER_INFO_KEYS, True, id="body form only"),
        pytest.param("@app.listener('before_server_start')\ndef f():\n    sanic.response.text('ok')\n",
                     "step 3", HANDLER_INFO_KEYS, True, id="both"),
    ],
)
def test_outcome_and_key_positions(src, info_place, info_keys, is_sanic):
    rec = function_record(src)
    assert rec["is_sanic"] is is_sanic
    keys = detector_tail(rec)
    i = keys.index("is_sanic")
    after = DETECTOR_FLAGS[DETECTOR_FLAGS.index("is_sanic") + 1:]
    between = [flag for flag in after if flag in BETWEEN_SANIC_STEPS]
    later = [flag for flag in after if flag not in BETWEEN_SANIC_STEPS]
    # "is_sanic" stays where the decorator form put it, right after FastAPI's key.
    if info_place == "step 3":
        assert keys[i - 2:i] == ["is_fastapi", "sanic_info"]
    else:
        assert keys[i - 1] == "is_fastapi"
    if info_place == "after tornado":
        assert keys[i + 1:] == between + ["sanic_info"] + later
    else:
        assert keys[i + 1:] == between + later
    if info_keys is None:
        assert "sanic_info" not in rec
    else:
        assert list(rec["sanic_info"]) == info_keys


# ---------------------------------------------------------------------------
# Decorator form


@pytest.mark.parametrize(
    "decorator, found",
    [
        (None, False),
        ("staticmethod", False),
        # Neither step finds bp.route: its name, route, is in no list.
        ("bp.route('/x')", False),
        ("app.route('/x')", False),
        ("app.get('/')", True),
        ("bp.post('/')", True),
        ("blueprint.delete('/')", True),
        ("app.websocket('/ws')", True),
        ("app.middleware('request')", True),
        ("app.listener('before_server_start')", True),
        ("app.before_server_start", True),
        ("after_server_stop", True),
        ("app.exception(NotFound)", True),
        ("app.static('/s', './s')", True),
        # The marker "sanic" opens both forms; the body form's record stays.
        ("my_sanic_hook", HANDLER_INFO_KEYS),
    ],
)
def test_decorator_gate(decorator, found):
    rec = function_record(decorated([decorator] if decorator else []))
    if found is True:
        assert list(rec["sanic_info"]) == ROUTE_INFO_KEYS
        assert rec["is_sanic"] is False
    elif found:
        assert list(rec["sanic_info"]) == found
        assert rec["is_sanic"] is True
    else:
        assert "sanic_info" not in rec and rec["is_sanic"] is False


@pytest.mark.parametrize(
    "decorators, expected",
    [
        (["app.get('/items')"], {"route_type": "http_endpoint", "http_method": "GET", "route_path": None,
                                 "blueprint_name": None}),
        (["bp.put('/items')"], {"route_type": "http_endpoint", "http_method": "PUT", "blueprint_name": None}),
        (["app.websocket('/ws')"], {"route_type": "websocket", "is_websocket": True, "http_method": None}),
        (["app.middleware('request')"], {"route_type": "middleware", "is_middleware": True, "middleware_type": None}),
        (["app.listener('before_server_start')"],
         {"route_type": "listener", "is_listener": True, "listener_event": None}),
        (["after_server_stop"], {"route_type": "listener", "is_listener": True}),
        (["before_server_start"], {"route_type": "listener"}),
        (["app.exception(NotFound)"],
         {"route_type": "exception_handler", "is_exception_handler": True, "exception_types": []}),
        (["app.static('/s', './s')"], {"route_type": "static_files", "route_path": None}),
        # Substring rows classify any decorator once the gate holds.
        (["app.get('/')", "exception_guard"], {"route_type": "exception_handler", "http_method": "GET"}),
        (["app.post('/')", "target_check"], {"route_type": "http_endpoint", "http_method": "GET"}),
        (["app.middleware('request')", "app.listener('x')"],
         {"route_type": "listener", "is_middleware": True, "is_listener": True}),
        (["app.get('/')"], {"is_websocket": False, "is_middleware": False, "is_listener": False,
                            "is_exception_handler": False, "path_params": [], "query_params": []}),
    ],
)
def test_route_words(decorators, expected):
    info = route_info(decorators)
    for field, value in expected.items():
        assert info[field] == value, field
        assert type(info[field]) is type(value), field


def test_static_adds_no_file_path():
    assert "static_file_path" not in route_info(["app.static('/s', './s')"])


@pytest.mark.parametrize("keyword, is_async", [("def", False), ("async def", True)])
def test_route_is_async(keyword, is_async):
    assert route_info(["app.get('/')"], keyword=keyword)["is_async"] is is_async


@pytest.mark.parametrize(
    "signature, params",
    [
        ("f(request: Request)", ["request"]),
        ("f(req: MyRequest, other: Thing, plain)", ["req"]),
        ("f(r: request)", []),
        ("f(a: Request, /, b: Request, *args: Request, c: Request, **kw: Request)", ["b"]),
    ],
)
def test_request_parameters(names_show_their_id, signature, params):
    assert route_info(["app.get('/')"], signature=signature)["body_params"] == params


def test_annotation_text_failure_is_raised(monkeypatch):
    def broken(self):
        raise ValueError("no text")

    monkeypatch.setattr(ast.Name, "__str__", broken)
    with pytest.raises(ValueError, match="no text"):
        function_record(decorated(["app.get('/')"], signature="f(request: Request)"))


@pytest.mark.parametrize(
    "body, responses, requests, operations",
    [
        ("return json({'ok': True})", ["json"], [], []),
        ("return text('ok')", ["text"], [], []),
        ("return response.html('<p>')", ["html"], [], []),
        ("return await file('x')", [], [], []),
        ("return file_stream('x')", ["file"], [], []),
        ("return redirect('/')", ["redirect"], [], []),
        ("return build()", [], [], []),
        ("return {'ok': True}", ["dict"], [], []),
        ("return None", ["string"], [], []),
        ("return", [], [], []),
        ("return [1]", [], [], []),
        ("form = request.form.get('a')", [], ["form"], []),
        ("request.json.get('a')", [], ["json"], []),
        ("x = request.args.get('a')", [], ["args"], []),
        ("x = request.files.get('a')", [], ["files"], []),
        ("x = request.headers.get('a')", [], [], []),
        ("x = req.json.get('a')", [], [], []),
        ("x = request.json", [], [], []),
        ("await asyncio.sleep(1)", [], [], []),
        ("asyncio.ensure_future(job())", [], [], ["asyncio.ensure_future"]),
        ("x = await_all(tasks)", [], [], ["await_all"]),
        ("x = request.async_json.get()", [], [], ["request.async_json.get"]),
    ],
)
def test_route_body_scan(body, responses, requests, operations):
    # Nested in an if: request reads at the top level would make the body
    # form find the function and replace the record.
    info = route_info(["app.get('/')"], body="if x:\n" + textwrap.indent(body, "    "))
    assert info["response_types"] == responses
    assert info["request_methods"] == requests
    assert info["async_operations"] == operations


def test_route_body_scan_blocks():
    body = """\
        if a:
            return json(a)
        else:
            return text(a)
        for b in c:
            x = request.form.get('b')
        else:
            return {}
        while d:
            return 'x'
        try:
            return html(d)
        except E:
            return json(e)
        finally:
            return json(f)
        with g:
            return json(g)
        def inner():
            return json(h)
        """
    info = route_info(["app.get('/')"], body=body)
    assert info["response_types"] == ["json", "text", "dict", "string", "html"]
    assert info["request_methods"] == ["form"]


# ---------------------------------------------------------------------------
# Body form


@pytest.mark.parametrize(
    "decorators, body, found",
    [
        (["authorized()"], "pass", True),
        (["inject"], "pass", True),
        (["validate"], "pass", True),
        (["validated"], "pass", False),
        (["my_sanic_route"], "pass", True),
        (["sanic_auth.protected()"], "pass", False),
        (["app.get('/')"], "pass", False),
        (["app.route('/')"], "pass", False),
        ([], "sanic.response.json(data)", True),
        ([], "return sanic.response.text('ok')", True),
        ([], "x: Resp = sanic.response.raw(b'')", True),
        ([], "x += sanic.count()", True),
        ([], "d = request.args.get('q')", True),
        ([], "h = request.headers.get('a')", True),
        ([], "c = request.cookies.get('a')", True),
        ([], "app = Sanic('x')", False),
        ([], "bp = Blueprint('x')", False),
        ([], "return response.json(d)", False),
        ([], "data = request.json", False),
        ([], "await sanic.response.json(d)", False),
        ([], "if x:\n    sanic.response.json(d)", False),
    ],
)
def test_body_form_gate(decorators, body, found):
    rec = function_record(decorated(decorators, body))
    assert rec["is_sanic"] is found
    if found:
        assert list(rec["sanic_info"]) == HANDLER_INFO_KEYS


def test_route_decorator_handler():
    assert handler_info(["authorized()"]) == {
        "is_route_handler": True,
        "http_methods": [],
        "route_path": None,
        "is_async": False,
        "uses_blueprint": False,
        "has_middleware": False,
        "request_operations": [],
        "response_operations": [],
    }
    assert handler_info(["inject"], keyword="async def")["is_async"] is True


def test_handler_operations():
    body = """\
        sanic.response.json(d)
        data = request.args.get('q')
        x = request.response.make()
        if y:
            request.form.get('a')
        return response.json({'ok': True})
        return json({'ok': True})
        """
    info = handler_info([], body)
    assert info["is_route_handler"] is False
    assert info["request_operations"] == ["request.args.get", "request.response.make"]
    assert info["response_operations"] == ["sanic.response.json", "response.json"]


def test_typical_handler_record():
    src = """\
        @app.post("/items")
        async def add_item(request):
            if request.args:
                payload = request.json.get("item")
                return json({"ok": True}, status=201)
            return text("missing")
        """
    rec = function_record(textwrap.dedent(src))
    keys = detector_tail(rec)
    # Also a FastAPI route (post); the body form finds nothing.
    assert keys[:6] == ["is_flask", "fastapi_info", "is_fastapi", "sanic_info", "is_sanic",
                        DETECTOR_FLAGS[DETECTOR_FLAGS.index("is_sanic") + 1]]
    assert rec["is_sanic"] is False
    assert rec["sanic_info"] == {
        "route_type": "http_endpoint",
        "http_method": "POST",
        "route_path": None,
        "blueprint_name": None,
        "is_websocket": False,
        "is_middleware": False,
        "is_listener": False,
        "is_exception_handler": False,
        "listener_event": None,
        "exception_types": [],
        "middleware_type": None,
        "path_params": [],
        "query_params": [],
        "body_params": [],
        "response_types": ["json", "text"],
        "request_methods": ["json"],
        "async_operations": [],
        "is_async": True,
    }
    assert list(rec["sanic_info"]) == ROUTE_INFO_KEYS
