#!/usr/bin/env bash
# Installs what is missing, then builds the module with its test hooks and runs
# the whole test suite on each CPython 3.11+ of the machine (or on $PYTHON
# alone), each in a virtual environment of its own under build/. Arguments go
# to pytest. Ends with one line per version and fails when any version fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
enter_checkout
if [ -n "${PYTHON:-}" ]; then
  pythons=$(describe_python "$PYTHON") || { echo "test.sh: PYTHON=$PYTHON does not run CPython 3.11 or newer" >&2; exit 1; }
else
  pythons=$(find_pythons)
fi
[ -n "$pythons" ] || { echo "test.sh: no CPython 3.11 or newer found" >&2; exit 1; }
count=$(wc -l <<< "$pythons")

# Builds go one after another, each with all cores. With several versions, a
# version's suite starts as soon as its build is done and runs beside the next
# builds and suites, its output kept in a log shown once all have ended.
# Per version, in order: its full version, its log ("" when the build failed),
# the id of its suite while that runs, and its exit status.
versions=() logs=() pids=() codes=()
trap 'exit 130' INT
trap 'exit 143' TERM
trap '[ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true' EXIT
while read -r minor full exe <&3; do
  echo "== Python $full ($exe): build"
  # Kept between runs (build/ is not tracked), so a rerun reuses the venv's
  # packages and the version's build directory.
  venv=$PWD/build/venv-$minor
  install_debian_python_packages "$exe"
  i=${#versions[@]}
  versions[i]=$full
  if ! make_venv "$exe" "$venv" || ! install_module "$venv/bin/python" --config-settings=cmake.define.QUORVEL_TEST_HOOKS=ON; then
    logs[i]="" codes[i]=1
    continue
  fi
  logs[i]=$venv.log
  if [ "$count" -eq 1 ]; then
    set +e
    (run_suite "$venv/bin/python" "$@") 2>&1 | tee "$venv.log"
    codes[i]=${PIPESTATUS[0]}
    set -e
  else
    (run_suite "$venv/bin/python" "$@") > "$venv.log" 2>&1 &
    pids[i]=$!
  fi
done 3<<< "$pythons"

for i in "${!pids[@]}"; do
  codes[i]=0
  wait "${pids[i]}" || codes[i]=$?
  unset "pids[i]"
  echo "== Python ${versions[i]}: tests"
  cat "${logs[i]}"
done

status=0
for i in "${!versions[@]}"; do
  [ "${codes[i]}" -eq 0 ] || status=1
  if [ -n "${logs[i]}" ]; then
    echo "Python ${versions[i]}: $(tail -n 1 "${logs[i]}")"
  else
    echo "Python ${versions[i]}: build failed"
  fi
done
exit "$status"
