#!/usr/bin/env bash
# Runs every fuzz target of a folder for a bounded time, each from its seed
# corpus under fuzz/corpus/<name> when there is one, as many at once as there
# are processors.  Prints the tail of the log of every target that failed.
set -euo pipefail
dir=$1; seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
shopt -s nullglob

run_one() {
  local f=$1 seconds=$2 root=$3
  local name work seeds=()
  name=$(basename "$f")
  work=$(mktemp -d)
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  if "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    echo "== $name (${seconds}s): passed"
  else
    echo "== $name (${seconds}s): FAILED"; tail -40 "$work.log"
    rm -rf "$work" "$work.log"; return 1
  fi
  rm -rf "$work" "$work.log"
}
export -f run_one

targets=()
for f in "$dir"/fuzz_*; do [[ -x "$f" ]] && targets+=("$f"); done
if (( ${#targets[@]} == 0 )); then echo "no fuzz targets in $dir"; exit 1; fi
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$root"
