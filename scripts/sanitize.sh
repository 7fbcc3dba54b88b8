#!/usr/bin/env bash
# Installs what is missing, then builds the module with its test hooks under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test suite
# with them, on python3 (or $PYTHON), in a virtual environment and a build
# directory of their own under build/, apart from those of test.sh. Arguments
# go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
enter_checkout
PY=${PYTHON:-python3}
described=$(describe_python "$PY") || { echo "sanitize.sh: $PY does not run CPython 3.11 or newer" >&2; exit 1; }
read -r minor full exe <<< "$described"
install_debian_python_packages "$exe"

# The interpreter is not instrumented, so the runtimes are preloaded into it
# (the sanitizer runtime must come first of all libraries): GCC's, and the
# build uses GCC so that the modules link against the same ones.
# -print-file-name echoes a bare name it cannot find.
runtimes=()
for lib in libasan.so libubsan.so; do
  path=$(g++ -print-file-name="$lib")
  [ -e "$path" ] || { echo "sanitize.sh: g++ has no $lib" >&2; exit 1; }
  runtimes+=("$(readlink -f "$path")")
done

echo "== Python $full ($exe): build with AddressSanitizer and UndefinedBehaviorSanitizer"
venv=$PWD/build/venv-asan-$minor
make_venv "$exe" "$venv"
# Installed unstripped, so that the reports name the module's functions and lines.
CXX=g++ install_module "$venv/bin/python" --config-settings=build-dir="build/asan-{wheel_tag}" \
  --config-settings=install.strip=false \
  --config-settings=cmake.define.QUORVEL_TEST_HOOKS=ON --config-settings=cmake.define.QUORVEL_SANITIZE=ON

echo "== Python $full: tests under the sanitizers"
# tests/sanitizer.py reads this to skip what cannot run under the sanitizers.
export QUORVEL_SANITIZER=address,undefined
export LD_PRELOAD="${runtimes[*]}"
# Without the interpreter's small-object allocator every freed Python object
# goes back through malloc, where ASan sees a later use of it.
export PYTHONMALLOC=malloc
# LeakSanitizer stays off. The preloaded runtime reaches every process the
# tests start, and the shells, compilers and ip among them keep memory at exit
# that is not ours. From 3.12 the interpreter keeps its interned strings at
# exit too, thousands of them, allocated on the same paths as the strings the
# module makes: a suppression for them would hide the module's own. The
# module's leaks of Python objects are measured by the suite (tracemalloc).
# A fake stack for use-after-return checks would move locals off the thread's
# stack, and the depth guard measures the stack left by a local's address.
# Options the caller sets come after these and win.
export ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
# ASan's redzones make native frames several times larger: the walk of a
# module constant takes 3 to 4 KiB a nesting level where it takes 230 bytes
# without, and the deepest trees the parser accepts no longer fit in the usual
# 8 MiB. The main thread's stack and new threads' default one follow the soft
# limit: 32 MiB gives the deep-tree tests the room they have without ASan.
stack_kib=32768
current=$(ulimit -S -s)
if [ "$current" != unlimited ] && [ "$current" -lt "$stack_kib" ]; then
  ulimit -S -s "$stack_kib" || echo "sanitize.sh: the stack stays at $current KiB; deep-tree tests may fail" >&2
fi
run_suite "$venv/bin/python" -rs "$@"
