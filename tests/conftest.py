import pathlib

import pytest

import hook_modules

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
CHECKOUT = pathlib.Path(__file__).resolve().parent.parent


def from_checkout(arg, invocation_dir):
    """A test path named from the checkout (tests/test_x.py::name), which the
    scripts run from this folder, as a path that is found from here; any
    other argument as it is."""
    path, sep, rest = arg.partition("::")
    if not path or (invocation_dir / path).exists() or not (CHECKOUT / path).exists():
        return arg
    return str(CHECKOUT / path) + sep + rest


def pytest_configure(config):
    config.args[:] = [from_checkout(arg, config.invocation_params.dir) for arg in config.args]
    # One check for every hook module, whichever test files the run collects.
    if hook_modules.required() and (gone := hook_modules.missing()):
        raise pytest.UsageError("QUORVEL_REQUIRE_TEST_HOOKS is set, but these test hook modules "
                                f"cannot be imported: {', '.join(gone)} (build with QUORVEL_TEST_HOOKS=ON)")


@pytest.fixture(scope="session")
def big_file(tmp_path_factory):
    """A module whose parse takes far longer than a test's deadline of a few
    hundredths of a second (about 0.1 s), with functions f0, f1, ..."""
    path = tmp_path_factory.mktemp("deadline") / "big.py"
    path.write_text("".join(
        f"def f{i}(a, b):\n    if a > b:\n        return [x for x in range(a)]\n    return {{'k': a + b}}\n"
        for i in range(1000)))
    return path


@pytest.fixture
def fixture_path():
    def get(name):
        return str(FIXTURES / name)

    return get


@pytest.fixture
def edit_parsed(monkeypatch):
    """edit_parsed(src, edit): ast.parse of `src` gives its tree after
    `edit(tree)`, as a hand-built or foreign tree would be; any other text
    (pytest parses too) is parsed as it is."""
    import ast

    real_parse = ast.parse

    def install(src, edit):
        def parse(text, *args, **kwargs):
            tree = real_parse(text, *args, **kwargs)
            if text == src:
                edit(tree)
            return tree

        monkeypatch.setattr(ast, "parse", parse)

    return install
