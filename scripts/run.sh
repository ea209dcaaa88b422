#!/usr/bin/env bash
# The main job: run the logger node with the shipped settings file.  It
# listens on a TCP port chosen by the system, prints that address (and writes
# it to logs/urls.json), and writes the events it receives under logs/.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
exe="$root/$build/bin/QZLoggerNode"
if [[ -x "$exe" ]]; then
  mkdir -p "$root/logs"
  cd "$root"
  echo "Starting QZLoggerNode (settings/loggernode.json); stop it with Ctrl-C."
  echo "It prints the address it listens on and writes it to logs/urls.json."
  exec "$exe" settings/loggernode.json --dump logs/urls.json
fi
echo "QZLoggerNode is not built yet; running the unit tests as a smoke check."
ctest --test-dir "$root/$build" -j "$(nproc)"
