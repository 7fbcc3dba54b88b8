#!/usr/bin/env bash
# Installs what is missing (Debian -dev packages, Python build and test
# packages) and builds and installs the module. Sourced by quickstart.sh: it
# leaves the Python to use in $PY (python3, or a .venv beside the sources
# when python3 is the system's externally managed interpreter).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
enter_checkout
PY=${PYTHON:-python3}
install_debian_python_packages "$PY"

# An externally managed interpreter gets a virtual environment of its own.
if "$PY" -c 'import os, sys, sysconfig; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)'; then
  [ -x .venv/bin/python ] || "$PY" -m venv .venv
  PY=$PWD/.venv/bin/python
fi

install_module "$PY"
export PY
