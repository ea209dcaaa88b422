#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and nothing when
# they are all present.  Pass --bench to add the benchmark-only peers.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config python3 openssl
          libfmt-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
          libgtest-dev libgmock-dev clang libclang-rt-14-dev)
# Node.js (for the WebSocket peer tests) may come from another source than Debian.
if ! command -v node >/dev/null; then packages+=(nodejs); fi
if ! command -v npm >/dev/null; then packages+=(npm); fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libbenchmark-dev rapidjson-dev libzmq3-dev libspdlog-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if (( ${#missing[@]} )); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
