"""A build on a machine that lacks what it needs names, in one message, each
missing piece with the package that brings it, and the setup script."""
import pathlib
import shutil
import subprocess
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(not (shutil.which("cmake") and shutil.which("ninja")), reason="needs cmake and ninja")
@pytest.mark.parametrize("hidden, lines, apt", [
    (["CURL", "nlohmann_json"],
     ["CURL: Debian package libcurl4-openssl-dev", "nlohmann_json: Debian package nlohmann-json3-dev"],
     "libcurl4-openssl-dev nlohmann-json3-dev"),
    (["OpenSSL", "ZLIB", "ICU"],
     ["OpenSSL: Debian package libssl-dev", "ZLIB: Debian package zlib1g-dev", "ICU: Debian package libicu-dev"],
     "libssl-dev zlib1g-dev libicu-dev"),
    (["pybind11"], ["pybind11: Python package pybind11>=2.12 (pip install 'pybind11>=2.12')"], None),
])
def test_missing_pieces_are_named_together(tmp_path, hidden, lines, apt):
    pybind11 = pytest.importorskip("pybind11")
    out = subprocess.run(
        ["cmake", "-S", str(CHECKOUT), "-B", str(tmp_path), "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"] + [f"-DCMAKE_DISABLE_FIND_PACKAGE_{p}=ON" for p in hidden],
        capture_output=True, text=True, timeout=300)
    assert out.returncode != 0
    text = " ".join(out.stderr.split())  # CMake wraps the message's lines
    assert all(line in text for line in lines), out.stderr
    assert text.count(" package ") == len(lines), out.stderr  # nothing else is missing
    if apt:
        assert f"`apt-get install {apt}`" in text
    else:
        assert "apt-get" not in text
    assert "`bash scripts/setup.sh` (as root)" in text
