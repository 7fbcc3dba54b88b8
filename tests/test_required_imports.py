"""Required import statements of a test: annotation names, the file's imports, known symbols, the target."""
import json

import pytest

from ctx_support import hooks, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks


@pytest.fixture
def required(tree):
    """The required statements of a target in pkg/mod.py under a root with a marker."""
    tree.add("setup.py", "pkg/__init__.py")

    def run(source, target="f", relative="pkg/mod.py"):
        path = tree.write(relative, source)
        return json.loads(hooks.analyze_file_imports(path, target))["method_required_imports"]

    return run


def test_annotations_with_file_imports_and_known_symbols(required):
    source = ("from typing import List, Optional\nfrom .models import User, Item\n"
              "def f(user: User, items: List[Item]) -> Optional[User]:\n    pass\n")
    assert required(source) == [
        "from django.contrib.auth.models import User",
        "from pkg.mod import f",
        "from pkg.models import Item",
        "from pkg.models import User",
        "from typing import List",
        "from typing import Optional",
    ]


@pytest.mark.parametrize("source,expected", [
    ("from starlette.requests import Request\ndef f(r: Request): pass\n",
     ["from fastapi import Request", "from pkg.mod import f", "from sanic.request import Request",
      "from starlette.requests import Request"]),
    ('def f(m: "Model"): pass\n',
     ["from django.db import models", "from pkg.mod import f", "from tortoise.models import Model"]),
    ("import numpy as np\ndef f(a: np.ndarray): pass\n", ["from pkg.mod import f"]),
    ("import json\ndef f(a):\n    return json.dumps(a)\n", ["from pkg.mod import f"]),
    ("from typing import List\ndef f(*, a: List, **kw: List): pass\n", ["from pkg.mod import f"]),
    ("def f(a: typing.Optional[int]) -> Dict[str, UUID]: pass\n",
     ["from pkg.mod import f", "from typing import Dict", "from typing import Optional", "from uuid import UUID"]),
    ("import requests\ndef f(s: requests) -> 'crontab': pass\n",
     ["from apscheduler.triggers.cron import CronTrigger", "from pkg.mod import f", "import requests"]),
    # The operator form adds nothing; a list inside a subscript is no name.
    ("def f(a: int | Path, b: Callable[[Path], None]): pass\n", ["from pkg.mod import f", "from typing import Callable"]),
])
def test_statements_of_annotation_names(required, source, expected):
    assert required(source) == expected


@pytest.mark.parametrize("source,target,expected", [
    # A method is imported through its class.
    ("from typing import Any\nclass Repo:\n    def save(self, item: Any) -> None:\n        pass\n", "save",
     ["from pkg.mod import Repo", "from typing import Any"]),
    ("class Outer:\n    class Inner:\n        def run(self): pass\n", "run", ["from pkg.mod import Outer"]),
    # A nested function through the function around it.
    ("def outer():\n    def inner(): pass\n", "inner", ["from pkg.mod import outer"]),
    # Module-level bindings inside blocks import by their own name.
    ("try:\n    import x\nexcept ImportError:\n    pass\nif x:\n    def f(): pass\n", "f", ["from pkg.mod import f"]),
    ("async def f(): pass\n", "f", ["from pkg.mod import f"]),
    ("def g(): pass\n", "missing", ["from pkg.mod import missing"]),
])
def test_import_of_the_target(required, source, target, expected):
    assert required(source, target) == expected


def test_import_of_a_target_in_a_package_file(required):
    assert required("def f(): pass\n", relative="pkg/__init__.py") == ["from pkg import f"]
    assert required("def f(): pass\n", relative="pkg/__pycache__/m.py") == ["from pkg.m import f"]


def test_definition_in_an_else_block_is_not_found(required):
    source = "if x:\n    pass\nelse:\n    def f(a: UUID): pass\n"
    assert required(source) == ["from pkg.mod import f"]


@pytest.mark.parametrize("symbol,statements", [
    ("APIRoute", ["from fastapi.routing import APIRoute"]),
    ("Model", ["from django.db import models", "from tortoise.models import Model"]),
    ("Session", ["from sqlalchemy.orm import Session", "from requests import Session"]),
    ("chain", ["from celery import chain", "from itertools import chain"]),
    ("login_required", ["from django.contrib.auth.decorators import login_required",
                        "from flask_login import login_required"]),
    ("crontab", ["from apscheduler.triggers.cron import CronTrigger"]),
    ("asyncpg", ["import asyncpg"]),
    ("patch", ["from unittest.mock import patch"]),
    ("model", []),
])
def test_known_symbols(symbol, statements):
    assert hooks.known_symbol_statements(symbol) == statements
