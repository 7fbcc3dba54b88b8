"""Labels of imported names: typing, framework, standard library, typing category."""
import pytest

import quorvel_utils


def imports_of(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result["imports"]


def labels(record):
    """The classification keys of a record, in their order, with values."""
    names = ("is_typing", "framework", "is_stdlib", "typing_category")
    return [(k, record[k]) for k in record if k in names]


def L(is_typing=False, framework=None, is_stdlib=False, category=None):
    out = [("is_typing", is_typing)]
    if framework is not None:
        out.append(("framework", framework))
    out.append(("is_stdlib", is_stdlib))
    if category is not None:
        out.append(("typing_category", category))
    return out


CASES = [
    ("import typing", "typing", L(True, is_stdlib=True, category="other")),
    ("from typing import Dict", "typing.Dict", L(True, is_stdlib=True, category="containers")),
    ("from typing import Optional", "typing.Optional", L(True, is_stdlib=True, category="unions")),
    ("from typing import Union", "typing.Union", L(True, is_stdlib=True, category="unions")),
    ("from typing import Callable", "typing.Callable", L(True, is_stdlib=True, category="protocols")),
    ("from typing import Protocol", "typing.Protocol", L(True, is_stdlib=True, category="protocols")),
    ("from typing import TypeVar", "typing.TypeVar", L(True, is_stdlib=True, category="generics")),
    ("from typing import Generic", "typing.Generic", L(True, is_stdlib=True, category="generics")),
    ("from typing import Literal", "typing.Literal", L(True, is_stdlib=True, category="literals")),
    ("from typing import Any", "typing.Any", L(True, is_stdlib=True, category="special")),
    ("from typing import NoReturn", "typing.NoReturn", L(True, is_stdlib=True, category="special")),
    ("from typing import Sequence", "typing.Sequence", L(True, is_stdlib=True, category="other")),
    ("from typing import OrderedDict", "typing.OrderedDict", L(True, is_stdlib=True, category="containers")),
    ("from typing import AnyStr", "typing.AnyStr", L(True, is_stdlib=True, category="special")),
    # "Set" is tested before "Optional": the first rule with a hit wins.
    ("from typing import OptionalSet", "typing.OptionalSet", L(True, is_stdlib=True, category="containers")),
    ("from typing_extensions import TypedDict", "typing_extensions.TypedDict",
     L(True, is_stdlib=True, category="containers")),
    ("import typing_inspect", "typing_inspect", L(True, category="other")),
    ("import os.path", "os.path", L(is_stdlib=True)),
    ("import time", "time", L()),
    ("import osx", "osx", L()),
    ("from flask import Flask", "flask.Flask", L(framework="Flask")),
    ("import flask_sqlalchemy", "flask_sqlalchemy", L(framework="Flask")),
    ("import tensorflow as tf", "tensorflow", L(framework="TensorFlow")),
    ("import tflite_runtime", "tflite_runtime", L(framework="TensorFlow")),
    ("import torchvision", "torchvision", L(framework="PyTorch")),
    ("import pytorch_lightning", "pytorch_lightning", L(framework="PyTorch")),
    ("from sqlalchemy.orm import Query", "sqlalchemy.orm.Query", L(framework="SQLAlchemy")),
    ("import scikit_image", "scikit_image", L(framework="Scikit-learn")),
    ("import sklearn", "sklearn", L(framework="Scikit-learn")),
    ("import numpy as np", "numpy", L(framework="NumPy")),
    ("import pandas", "pandas", L(framework="Pandas")),
    ("import django.db", "django.db", L(framework="Django")),
    ("import fastapi", "fastapi", L(framework="FastAPI")),
    ("import tornado.web", "tornado.web", L(framework="Tornado")),
    ("import sanic", "sanic", L(framework="Sanic")),
    ("import pyramid", "pyramid", L(framework="Pyramid")),
    ("import transformers", "transformers", L(framework="Transformers")),
    ("import mlflow", "mlflow", L(framework="MLflow")),
    ("import wandb", "wandb", L(framework="Wandb")),
    ("import requests", "requests", L(framework="Requests")),
    ("import aiohttp", "aiohttp", L(framework="aiohttp")),
    ("from pydantic import BaseModel", "pydantic.BaseModel", L(framework="Pydantic")),
    ("import Flask", "Flask", L()),
    ("from .utils import fmt", "utils.fmt", L()),
    ("from . import typing", "typing", L(True, is_stdlib=True, category="other")),
    ("from x import *", "x.*", L()),
]


@pytest.mark.parametrize("src,key,expected", CASES)
def test_labels(src, key, expected):
    imports = imports_of(src + "\n")
    assert list(imports) == [key]
    assert labels(imports[key]) == expected


def test_labels_follow_the_record_keys():
    imports = imports_of("import os.path as p\nfrom typing import List as L\n")
    assert list(imports["os.path"]) == ["type", "module", "line_number", "as", "is_typing", "is_stdlib"]
    assert list(imports["typing.List"]) == [
        "type", "name", "line_number", "module", "as", "is_typing", "is_stdlib", "typing_category",
    ]


@pytest.mark.parametrize(
    "module",
    [
        "os", "sys", "json", "re", "datetime", "collections", "itertools", "functools", "pathlib",
        "urllib", "http", "logging", "unittest", "asyncio", "concurrent", "multiprocessing",
        "threading", "queue", "socket", "ssl", "hashlib", "base64", "pickle", "csv", "xml", "html",
        "email", "mimetypes", "tempfile", "shutil", "glob", "fnmatch", "linecache", "textwrap",
        "string", "math", "random", "statistics", "decimal", "fractions", "copy", "pprint", "enum",
        "dataclasses", "contextlib", "abc", "typing", "typing_extensions",
    ],
)
def test_known_stdlib_modules(module):
    record = imports_of(f"import {module}.sub\n")[f"{module}.sub"]
    assert record["is_stdlib"] is True


@pytest.mark.parametrize("module", ["io", "subprocess", "argparse", "Os", "os_utils"])
def test_other_modules_are_not_stdlib(module):
    assert imports_of(f"import {module}\n")[module]["is_stdlib"] is False


def test_summary_counts_labels():
    src = "\n".join([
        "import typing",
        "from typing import Dict, List",
        "import os",
        "import flask",
        "from flask import Flask",
        "import numpy",
        "import time",
        "import typing",
    ]) + "\n"
    summary = quorvel_utils.analyze_python_code(src, None)["module_summary"]
    assert summary["total_imports"] == 8
    assert summary["typing_imports"] == 3
    assert summary["stdlib_imports"] == 4
    assert summary["framework_imports"] == 3
    assert summary["frameworks_used"] == 2
    assert sorted(summary["framework_list"]) == ["Flask", "NumPy"]
