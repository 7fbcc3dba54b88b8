"""The Flask step of the function record: the decorator gate, the decorator
classification, and the response and request scans of the body."""

import textwrap

import pytest

from detector_records import detector_tail, expected_tail, function_record

FLASK_INFO_KEYS = [
    "route_type", "http_methods", "route_path", "blueprint_name", "is_api_endpoint", "is_restful_resource",
    "is_restx_resource", "auth_required", "auth_type", "cache_enabled", "cache_timeout", "error_codes",
    "api_models", "api_doc", "request_methods", "response_types",
]


def decorated(*decorators, body="    pass\n"):
    return "".join(f"@{d}\n" for d in decorators) + "def f(x):\n" + body


def flask_info(*decorators, body="    pass\n"):
    rec = function_record(decorated(*decorators, body=body))
    assert rec["is_flask"] is True
    return rec["flask_info"]


def body_info(body):
    return flask_info("app.route('/')", body=textwrap.indent(textwrap.dedent(body), "    "))


@pytest.mark.parametrize(
    "decorators, found",
    [
        ((), False),
        (("staticmethod",), False),
        (("property",), False),
        # The name is before_app_request: no exact entry, no marker.
        (("bp.before_app_request",), False),
        (("api.doc(params={})",), False),
        (("reroute",), False),
        (("app.route('/')",), True),
        (("bp.route('/users')",), True),
        (("app.teardown_appcontext",), True),
        (("flask_login.fresh_login_required",), True),
        (("cache.cached(timeout=60)",), True),
        (("memoize",), True),
        (("api.marshal_with(model)",), True),
        (("expect(model)",), True),
        # Markers, tested as substrings.
        (("my_blueprint_check",), True),
        (("flaskish",), True),
        # The first decorator that hits opens the gate, wherever it stands.
        (("staticmethod", "app.errorhandler(404)"), True),
    ],
)
def test_decorator_gate(decorators, found):
    rec = function_record(decorated(*decorators))
    assert rec["is_flask"] is found
    assert ("flask_info" in rec) is found
    assert detector_tail(rec) == expected_tail({"is_flask"} if found else set())


@pytest.mark.parametrize(
    "decorators, expected",
    [
        (("app.route('/users', methods=['POST'])",),
         {"route_type": "http_endpoint", "route_path": None, "http_methods": [], "blueprint_name": None}),
        (("bp.route('/users')",), {"route_type": "http_endpoint", "blueprint_name": None}),
        (("app.teardown_appcontext",), {"route_type": "unknown"}),
        (("my_blueprint_check",), {"route_type": "unknown", "auth_required": False}),
        (("app.route('/')", "login_required"),
         {"route_type": "http_endpoint", "auth_required": True, "auth_type": "login"}),
        # The last decorator that sets a text wins.
        (("app.route('/')", "app.errorhandler(404)"), {"route_type": "error_handler"}),
        (("app.errorhandler(404)", "app.route('/')"), {"route_type": "http_endpoint"}),
        (("login_required", "jwt_required()"), {"auth_type": "jwt", "auth_required": True}),
        # A substring rule classifies names the gate does not list.
        (("login_required", "router"), {"route_type": "http_endpoint", "auth_type": "login"}),
        (("bp.app_errorhandler(500)", "app.route('/')"), {"route_type": "http_endpoint"}),
        (("app.route('/')", "bp.app_errorhandler(500)"), {"route_type": "error_handler"}),
        (("app.before_request",), {"route_type": "before_request"}),
        (("bp.after_request",), {"route_type": "after_request"}),
        (("app.teardown_request",), {"route_type": "teardown_request"}),
        (("app.before_first_request",), {"route_type": "before_first_request"}),
        (("app.template_filter('upper')",), {"route_type": "template_filter"}),
        (("app.template_global()",), {"route_type": "template_global"}),
        (("app.template_test()",), {"route_type": "template_test"}),
        (("bp.context_processor",), {"route_type": "context_processor"}),
        (("app.url_defaults",), {"route_type": "url_defaults"}),
        (("app.url_value_preprocessor",), {"route_type": "url_value_preprocessor"}),
        (("api.marshal_with(model)",),
         {"is_restful_resource": True, "is_api_endpoint": True, "is_restx_resource": False, "api_models": {}}),
        (("ns.expect(model)",), {"is_restful_resource": True, "is_api_endpoint": True, "route_type": "unknown"}),
        (("fresh_login_required",), {"auth_type": "login"}),
        (("verify_jwt_in_request",), {"auth_type": "jwt"}),
        (("permission_required('admin')",), {"auth_type": "permission", "auth_required": True}),
        (("identity_required",), {"auth_type": "permission"}),
        (("roles_accepted('a', 'b')",), {"auth_type": "role"}),
        (("auth_required",), {"auth_type": "role"}),
        (("cache.cached(timeout=60)",), {"cache_enabled": True, "cache_timeout": None}),
        (("app.route('/')", "memoize"), {"cache_enabled": True, "route_type": "http_endpoint"}),
        (("app.route('/')",), {"auth_required": False, "auth_type": None, "cache_enabled": False,
                               "is_api_endpoint": False, "error_codes": [], "api_doc": {}}),
    ],
)
def test_decorator_rules(decorators, expected):
    info = flask_info(*decorators)
    assert list(info) == FLASK_INFO_KEYS
    for field, value in expected.items():
        assert info[field] == value, field
        assert type(info[field]) is type(value), field


def test_typical_view_record():
    src = textwrap.dedent(
        """\
        @app.route("/profile/<int:uid>", methods=["GET", "POST"])
        @jwt_required()
        def show_profile(uid):
            method = request.method
            if method == "POST":
                abort(400)
            return jsonify(uid=uid)
        """
    )
    rec = function_record(src)
    assert detector_tail(rec) == expected_tail({"is_flask"})
    assert rec["is_flask"] is True
    info = rec["flask_info"]
    assert list(info) == FLASK_INFO_KEYS
    assert info == {
        "route_type": "http_endpoint",
        "http_methods": [],
        "route_path": None,
        "blueprint_name": None,
        "is_api_endpoint": False,
        "is_restful_resource": False,
        "is_restx_resource": False,
        "auth_required": True,
        "auth_type": "jwt",
        "cache_enabled": False,
        "cache_timeout": None,
        "error_codes": [],
        "api_models": {},
        "api_doc": {},
        "request_methods": ["method"],
        "response_types": ["abort", "json"],
    }


@pytest.mark.parametrize(
    "body, responses",
    [
        ("return render_template('a.html')", ["template"]),
        ("return redirect(url_for('x'))", ["redirect"]),
        ("return flask.url_for('x')", ["url_for"]),
        ("return jsonify(d), 201", ["tuple"]),
        ("return make_response('x')", ["response"]),
        ("return send_file(p)", ["file"]),
        ("return send_from_directory(d, p)", ["file"]),
        ("return {'a': 1}", ["dict"]),
        ("return None", ["string"]),
        ("return 3", ["string"]),
        ("return", []),
        ("return user", []),
        ("return build(x)", []),
        # Call statements and assignments from calls.
        ("abort(403)", ["abort"]),
        ("r = jsonify(a)\nreturn r", ["json"]),
        ("data = request.get_json()", []),
        ("r = 'text'", []),
        # If/for/while/try bodies and their else blocks, in statement order.
        ("""
         if x:
             return render_template('a')
         elif y:
             abort(404)
         else:
             return 'x'
         for i in x:
             return {}
         else:
             return jsonify(i)
         while x:
             return redirect('/')
         try:
             return send_file(x)
         except E:
             return 'not seen'
         else:
             return (1, 2)
         finally:
             return 'not seen'
         """, ["template", "abort", "string", "dict", "json", "redirect", "file", "tuple"]),
        # With, async for and nested definitions are not entered.
        ("""
         with open(p) as fh:
             return jsonify(a)
         async for a in b:
             return 'x'
         def inner():
             return 'x'
         """, []),
    ],
)
def test_response_types(body, responses):
    assert body_info(body)["response_types"] == responses


@pytest.mark.parametrize(
    "body, reads",
    [
        ("m = request.method\nrequest.json", ["method", "json"]),
        ("a = request.args\nb = request.args", ["args", "args"]),
        # Only a whole statement value that is one attribute read on `request`.
        ("data = request.get_json()", []),
        ("x = request.args.get('a')", []),
        ("x = request.headers['a']", []),
        ("return request.args", []),
        ("x = self.request.method", []),
        ("x = req.method", []),
        ("x: str = request.method", []),
        # Every block is entered: body, else, finally, then the except
        # handlers; with blocks and nested definitions too.
        ("""
         try:
             a = request.form
         except E:
             b = request.method
         else:
             c = request.url
         finally:
             d = request.path
         with x:
             e = request.files
         def inner():
             f = request.cookies
         class Inner:
             g = request.headers
         if x:
             h = request.data
         """, ["form", "url", "path", "method", "files", "cookies", "headers", "data"]),
    ],
)
def test_request_methods(body, reads):
    assert body_info(body)["request_methods"] == reads


def test_methods_are_not_examined():
    import quorvel_utils

    result = quorvel_utils.analyze_python_code("class V:\n    @app.route('/')\n    def get(self):\n        pass\n", None)
    method = result["classes"]["V"]["methods"]["get"]
    assert "is_flask" not in method and "flask_info" not in method
