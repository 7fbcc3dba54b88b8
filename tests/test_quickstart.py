"""The quick start: it prints whatever the module returns, from any folder."""
import json
import pathlib
import subprocess
import sys

CHECKOUT = pathlib.Path(__file__).resolve().parents[1]
FIXTURES = CHECKOUT / "tests" / "fixtures"


def show(path, cwd):
    out = subprocess.run([sys.executable, str(CHECKOUT / "scripts" / "show_analysis.py"), path], cwd=cwd,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_any_constant_prints(tmp_path):
    constants = show(str(FIXTURES / "odd_constants.py"), tmp_path)["constants"]
    # A dict with keys other than text shows every key as its repr.
    assert constants["KEYS"]["value"] == {"(1, 2)": "a", "b'k'": 1, "1": "x", "'1'": "y", "None": {"2": 3}}
    assert constants["SET"]["value"] == "{1}"
    assert constants["BYTES"]["value"] == repr(b"\x00\xff")


def test_a_failed_analysis_prints_too(tmp_path):
    result = show("missing.py", tmp_path)
    assert result["success"] is False and result["error"].startswith("Failed to read file: ")


def test_a_missing_file_is_named_before_anything_is_installed(tmp_path):
    out = subprocess.run(["bash", str(CHECKOUT / "scripts" / "quickstart.sh"), "nothere.py"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 1
    assert out.stderr == "quickstart.sh: no such file: nothere.py\n"
