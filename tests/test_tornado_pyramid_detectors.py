"""The Tornado and Pyramid detector steps of the function record: decorator,
name and top-level call gates, the info records and their operation lists."""

import pytest

import quorvel_utils
from record_keys import DETECTOR_FLAGS, detector_keys

TORNADO_KEYS = ["is_handler_method", "http_method", "is_authenticated", "is_async", "uses_executor", "handler_operations"]
PYRAMID_KEYS = [
    "is_view", "route_name", "route_path", "http_methods", "renderer", "permission", "context",
    "request_operations", "response_operations",
]


def function_record(src, name=None):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    functions = result["functions"]
    return functions[name] if name else next(iter(functions.values()))


def detector_tail(rec):
    return detector_keys(rec, "tornado_info", "pyramid_info")


def with_info(flag, info_key):
    """The detector keys when only the step of `flag` finds something."""
    tail = list(DETECTOR_FLAGS)
    tail.insert(tail.index(flag), info_key)
    return tail


# ---------------------------------------------------------------------------
# Tornado

@pytest.mark.parametrize(
    "src, found",
    [
        # decorators: exact names, then substrings; names are last components
        ("@tornado.web.authenticated\ndef profile(self): pass\n", True),
        ("@authenticated\ndef profile(self): pass\n", True),
        ("@run_on_executor\ndef work(self): pass\n", True),
        ("@concurrent.run_on_executor()\ndef work(self): pass\n", True),
        ("@web.asynchronous\ndef work(self): pass\n", True),
        ("@tornado_cached\ndef work(self): pass\n", True),
        ("@not_authenticated_yet\ndef work(self): pass\n", True),
        ("@gen.coroutine\ndef fetch(self): pass\n", False),
        ("@tornado.gen.coroutine\ndef fetch(self): pass\n", False),
        ("@cached\ndef fetch(self): pass\n", False),
        # handler method names, exact and case-sensitive
        ("def get(self): pass\n", True),
        ("def set_default_headers(self): pass\n", True),
        ("def on_finish(self): pass\n", True),
        ("def Get(self): pass\n", False),
        ("def get_user(self): pass\n", False),
        # top-level call values: only "tornado.", "RequestHandler", "IOLoop." can hit
        ("def f():\n    x = tornado.escape.json_decode(b)\n", True),
        ("def f():\n    RequestHandler.write(self, 1)\n", True),
        ("def f():\n    return IOLoop.current()\n", True),
        ("def f():\n    x: int = tornado.util.f()\n", True),
        ("def f():\n    x += tornado.util.f()\n", True),
        ("def f(self):\n    self.write(data)\n", False),
        ("def f(self):\n    self.finish()\n", False),
        ("def f():\n    tornado.ioloop.IOLoop.current().start()\n", False),
        ("def f():\n    await IOLoop.current()\n", False),
        ("def f():\n    x = Application([])\n", False),
        # calls inside blocks are not looked at
        ("def f():\n    if a:\n        IOLoop.current()\n", False),
        ("def f():\n    with a:\n        IOLoop.current()\n", False),
        ("def f():\n    try:\n        IOLoop.current()\n    except E:\n        pass\n", False),
    ],
)
def test_tornado_gate(src, found):
    rec = function_record(src)
    assert rec["is_tornado"] is found
    assert ("tornado_info" in rec) is found
    if found:
        assert detector_tail(rec) == with_info("is_tornado", "tornado_info")


@pytest.mark.parametrize(
    "name, method",
    [
        ("get", "GET"), ("post", "POST"), ("put", "PUT"), ("delete", "DELETE"), ("patch", "PATCH"),
        ("head", "HEAD"), ("options", "OPTIONS"),
        ("prepare", "HANDLER"), ("initialize", "HANDLER"), ("on_finish", "HANDLER"),
        ("write_error", "HANDLER"), ("set_default_headers", "HANDLER"),
    ],
)
def test_tornado_handler_method_names(name, method):
    info = function_record(f"def {name}(self): pass\n")["tornado_info"]
    assert info["is_handler_method"] is True
    assert info["http_method"] == method


def test_tornado_handler_whole_record():
    src = (
        "@authenticated\n"
        "@run_on_executor\n"
        "async def post(self):\n"
        "    body = tornado.escape.json_decode(self.request.body)\n"
        "    self.write(body)\n"
        "    IOLoop.current()\n"
        "    if body:\n"
        "        tornado.log.app_log.info(body)\n"
        "    IOLoop.current()\n"
        "    return RequestHandler.finish(self)\n"
    )
    rec = function_record(src)
    assert detector_tail(rec) == with_info("is_tornado", "tornado_info")
    info = rec["tornado_info"]
    assert list(info) == TORNADO_KEYS
    assert info == {
        "is_handler_method": True,
        "http_method": "POST",
        "is_authenticated": True,
        "is_async": True,
        "uses_executor": True,
        "handler_operations": [
            "tornado.escape.json_decode", "IOLoop.current", "IOLoop.current", "RequestHandler.finish",
        ],
    }


@pytest.mark.parametrize(
    "src, expected",
    [
        ("def get(self): pass\n",
         {"is_handler_method": True, "http_method": "GET", "is_async": False, "handler_operations": []}),
        ("@tornado.web.authenticated\ndef profile(self): pass\n",
         {"is_handler_method": False, "http_method": None, "is_authenticated": True, "uses_executor": False}),
        ("@run_on_executor\ndef work(self): pass\n", {"is_authenticated": False, "uses_executor": True}),
        # every decorator is looked at, not only the one that opened the gate
        ("@asynchronous\n@cache\n@my_run_on_executor_wrapper\ndef work(self): pass\n",
         {"is_authenticated": False, "uses_executor": True}),
        ("def f():\n    loop = IOLoop.current()\n    loop = IOLoop.instance()\n",
         {"http_method": None, "handler_operations": ["IOLoop.current", "IOLoop.instance"]}),
    ],
)
def test_tornado_info_fields(src, expected):
    info = function_record(src)["tornado_info"]
    for field, value in expected.items():
        assert info[field] == value, field
        assert type(info[field]) is type(value), field


# ---------------------------------------------------------------------------
# Pyramid

@pytest.mark.parametrize(
    "src, found, is_view",
    [
        ("@view_config(route_name='home', renderer='json')\ndef home(request): pass\n", True, True),
        ("@view_defaults(route_name='x')\ndef home(request): pass\n", True, True),
        ("@forbidden_view_config()\ndef home(request): pass\n", True, True),
        ("@notfound_view_config\ndef home(request): pass\n", True, True),
        ("@exception_view_config(ValueError)\ndef home(request): pass\n", True, True),
        ("@pyramid_cached\ndef home(request): pass\n", True, True),
        ("@my_view_config\ndef home(request): pass\n", True, True),
        ("@view_defaults_extra\ndef home(request): pass\n", True, True),
        ("@config.view\ndef home(request): pass\n", False, False),
        ("@route('/')\ndef home(request): pass\n", False, False),
        # top-level calls: only "pyramid." and "request." can hit
        ("def home(request):\n    data = request.get_json()\n", True, False),
        ("def home(self):\n    self.request.params.get('a')\n", True, False),
        ("def home():\n    return pyramid.threadlocal.get_current_request()\n", True, False),
        ("def home():\n    return Response('ok')\n", False, False),
        ("def home():\n    return HTTPFound(location='/')\n", False, False),
        ("def main():\n    config.add_route('home', '/')\n", False, False),
        ("def main():\n    c = Configurator()\n", False, False),
        ("def home():\n    requests.get(url)\n", False, False),
        ("def home(request):\n    for a in b:\n        request.get_json()\n", False, False),
        ("def home(request):\n    with a:\n        request.get_json()\n", False, False),
    ],
)
def test_pyramid_gate(src, found, is_view):
    rec = function_record(src)
    assert rec["is_pyramid"] is found
    assert ("pyramid_info" in rec) is found
    if found:
        assert detector_tail(rec) == with_info("is_pyramid", "pyramid_info")
        assert rec["pyramid_info"]["is_view"] is is_view


def test_pyramid_view_whole_record():
    src = (
        "@view_config(route_name='home', renderer='json', permission='view')\n"
        "def home(context):\n"
        "    data = request.get_json()\n"
        "    request.session.flash('saved')\n"
        "    Response('ok')\n"
        "    resp = HTTPFound(location='/')\n"
        "    request.HTTP_HOST_check()\n"
        "    if data:\n"
        "        return HTTPForbidden()\n"
        "    return exc.HTTPNotFound()\n"
    )
    rec = function_record(src)
    assert detector_tail(rec) == with_info("is_pyramid", "pyramid_info")
    info = rec["pyramid_info"]
    assert list(info) == PYRAMID_KEYS
    assert info == {
        "is_view": True,
        "route_name": None,
        "route_path": None,
        "http_methods": [],
        "renderer": None,
        "permission": None,
        "context": None,
        "request_operations": ["request.get_json", "request.session.flash", "request.HTTP_HOST_check"],
        "response_operations": ["HTTPFound", "exc.HTTPNotFound"],
    }


def test_flask_style_view_passes_the_pyramid_gate_through_its_request_calls():
    rec = function_record("def create():\n    data = request.get_json()\n    return jsonify(data)\n")
    assert rec["pyramid_info"]["is_view"] is False
    assert rec["pyramid_info"]["request_operations"] == ["request.get_json"]
    assert rec["pyramid_info"]["response_operations"] == []


def test_both_detectors_on_one_function_in_step_order():
    rec = function_record("def get(request):\n    return request.params.get('q')\n")
    tail = list(DETECTOR_FLAGS)
    tail.insert(tail.index("is_tornado"), "tornado_info")
    tail.insert(tail.index("is_pyramid"), "pyramid_info")
    assert detector_tail(rec) == tail
    assert rec["tornado_info"]["handler_operations"] == []
    assert rec["pyramid_info"]["request_operations"] == ["request.params.get"]


def test_methods_get_no_tornado_or_pyramid_keys():
    result = quorvel_utils.analyze_python_code(
        "class H(RequestHandler):\n    @view_config()\n    def get(self):\n        IOLoop.current()\n", None
    )
    method = result["classes"]["H"]["methods"]["get"]
    assert not any(k in method for k in ("is_tornado", "tornado_info", "is_pyramid", "pyramid_info"))
