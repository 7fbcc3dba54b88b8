import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).parent / "fixtures"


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
