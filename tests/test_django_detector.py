"""The Django detector: function views (a step of the function record) and
class views (the class record's Django check), their gates, the DjangoInfo
record and its body scan."""

import threading

import pytest

import quorvel_utils
from record_keys import DETECTOR_FLAGS, detector_keys

INFO_KEYS = [
    "framework_type", "view_type", "http_methods", "url_pattern", "model_name", "template_name",
    "form_class", "serializer_class", "permission_classes", "authentication_classes", "throttle_classes",
    "queryset_operations", "context_processors", "middleware_classes", "is_generic_view", "is_api_view",
    "is_admin_view", "is_function_based", "is_class_based",
]


def analyze(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result


def function_record(src):
    (rec,) = analyze(src)["functions"].values()
    return rec


def class_record(src, name=None):
    classes = analyze(src)["classes"]
    return classes[name] if name else next(iter(classes.values()))


def detector_tail(rec):
    return detector_keys(rec, "django_info")


def view_info(body, decorator="@login_required"):
    """The DjangoInfo of a function view with the given body lines."""
    src = f"{decorator}\ndef view(request):\n" + "".join(f"    {line}\n" for line in body.splitlines())
    return function_record(src)["django_info"]


# ---------------------------------------------------------------------------
# Function form


@pytest.mark.parametrize(
    "decorators, found",
    [
        # the exact names
        (["@api_view(['GET'])"], True),
        (["@APIView"], True),
        (["@permission_classes([IsAdmin])"], True),
        (["@authentication_classes([A])"], True),
        (["@throttle_classes([T])"], True),
        (["@action(detail=True)"], True),
        (["@detail_route()"], True),
        (["@list_route"], True),
        (["@cache_page(60)"], True),
        (["@cache_control(max_age=3600)"], True),
        (["@login_required"], True),
        (["@auth.decorators.login_required"], True),
        (["@permission_required('app.view')"], True),
        (["@user_passes_test(check)"], True),
        # the substrings
        (["@django_view"], True),
        (["@my_api_view_wrapper"], True),
        (["@permission_denied"], True),
        # names are last components: admin.register gives "register"
        (["@admin.register(Book)"], False),
        (["@transaction.atomic"], False),
        (["@csrf_exempt"], False),
        (["@require_http_methods(['GET'])"], False),
        (["@Permission_required"], False),
        ([], False),
        # any decorator may open the gate
        (["@csrf_exempt", "@require_POST", "@login_required"], True),
    ],
)
def test_function_gate(decorators, found):
    rec = function_record("".join(d + "\n" for d in decorators) + "def view(request): pass\n")
    assert rec["is_django"] is found
    tail = list(DETECTOR_FLAGS)
    if found:
        tail.insert(tail.index("is_django"), "django_info")
    assert detector_tail(rec) == tail


@pytest.mark.parametrize(
    "decorators, framework, api, admin, permissions",
    [
        (["@api_view(['GET'])"], "django_rest_framework", True, False, []),
        (["@action(detail=True)"], "django_rest_framework", True, False, []),
        (["@admin.action(description='x')"], "django_rest_framework", True, False, []),
        (["@permission_classes([IsAdmin])"], "unknown", False, False, []),
        (["@login_required"], "django_auth", False, False, ["login_required"]),
        (["@permission_required('x')"], "django_auth", False, False, []),
        (["@cache_page(60)"], "django_cache", False, False, []),
        (["@user_passes_test(f)"], "unknown", False, False, []),
        (["@django_thing"], "unknown", False, False, []),
        # a later decorator overrides the framework type, flags stay
        (["@login_required", "@cache_page(60)"], "django_cache", False, False, ["login_required"]),
        (["@cache_page(60)", "@login_required"], "django_auth", False, False, ["login_required"]),
        (["@api_view(['POST'])", "@permission_required('x')"], "django_auth", True, False, []),
        (["@login_required", "@login_required"], "django_auth", False, False, ["login_required"]),
    ],
)
def test_decorator_rules(decorators, framework, api, admin, permissions):
    info = function_record("".join(d + "\n" for d in decorators) + "def view(request): pass\n")["django_info"]
    assert info["framework_type"] == framework
    assert info["is_api_view"] is api
    assert info["is_admin_view"] is admin
    assert info["permission_classes"] == permissions
    # decorator arguments do not reach the record
    assert info["http_methods"] == [] and info["authentication_classes"] == [] and info["throttle_classes"] == []


def test_function_view_whole_record():
    src = (
        "@api_view(['GET', 'POST'])\n"
        "@permission_classes([IsAuthenticated])\n"
        "def items(request):\n"
        "    '''List the items.'''\n"
        "    items = Item.objects.filter(owner=request.user)\n"
        "    ctx = get_context_data(items=items)\n"
        "    if request.method == 'POST':\n"
        "        Item.objects.create(name='x')\n"
        "    return Response(ItemSerializer(items, many=True).data)\n"
    )
    rec = function_record(src)
    tail = list(DETECTOR_FLAGS)
    tail.insert(tail.index("is_django"), "django_info")
    assert detector_tail(rec) == tail
    info = rec["django_info"]
    assert list(info) == INFO_KEYS
    assert info == {
        "framework_type": "django_rest_framework",
        "view_type": None,
        "http_methods": [],
        "url_pattern": None,
        "model_name": None,
        "template_name": None,
        "form_class": None,
        "serializer_class": None,
        "permission_classes": [],
        "authentication_classes": [],
        "throttle_classes": [],
        "queryset_operations": ["filter", "create"],
        "context_processors": ["get_context_data"],
        "middleware_classes": [],
        "is_generic_view": False,
        "is_api_view": True,
        "is_admin_view": False,
        "is_function_based": True,
        "is_class_based": False,
    }


def test_async_function_view_is_neither_function_nor_class_based():
    info = function_record("@permission_required('x')\nasync def v(request): pass\n")["django_info"]
    assert info["is_function_based"] is False
    assert info["is_class_based"] is False


def test_function_body_assignments_are_not_class_attributes():
    info = view_info("model = Book\ntemplate_name = 'a.html'\nqueryset = Book.objects.all()")
    assert list(info) == INFO_KEYS
    assert info["model_name"] is None and info["template_name"] is None
    assert info["queryset_operations"] == ["all"]


# ---------------------------------------------------------------------------
# Body scan


@pytest.mark.parametrize(
    "body, queryset, context",
    [
        ("users = User.objects.filter(active=True)", ["filter"], []),
        ("User.objects.exclude(a=1)", ["exclude"], []),
        ("User.objects.get_or_create(x=1)", ["get"], []),
        # table order: "create" is tried before "update"
        ("User.objects.update_or_create(x=1)", ["create"], []),
        ("User.objects.count()", [], []),
        ("User.objects.filter(a=1).first()", [], []),
        ("users = User.filter(a=1)", [], []),
        ("ctx = get_context_data()", [], ["get_context_data"]),
        ("ctx = self.get_context_data(**kwargs)", [], ["self.get_context_data"]),
        ("context.objects.filter()", ["filter"], ["context.objects.filter"]),
        # only expression statements and plain assignments are looked at
        ("return User.objects.all()", [], []),
        ("x += User.objects.count()", [], []),
        ("x: int = User.objects.get()", [], []),
        ("await User.objects.aget()", [], []),
        # branches: body then orelse of if, for, while and try
        ("if a:\n    User.objects.all()\nelse:\n    User.objects.delete()", ["all", "delete"], []),
        ("if a:\n    pass\nelif b:\n    User.objects.get()", ["get"], []),
        ("for u in x:\n    User.objects.update()\nelse:\n    ctx = context()", ["update"], ["context"]),
        ("while a:\n    User.objects.exclude()", ["exclude"], []),
        (
            "try:\n    User.objects.all()\nexcept E:\n    User.objects.get()\n"
            "else:\n    User.objects.create()\nfinally:\n    User.objects.delete()",
            ["all", "create"],
            [],
        ),
        # not entered: with blocks, async loops, match, nested definitions
        ("with a:\n    User.objects.all()", [], []),
        ("async for u in x:\n    User.objects.all()", [], []),
        ("match a:\n    case 1:\n        User.objects.all()", [], []),
        ("def inner():\n    User.objects.all()", [], []),
        ("class Inner:\n    q = User.objects.all()", [], []),
        ("lambda: User.objects.all()", [], []),
    ],
)
def test_body_scan(body, queryset, context):
    info = view_info(body)
    assert info["queryset_operations"] == queryset
    assert info["context_processors"] == context
    assert info["middleware_classes"] == []


@pytest.mark.parametrize(
    "call, word",
    [
        # the operation word is looked for after "objects." only: models whose
        # names hold a word (Widget, Budget, Ball) keep their real operation
        ("Widget.objects.all()", "all"),
        ("Budget.objects.create(x=1)", "create"),
        ("Ball.objects.filter(x=1)", "filter"),
        ("Gadget.objects.update(x=1)", "update"),
        ("shop.Target.objects.exclude(x=1)", "exclude"),
        ("Widget.objects.get(pk=1)", "get"),
    ],
)
def test_queryset_word_comes_from_the_operation(call, word):
    assert view_info(f"x = {call}")["queryset_operations"] == [word]


def test_long_elif_chain_in_a_thread():
    # Each elif nests one level deeper; the scan must neither crash on a thread's
    # smaller stack nor stop early.
    n = 2000
    src = "@login_required\ndef v(r):\n    if a:\n        pass\n" + "".join(
        f"    elif a{i}:\n        User.objects.get()\n" for i in range(n)
    )
    out = {}

    def run():
        try:
            out["rec"] = function_record(src)
        except RecursionError as e:  # a clean refusal is acceptable, a crash is not
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "rec" in out:
        assert out["rec"]["django_info"]["queryset_operations"] == ["get"] * n
    else:
        assert isinstance(out["error"], RecursionError)


# ---------------------------------------------------------------------------
# Class form


@pytest.mark.parametrize(
    "src, found",
    [
        ("class ItemList(ListView): pass\n", True),
        ("class Home(TemplateView): pass\n", True),
        ("class V(View): pass\n", True),
        ("class V(RetrieveUpdateDestroyAPIView): pass\n", True),
        ("class V(generic.DetailView): pass\n", True),
        ("class V(views.APIView): pass\n", True),
        ("class V(MyCustomView): pass\n", True),
        ("class V(LoginRequiredMixin, View): pass\n", True),
        ("class V(View, metaclass=Meta): pass\n", True),
        ("class V(make_base().View): pass\n", True),
        ("class V(ViewSet): pass\n", False),
        ("class V(ModelViewSet): pass\n", False),
        ("class V(Generic[T]): pass\n", False),
        ("class V(Views): pass\n", False),
        ("class Plain(object): pass\n", False),
        ("class Plain: pass\n", False),
        ("@admin.register(Book)\nclass BookAdmin(admin.ModelAdmin): pass\n", False),
        # decorators are tried before bases
        ("@login_required\nclass V(Base): pass\n", True),
        ("@method_decorator(login_required, name='dispatch')\nclass V(Base): pass\n", False),
    ],
)
def test_class_gate(src, found):
    rec = class_record(src)
    assert rec["is_django"] is found
    keys = list(rec)
    head = keys[: keys.index("methods")]
    assert head[head.index("decorators") + 1:] == (["django_info", "is_django"] if found else ["is_django"])


@pytest.mark.parametrize(
    "src, expected",
    [
        ("class Home(TemplateView): pass\n",
         {"framework_type": "django", "view_type": "TemplateView", "is_generic_view": False, "is_api_view": False}),
        # the view type is the last base, whatever it is
        ("class V(LoginRequiredMixin, View): pass\n", {"framework_type": "django", "view_type": "View"}),
        ("class V(ListView, LoginRequiredMixin): pass\n",
         {"framework_type": "django", "view_type": "LoginRequiredMixin"}),
        ("class V(ListView, Generic[T]): pass\n", {"view_type": "unknown"}),
        ("class V(make_base().View): pass\n", {"framework_type": "django", "view_type": "unknown.View"}),
        ("class V(generics.ListAPIView): pass\n",
         {"framework_type": "django_rest_framework", "is_api_view": True, "is_generic_view": False,
          "view_type": "generics.ListAPIView"}),
        ("class V(GenericAPIView): pass\n",
         {"framework_type": "django_rest_framework", "is_api_view": True, "is_generic_view": True}),
        ("class V(GenericListView): pass\n", {"framework_type": "django", "is_generic_view": True}),
        # bases decide after decorators
        ("@cache_page(60)\nclass V(ListView): pass\n", {"framework_type": "django"}),
        ("@api_view\nclass V(Mixin): pass\n",
         {"framework_type": "django_rest_framework", "is_api_view": True, "view_type": "Mixin"}),
        ("@login_required\nclass V(ListView): pass\n",
         {"framework_type": "django", "permission_classes": ["login_required"]}),
    ],
)
def test_class_bases(src, expected):
    info = class_record(src)["django_info"]
    assert info["is_class_based"] is True and info["is_function_based"] is False
    for field, value in expected.items():
        assert info[field] == value, field


@pytest.mark.parametrize(
    "body, expected",
    [
        ("model = Book", {"model_name": "Book"}),
        ("model = models.Book", {"model_name": "models.Book"}),
        ("model = get_model('Book')", {"model_name": "Unknown"}),
        ("model = A\n    model = B", {"model_name": "B"}),
        ("model = other = Book", {"model_name": "Book"}),
        ("other = model = Book", {"model_name": None}),
        ("model: type = Book", {"model_name": None}),
        ("self.model = Book", {"model_name": None}),
        ("template_name = 'items/list.html'", {"template_name": "items/list.html"}),
        ("template_name = '\\ud800.html'", {"template_name": "\ud800.html"}),
        ("template_name = NAME", {"template_name": None}),
        ("template_name = b'x.html'", {"template_name": None}),
        ("template_name = f'{x}.html'", {"template_name": None}),
        ("form_class = forms.BookForm", {"form_class": "forms.BookForm"}),
        ("serializer_class = BookSerializer", {"serializer_class": "BookSerializer"}),
        ("serializer_class = pick()", {"serializer_class": "Unknown"}),
    ],
)
def test_class_attributes(body, expected):
    info = class_record(f"class V(ListView):\n    {body}\n")["django_info"]
    assert list(info) == INFO_KEYS
    for field, value in expected.items():
        assert info[field] == value, field


def test_class_view_whole_record():
    src = (
        "class BookList(generics.ListAPIView):\n"
        "    queryset = Book.objects.all()\n"
        "    serializer_class = BookSerializer\n"
        "    template_name = 'books/list.html'\n"
        "    extra = get_context()\n"
        "\n"
        "    def get_queryset(self):\n"
        "        return Book.objects.filter(active=True)\n"
        "\n"
        "    def get(self, request):\n"
        "        Book.objects.create()\n"
    )
    rec = class_record(src)
    keys = list(rec)
    assert keys[: keys.index("methods") + 1] == [
        "name", "line_number", "docstring", "base_classes", "inheritance_analysis", "decorators",
        "django_info", "is_django", "methods",
    ]
    assert rec["is_django"] is True
    info = rec["django_info"]
    assert list(info) == INFO_KEYS + ["has_custom_queryset"]
    assert info == {
        "framework_type": "django_rest_framework",
        "view_type": "generics.ListAPIView",
        "http_methods": [],
        "url_pattern": None,
        "model_name": None,
        "template_name": "books/list.html",
        "form_class": None,
        "serializer_class": "BookSerializer",
        "permission_classes": [],
        "authentication_classes": [],
        "throttle_classes": [],
        # methods are not scanned, only the class body's own statements
        "queryset_operations": ["all"],
        "context_processors": ["get_context"],
        "middleware_classes": [],
        "is_generic_view": False,
        "is_api_view": True,
        "is_admin_view": False,
        "is_function_based": False,
        "is_class_based": True,
        "has_custom_queryset": True,
    }
    # methods keep their own records without detector keys
    assert not any(k in rec["methods"]["get"] for k in ("is_django", "django_info"))


def test_nested_view_classes_are_not_checked():
    rec = class_record("class Outer:\n    class Inner(ListView):\n        model = Book\n", "Outer")
    assert rec["is_django"] is False
    nested = rec["class_attributes"]["__nested_classes__"]["Inner"]
    assert "is_django" not in nested and "django_info" not in nested
