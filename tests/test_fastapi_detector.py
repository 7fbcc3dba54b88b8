"""The FastAPI step of the function record: the decorator gate and
classification, the parameter, dependency and response-model scans, the
middleware analysis and the body scan."""

import ast
import textwrap

import pytest

from detector_records import detector_tail, expected_tail, function_record

FASTAPI_INFO_KEYS = [
    "route_type", "http_method", "route_path", "router_name", "is_websocket", "is_middleware",
    "is_event_handler", "is_exception_handler", "event_type", "exception_types", "middleware_type",
    "dependencies", "path_params", "query_params", "body_params", "pydantic_models", "response_types",
    "http_exceptions", "async_operations", "is_async", "response_models", "middleware_analysis",
]


def fastapi_info(src):
    rec = function_record(textwrap.dedent(src))
    assert rec["is_fastapi"] is True
    assert list(rec["fastapi_info"]) == FASTAPI_INFO_KEYS
    return rec["fastapi_info"]


def route(body, signature="def f(x)"):
    return fastapi_info(f"@app.post('/')\n{signature}:\n" + textwrap.indent(textwrap.dedent(body), "    "))


@pytest.fixture
def names_show_their_id(monkeypatch):
    """Hosts differ in what str() of a node shows; make a Name show its id."""
    monkeypatch.setattr(ast.Name, "__str__", lambda self: self.id)


@pytest.mark.parametrize(
    "decorator, found",
    [
        (None, False),
        ("cache", False),
        ("lru_cache(maxsize=None)", False),
        ("router", False),
        ("app.api_route('/')", False),
        ("app.get('/items')", True),
        ("router.get('/items')", True),
        ("app.post('/')", True),
        ("app.put('/')", True),
        ("app.delete('/')", True),
        ("app.patch('/')", True),
        ("app.head('/')", True),
        ("app.options('/')", True),
        ("app.trace('/')", True),
        ("app.websocket('/ws')", True),
        ("app.middleware('http')", True),
        ("app.on_event('startup')", True),
        ("app.exception_handler(ValueError)", True),
        ("Depends", True),
        ("fastapi_cache", True),
    ],
)
def test_decorator_gate(decorator, found):
    src = (f"@{decorator}\n" if decorator else "") + "def f():\n    pass\n"
    rec = function_record(src)
    assert rec["is_fastapi"] is found
    assert ("fastapi_info" in rec) is found


@pytest.mark.parametrize(
    "decorators, expected",
    [
        (["app.get('/items/{item_id}')"],
         {"route_type": "http_endpoint", "http_method": "GET", "route_path": None, "router_name": None}),
        (["router.get('/items')"], {"route_type": "http_endpoint", "http_method": "GET", "router_name": None}),
        (["app.websocket('/ws')"], {"route_type": "websocket", "is_websocket": True, "http_method": None}),
        (["app.middleware('http')"], {"route_type": "middleware", "is_middleware": True, "middleware_type": None}),
        (["app.on_event('startup')"], {"route_type": "event_handler", "is_event_handler": True, "event_type": None}),
        (["app.exception_handler(ValueError)"],
         {"route_type": "exception_handler", "is_exception_handler": True, "exception_types": []}),
        (["Depends"], {"route_type": "unknown", "http_method": None, "dependencies": []}),
        (["fastapi_cache"], {"route_type": "unknown", "http_method": None}),
        # Substring rows classify any decorator once the gate holds.
        (["app.get('/')", "budget_guard"], {"http_method": "GET"}),
        (["app.get('/')", "header_check"], {"http_method": "HEAD"}),
        (["app.get('/')", "output"], {"http_method": "PUT"}),
        (["app.get('/')", "target_cache"], {"http_method": "GET"}),
        # The last match sets the texts; flags stay set.
        (["app.post('/')", "app.get('/')"], {"http_method": "GET"}),
        (["app.websocket('/ws')", "app.get('/')"],
         {"route_type": "http_endpoint", "http_method": "GET", "is_websocket": True}),
        (["app.get('/')", "app.websocket('/ws')"],
         {"route_type": "websocket", "http_method": "GET", "is_websocket": True}),
        (["app.get('/')"], {"is_websocket": False, "is_middleware": False, "is_event_handler": False,
                            "is_exception_handler": False, "middleware_analysis": {}}),
    ],
)
def test_decorator_rules(decorators, expected):
    info = fastapi_info("".join(f"@{d}\n" for d in decorators) + "def f():\n    pass\n")
    for field, value in expected.items():
        assert info[field] == value, field
        assert type(info[field]) is type(value), field


@pytest.mark.parametrize("keyword, is_async", [("def", False), ("async def", True)])
def test_is_async(keyword, is_async):
    assert fastapi_info(f"@app.get('/')\n{keyword} f():\n    pass\n")["is_async"] is is_async


def test_typical_route_record(names_show_their_id):
    src = """\
        @app.get("/items/{item_id}")
        async def read_item(item_id: int, request: Request, q: str = None) -> ItemOut:
            item = await load_item(item_id)
            if item is None:
                raise HTTPException(status_code=404)
            return JSONResponse(content=item)
        """
    rec = function_record(textwrap.dedent(src))
    assert detector_tail(rec) == expected_tail({"is_fastapi", "is_sanic"})
    assert rec["fastapi_info"] == {
        "route_type": "http_endpoint",
        "http_method": "GET",
        "route_path": None,
        "router_name": None,
        "is_websocket": False,
        "is_middleware": False,
        "is_event_handler": False,
        "is_exception_handler": False,
        "event_type": None,
        "exception_types": [],
        "middleware_type": None,
        "dependencies": [{"type": "Request"}],
        "path_params": [],
        "query_params": [],
        "body_params": ["request"],
        "pydantic_models": ["request"],
        "response_types": ["JSONResponse"],
        "http_exceptions": ["HTTPException"],
        "async_operations": ["await"],
        "is_async": True,
        "response_models": [{"name": "ItemOut", "source": "return_annotation"}],
        "middleware_analysis": {},
    }
    assert list(rec["fastapi_info"]) == FASTAPI_INFO_KEYS


def test_parameter_places_by_annotation_text(names_show_their_id):
    info = route(
        "pass",
        "def f(a: Path, b: Query, c: Body, d: Form, e: UploadFile, u: User, m: ItemModel, "
        "n: int, p: Point, s: str, v, *args: User, k: User, **kw: User)",
    )
    # Unannotated, *args, keyword-only and **kwargs parameters land nowhere.
    assert info["path_params"] == ["a"]
    assert info["query_params"] == ["b"]
    assert info["body_params"] == ["c", "d", "e", "u", "m"]
    assert info["pydantic_models"] == ["u", "m"]


def test_parameters_skip_positional_only(names_show_their_id):
    info = route("pass", "def f(a: Path, /, b: Query)")
    assert info["path_params"] == [] and info["query_params"] == ["b"]


def test_parameter_annotation_text_failure_is_raised(monkeypatch):
    def broken(self):
        raise ValueError("no text")

    monkeypatch.setattr(ast.Name, "__str__", broken)
    with pytest.raises(ValueError, match="no text"):
        route("pass", "def f(a: Item)")
    # Without the gate nothing reads the text.
    assert function_record("def f(a: Item):\n    pass\n")["is_fastapi"] is False


@pytest.mark.parametrize(
    "signature, dependencies",
    [
        ("def f(current: User = Depends(get_user))", []),
        ("def f(request: Request, response: Response)", [{"type": "Request"}, {"type": "Response"}]),
        ("def f(token: OAuth2PasswordBearer, key: APIKeyCookie)",
         [{"type": "OAuth2PasswordBearer"}, {"type": "APIKeyCookie"}]),
        ("def f(db: Depends(get_db))", [{"type": "Depends", "function": "Depends"}]),
        ("def f(db: fastapi.Depends(get_db))", [{"type": "Depends", "function": "fastapi.Depends"}]),
        ("def f(db: make(get_db))", []),
        ("def f(r: fastapi.Request, s: Annotated[str, Depends(x)], t: 'Request')", []),
        ("def f(*, r: Request)", []),
    ],
)
def test_dependencies(signature, dependencies):
    assert route("pass", signature)["dependencies"] == dependencies


@pytest.mark.parametrize(
    "returns, body, models",
    [
        ("UserOut", "pass", [("UserOut", "return_annotation")]),
        ("List[UserOut]", "pass", [("UserOut", "return_annotation")]),
        ("Optional[List[UserOut]]", "pass", [("UserOut", "return_annotation")]),
        ("dict", "pass", []),
        ("Dict[str, UserOut]", "pass", []),
        ("'UserOut'", "pass", []),
        ("models.UserOut", "pass", []),
        ("UserOut | None", "pass", []),
        (None, "return UserResponse", [("UserResponse", "return_statement")]),
        (None, "return schemas.ItemSchema", [("schemas.ItemSchema", "return_statement")]),
        (None, "return user", []),
        (None, "return UserOut(**data)", []),
        (None, "return", []),
        # Every block of the body, except handlers last, nested definitions included.
        (None, """
               try:
                   return AModel
               except E:
                   return BModel
               finally:
                   return CModel
               with x:
                   return DModel
               def inner():
                   return EModel
               """, [(n, "return_statement") for n in ("AModel", "CModel", "BModel", "DModel", "EModel")]),
        ("Out", "return Out", [("Out", "return_annotation"), ("Out", "return_statement")]),
    ],
)
def test_response_models(returns, body, models):
    signature = "def f()" + (f" -> {returns}" if returns else "")
    got = route(body, signature)["response_models"]
    assert got == [{"name": n, "source": s} for n, s in models]
    assert all(list(m) == ["name", "source"] for m in got)


@pytest.mark.parametrize(
    "signature, body, analysis",
    [
        ("async def add_header(request, call_next)", "response = await call_next(request)\nreturn response",
         {"has_request_param": True, "has_call_next_param": True, "is_valid_middleware": True, "patterns": []}),
        ("def m(req, call_next)", "call_next\nr = self.call_next\nif x:\n    call_next\n",
         {"has_request_param": False, "has_call_next_param": True, "is_valid_middleware": False,
          "patterns": ["call_next_invocation", "response_modification", "call_next_invocation"]}),
        ("def m(request)", "pass",
         {"has_request_param": True, "has_call_next_param": False, "is_valid_middleware": False, "patterns": []}),
    ],
)
def test_middleware_analysis(signature, body, analysis):
    src = f"@app.middleware('http')\n{signature}:\n" + textwrap.indent(body, "    ")
    info = fastapi_info(src)
    assert info["middleware_analysis"] == analysis
    assert list(info["middleware_analysis"]) == list(analysis)


@pytest.mark.parametrize(
    "body, responses, exceptions, operations",
    [
        ("return JSONResponse(content=data)", ["JSONResponse"], [], []),
        ("return Response(status_code=204)", ["Response"], [], []),
        ("return fastapi.responses.HTMLResponse('x')", ["HTMLResponse"], [], []),
        ("return StreamingResponse(gen())", ["StreamingResponse"], [], []),
        ("return ORJSONResponse(d)", ["JSONResponse"], [], []),
        ("return UserOut(**d)", [], [], []),
        ("return {'ok': True}", ["dict"], [], []),
        ("return [1]", ["list"], [], []),
        ("return 'x'", ["string"], [], []),
        ("return None", ["string"], [], []),
        # A bare return has no value and gives no label.
        ("return", [], [], []),
        ("raise HTTPException(status_code=404)", [], ["HTTPException"], []),
        ("raise fastapi.HTTPException(400)", [], ["HTTPException"], []),
        ("raise HTTPException", [], [], []),
        ("raise", [], [], []),
        ("raise ValueError('x')", [], [], []),
        ("await db.commit()", [], [], ["await"]),
        ("x = await fetch()", [], [], ["await"]),
        ("asyncio.gather(a, b)", [], [], ["asyncio.gather"]),
        ("t = run_async_job()", [], [], ["run_async_job"]),
        ("print(x)", [], [], []),
        ("""
         if x:
             return {}
         else:
             raise HTTPException(401)
         for a in b:
             await a
         while y:
             return []
         try:
             return 'x'
         except E:
             return {}
         with c:
             return {}
         """, ["dict", "list", "string"], ["HTTPException"], ["await"]),
    ],
)
def test_body_scan(body, responses, exceptions, operations):
    info = route(body)
    assert info["response_types"] == responses
    assert info["http_exceptions"] == exceptions
    assert info["async_operations"] == operations


@pytest.mark.parametrize(
    "body, responses",
    [
        # Other returned values are labelled by their text.
        ("return User", ["pydantic_model"]),
        ("return user", []),
        ("return Count", ["pydantic_model"]),
        ("return Point", []),
        ("return", []),
    ],
)
def test_returned_value_text(names_show_their_id, body, responses):
    assert route(body)["response_types"] == responses

