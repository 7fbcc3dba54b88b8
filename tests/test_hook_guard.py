"""The hook guard: with QUORVEL_REQUIRE_TEST_HOOKS set, any missing hook module
fails the run; without it, the tests that need that module are skipped."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import hook_modules

TESTS = pathlib.Path(__file__).parent
# A test file that needs each hook module.
USERS = {
    "_quorvel_testhooks": "test_json_conversion.py",
    "_quorvel_testhooks_ctx": "test_project_root.py",
    "_quorvel_testhooks_http": "test_charset.py",
}


def run_without(name, required):
    # A None entry in sys.modules fails the import as a module never built would.
    code = (f"import sys; sys.modules[{name!r}] = None; import pytest; "
            f"sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', {USERS[name]!r}]))")
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_REQUIRE_TEST_HOOKS"}
    if required:
        env["QUORVEL_REQUIRE_TEST_HOOKS"] = "1"
    return subprocess.run([sys.executable, "-c", code], cwd=TESTS, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", hook_modules.NAMES)
def test_a_missing_hook_module_fails_a_run_that_requires_it(name):
    out = run_without(name, required=True)
    assert out.returncode == pytest.ExitCode.USAGE_ERROR, out.stdout + out.stderr
    assert re.search(rf"cannot be imported: .*\b{name}\b", out.stderr), out.stderr


@pytest.mark.parametrize("name", hook_modules.NAMES)
def test_a_missing_hook_module_skips_its_tests_otherwise(name):
    out = run_without(name, required=False)
    # A file skipped whole leaves nothing collected, which pytest reports apart.
    assert out.returncode in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED), out.stdout + out.stderr
    assert re.fullmatch(r"\d+ skipped in .*", out.stdout.strip().splitlines()[-1]), out.stdout
