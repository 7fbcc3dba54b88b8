#!/usr/bin/env bash
# Installs what is missing, builds, and analyses a Python file (the sample by default).
set -euo pipefail
target=${1:-examples/sample.py}
target=$(readlink -f "$target")
source "$(dirname "$0")/setup.sh"
"$PY" - "$target" <<'PY'
import json, sys
import quorvel_utils

result = quorvel_utils.analyze_python_file(sys.argv[1])
print(json.dumps(result, indent=2, default=repr))
PY
