#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and the de_DE.UTF-8
# locale (a decimal comma, for the locale tests of the JSON reader and writer);
# does nothing, silently, when all are present.  Pass --bench to add the
# benchmark-only peers.
set -euo pipefail

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi

packages=(build-essential cmake ninja-build pkg-config python3 openssl locales
          libfmt-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
          libgtest-dev libgmock-dev clang libclang-rt-14-dev mold)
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
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian builds the locales listed in /etc/locale.gen; listing it there keeps
# it through later runs of locale-gen.
installed=$(locale -a 2>/dev/null || true)
if ! grep -qix 'de_DE\.utf-\?8' <<<"$installed"; then
  echo "Generating the de_DE.UTF-8 locale"
  if [[ -f /etc/locale.gen ]] && grep -q '^# *de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
    $sudo sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -qs '^de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  fi
  $sudo locale-gen >/dev/null
fi
