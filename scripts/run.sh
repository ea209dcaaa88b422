#!/usr/bin/env bash
# The main job: run the logger node with the shipped settings file.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
exe="$root/$build/bin/QZLoggerNode"
if [[ -x "$exe" ]]; then
  mkdir -p "$root/logs"
  cd "$root"
  exec "$exe" --settings settings/loggernode.json
fi
echo "QZLoggerNode is not built yet; running the unit tests as a smoke check."
ctest --test-dir "$root/$build" -j "$(nproc)"
