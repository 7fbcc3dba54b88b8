#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
# The tests also reach internals through the test hooks module.
QUORVEL_TEST_HOOKS=ON
source "$(dirname "$0")/setup.sh"
cd tests
# The hook modules were built by setup.sh: their tests must run, not skip.
export QUORVEL_REQUIRE_TEST_HOOKS=1
exec "$PY" -m pytest -q -p no:cacheprovider "$@"
