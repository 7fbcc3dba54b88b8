#!/usr/bin/env bash
# Installs what is missing, builds, and analyses a Python file (the shipped
# sample by default) and prints the result. Works from any folder: a relative
# file name is taken from the caller's folder.
set -eEuo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
trap 'echo "quickstart.sh: stopped: \"$BASH_COMMAND\" failed with status $?" >&2' ERR

target=${1:-$here/../examples/sample.py}
if [ ! -e "$target" ]; then
  echo "quickstart.sh: no such file: $target" >&2
  exit 1
fi
# setup.sh moves to the checkout, so the file's place is fixed first.
target=$(readlink -f "$target")
source "$here/setup.sh"
"$PY" "$here/show_analysis.py" "$target"
