#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd tests
exec "${PYTHON:-python3}" -m pytest -q -p no:cacheprovider "$@"
