#!/usr/bin/env bash
# Installs what is missing (Debian -dev packages, Python build and test
# packages) and builds and installs the module into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
DEB_PACKAGES=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev
              nlohmann-json3-dev libicu-dev)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

"$PY" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "pybind11>=2.12" "pytest>=7"
# The build tools are installed above, so the build needs no isolated environment.
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation .
