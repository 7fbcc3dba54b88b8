#!/usr/bin/env bash
# Installs what is missing (Debian -dev packages, Python build and test
# packages) and builds and installs the module. Sourced by the other scripts:
# it leaves the Python to use in $PY (python3, or a .venv beside the sources
# when python3 is the system's externally managed interpreter).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

DEB_PACKAGES=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev
              nlohmann-json3-dev libicu-dev openssl)

PY=${PYTHON:-python3}
if ! command -v "$PY" >/dev/null 2>&1; then
  DEB_PACKAGES+=(python3)
fi
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The system's own interpreter needs its headers, pip and venv from Debian.
py_path=$(command -v "$PY" 2>/dev/null || true)
case "$(readlink -f "${py_path:-/usr/bin/python3}")" in
  /usr/bin/*)
    for p in python3-dev python3-pip python3-venv; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done ;;
esac
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# An externally managed interpreter gets a virtual environment of its own.
if "$PY" -c 'import os, sys, sysconfig; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)'; then
  [ -x .venv/bin/python ] || "$PY" -m venv .venv
  PY=$PWD/.venv/bin/python
fi

"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore "scikit-build-core>=0.10" "pybind11>=2.12" "pytest>=7"
# The build tools are installed above, so the build needs no isolated environment.
# With QUORVEL_TEST_HOOKS=ON the test hooks module is installed beside the module.
build_args=()
if [ "${QUORVEL_TEST_HOOKS:-OFF}" = ON ]; then
  build_args+=(-C cmake.define.QUORVEL_TEST_HOOKS=ON)
fi
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation \
  "${build_args[@]}" .
export PY
