#!/usr/bin/env bash
# Installs the Debian packages the project needs (quietly, only what is
# missing), then configures and builds into build/.
# Extra CMake arguments may be passed: scripts/setup.sh -DSANITIZE=address,undefined
# (CI adds -DTOVRIN_WERROR=ON: warnings in the project's own code fail the build).
# BUILD_DIR names the build folder (default build/), BUILD_TARGET one target to
# build instead of all.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev libboost-dev libboost-program-options-dev libboost-regex-dev
  libmongoc-dev libbson-dev
  libmariadb-dev mariadb-server mariadb-client
  python3 python3-bson
  libspdlog-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${BUILD_TARGET:-all}"
