"""The test-only hook modules, through which tests reach internals that have no
Python-visible function of their own. CMake builds them when QUORVEL_TEST_HOOKS
is on (scripts/test.sh turns it on). Without them the tests that need them are
skipped, unless QUORVEL_REQUIRE_TEST_HOOKS is set (as scripts/test.sh does): then
a missing one fails the run.
"""
import importlib
import os

import pytest

NAMES = ("_quorvel_testhooks", "_quorvel_testhooks_ctx", "_quorvel_testhooks_http")


def required():
    return os.environ.get("QUORVEL_REQUIRE_TEST_HOOKS", "") not in ("", "0")


def missing():
    """The hook modules that cannot be imported."""
    gone = []
    for name in NAMES:
        try:
            importlib.import_module(name)
        except ImportError:
            gone.append(name)
    return gone


def optional(name):
    """The hook module, or None when it is not built and need not be."""
    try:
        return importlib.import_module(name)
    except ImportError:
        if required():
            raise
        return None


def or_skip(name):
    """The hook module; without it, the calling test file is skipped."""
    module = optional(name)
    if module is None:
        pytest.skip(f"{name} not built (QUORVEL_TEST_HOOKS is off)", allow_module_level=True)
    return module
