#!/usr/bin/env bash
# Runs every fuzz target of a folder for a bounded time, each from its seed
# corpus under fuzz/corpus/<name> when there is one.
set -euo pipefail
dir=$1; seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
status=0
for f in "$dir"/fuzz_*; do
  [[ -x "$f" ]] || continue
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  echo "== $name (${seconds}s)"
  if ! "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
        "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    tail -40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
