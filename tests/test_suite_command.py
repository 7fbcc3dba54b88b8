"""The suite's command (scripts/test.sh, and scripts/sanitize.sh alike) hands
its arguments to pytest, which runs in tests/: a test file is found by its
own name, by its path from the checkout, which is what people type there,
and by its absolute path, and other arguments stay as they are."""
import pathlib
import subprocess
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[1]
FILE = "tests/test_module_surface.py"


def collected(*args):
    """The ids of the tests that the scripts' run of the suite collects."""
    out = subprocess.run(["bash", "-c", 'source scripts/common.sh && run_suite "$@"', "run_suite", sys.executable,
                          "--collect-only", *args], cwd=CHECKOUT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return [line for line in out.stdout.splitlines() if "::" in line]


@pytest.mark.parametrize("args", [
    [FILE],
    ["test_module_surface.py"],
    [str(CHECKOUT / FILE)],
    # "tests" names a folder of the checkout, and here a keyword of every test.
    [FILE, "-k", "tests"],
], ids=["from the checkout", "own name", "absolute", "keyword"])
def test_a_test_file_is_found_by_any_of_its_paths(args):
    ids = collected(*args)
    assert len(ids) > 1 and all(i.startswith(f"{FILE}::") for i in ids)


def test_a_test_is_found_by_its_path_from_the_checkout():
    assert collected(f"{FILE}::test_all_and_attributes") == [f"{FILE}::test_all_and_attributes"]
