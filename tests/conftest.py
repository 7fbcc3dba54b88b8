import pathlib

import pytest

import hook_modules

FIXTURES = pathlib.Path(__file__).parent / "fixtures"


def pytest_configure(config):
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
