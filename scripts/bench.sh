#!/usr/bin/env bash
# Collection and sync benchmark: builds the benchmarks (Release), writes two generated home folders
# once (1 GiB in 2,800 logs and 3.3 GB in 8,700 logs, with Claude Code, Codex, OpenCode and DeepSeek
# Harness data) and runs on each: collect_bench (the collector's phases), sync_cycle_bench (first
# and unchanged sync cycles with 1 and 3 phones, payload per cycle) and command_bench (peak memory
# and CPU of the real `collect FILE`, `sync` and a `run` of RUN_SECONDS, default 50).
#
#   scripts/bench.sh            # both corpora, 3 runs of each first collection
#   RUNS=5 scripts/bench.sh 3.3gb
#
# Corpora go to $RAVELIND_BENCH_DIR (default /tmp/ravelind-bench) and are written again when they
# are more than a week old, since their timestamps are relative to the day they were made.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RAVELIND_BENCH_BUILD:-build-bench}
root=${RAVELIND_BENCH_DIR:-/tmp/ravelind-bench}
runs=${RUNS:-3}
cycles=${CYCLES:-20}
run_seconds=${RUN_SECONDS:-50}
scripts/install-deps.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELIND_BUILD_BENCH=ON -DRAVELIND_BUILD_TESTS=OFF >&2
cmake --build "$build" --target make_corpus collect_bench sync_cycle_bench command_bench ravelind-sync >&2

# corpus NAME make_corpus-arguments...
corpus() {
  local name=$1
  shift
  local home="$root/$name"
  if [ -z "$(find "$home/.complete" -mtime -7 2>/dev/null)" ]; then
    rm -rf "$home"
    "$build"/bench/make_corpus --home "$home" "$@"
    touch "$home/.complete"
  fi
}

wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then wanted=(1gib 3.3gb); fi
for name in "${wanted[@]}"; do
  case "$name" in
    1gib) corpus 1gib --bytes 1GiB --files 2800 --seed 5 ;;
    3.3gb) corpus 3.3gb --bytes 3.3G --files 8700 --seed 7 ;;
    *) echo "unknown corpus $name (1gib or 3.3gb)" >&2; exit 2 ;;
  esac
  echo "== $name =="
  "$build"/bench/collect_bench --home "$root/$name" --runs "$runs" --cycles "$cycles"
  echo
  "$build"/bench/sync_cycle_bench --home "$root/$name" --cycles "$cycles"
  echo
  "$build"/bench/command_bench --program "$build"/ravelind-sync --home "$root/$name" --run-seconds "$run_seconds" |
    grep -v '^Synced\|^Saved'
  echo
done
