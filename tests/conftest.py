import pathlib

import pytest

import hook_modules

FIXTURES = pathlib.Path(__file__).parent / "fixtures"


def pytest_configure(config):
    # One check for every hook module, whichever test files the run collects.
    if hook_modules.required() and (gone := hook_modules.missing()):
        raise pytest.UsageError("QUORVEL_REQUIRE_TEST_HOOKS is set, but these test hook modules "
                                f"cannot be imported: {', '.join(gone)} (build with QUORVEL_TEST_HOOKS=ON)")


@pytest.fixture
def fixture_path():
    def get(name):
        return str(FIXTURES / name)

    return get
