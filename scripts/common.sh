# Shared by setup.sh, test.sh and sanitize.sh (sourced, never run): the Debian
# packages the build needs, the interpreters found on the machine, virtual
# environments, one build and install of the module into one interpreter, and
# one run of the test suite.

DEB_PACKAGES=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev
              nlohmann-json3-dev libicu-dev openssl)
PIP_QUIET=(-q --disable-pip-version-check --root-user-action=ignore)

# A relative $PYTHON names a file of the caller's folder: made absolute before
# the scripts move to the checkout (without resolving links: a venv's python is one).
absolute_python() {
  case "${PYTHON:-}" in
    */*) PYTHON=$(realpath -s "$PYTHON") ;;
  esac
}

# How each script starts: a relative $PYTHON made absolute, the checkout as
# the current folder, and the Debian packages of the build installed.
enter_checkout() {
  absolute_python
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  install_build_packages
}

# Installs those of the given Debian packages that are not installed yet.
install_debian_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "${apt_updated:-}" ]; then
    apt-get update -qq
    apt_updated=1
  fi
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The packages of DEB_PACKAGES, and python3 when $PYTHON is not set and there
# is no python3. A $PYTHON that is no command stops here.
install_build_packages() {
  local extra=()
  if [ -n "${PYTHON:-}" ]; then
    command -v "$PYTHON" >/dev/null 2>&1 || { echo "no such Python: PYTHON=$PYTHON" >&2; return 1; }
  elif ! command -v python3 >/dev/null 2>&1; then
    extra+=(python3)
  fi
  install_debian_packages "${DEB_PACKAGES[@]}" "${extra[@]}"
}

# Debian's own interpreters need their headers, pip and venv from Debian too.
install_debian_python_packages() {
  local py real minor
  for py in "$@"; do
    real=$(readlink -f "$(command -v "$py")")
    case "$real" in
      /usr/bin/*)
        minor=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
        install_debian_packages "python$minor-dev" "python$minor-venv" python3-pip ;;
    esac
  done
}

# Prints "minor full-version executable" for an interpreter that is CPython
# 3.11 or newer, and fails for anything else (or for one that does not start).
describe_python() {
  "$1" - <<'PY'
import platform, sys
if sys.implementation.name != "cpython" or sys.version_info < (3, 11):
    sys.exit(1)
print("%d.%d" % sys.version_info[:2], platform.python_version(), sys.executable)
PY
}

# One line as describe_python prints it for each minor version of CPython 3.11+
# on the machine, oldest first: python3 speaks for its own minor version, then
# the python3.N commands on PATH, then pyenv's versions.
find_pythons() {
  local candidates=(python3) c root seen=" " minor full exe
  while read -r c; do candidates+=("$c"); done < <(compgen -c | grep -E '^python3\.[0-9]+$' | sort -u -V)
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for c in "$root"/versions/*/bin/python3; do
    [ -x "$c" ] && candidates+=("$c")
  done
  for c in "${candidates[@]}"; do
    read -r minor full exe < <(describe_python "$c" 2>/dev/null) || continue
    case "$seen" in *" $minor "*) continue ;; esac
    seen+="$minor "
    echo "$minor $full $exe"
  done | sort -V
}

# Makes (or keeps) a virtual environment of the interpreter $1 in $2. One whose
# base interpreter is another (moved, upgraded, removed) is made anew.
make_venv() {
  local base
  base=$("$1" -c 'import sys; print(sys.base_prefix, sys.version)')
  if [ "$("$2/bin/python" -c 'import sys; print(sys.base_prefix, sys.version)' 2>/dev/null)" != "$base" ]; then
    rm -rf "$2"
    "$1" -m venv "$2"
  fi
}

# Builds the module from the sources in the current folder and installs it into
# the interpreter $1; further arguments go to pip. The build tools are installed
# first, so the build needs no isolated environment, and so reuses the
# persistent build directory instead of compiling everything anew.
install_module() {
  local py=$1
  shift
  "$py" -m pip install "${PIP_QUIET[@]}" "scikit-build-core>=0.10" "pybind11>=2.12" "pytest>=7" &&
    "$py" -m pip install "${PIP_QUIET[@]}" --no-build-isolation "$@" .
}

# Runs the suite with the interpreter $1 in place of the calling subshell;
# further arguments go to pytest. The hook modules are built with the module:
# their tests must run, not skip.
run_suite() {
  local py=$1
  shift
  cd tests
  QUORVEL_REQUIRE_TEST_HOOKS=1 exec "$py" -m pytest -q -p no:cacheprovider "$@"
}
