#!/usr/bin/env bash
# Side by side on the same Claude Code logs: ccusage's daily report (the npm package's native
# binary, version 20.0.24, the last one known to ship linux-x64) and `ravelind-sync summary`, each
# as a whole process with a warm page cache, several runs each; prints the times, their ratio and
# whether the token totals agree.
#
#   scripts/bench-ccusage.sh            # the Claude Code part of the 3.3 GB corpus of scripts/bench.sh
#   RUNS=7 scripts/bench-ccusage.sh
#
# ccusage is installed with npm into $RAVELIND_CCUSAGE_DIR (default /tmp/ravelind-ccusage), never
# into the project, and only run as a black box. ravelind-sync is timed twice: starting without a
# usage history (a fresh data folder, so the run also writes the whole history), and with the history
# a previous run left, as for someone who runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RAVELIND_BENCH_BUILD:-build-bench}
root=${RAVELIND_BENCH_DIR:-/tmp/ravelind-bench}
tools=${RAVELIND_CCUSAGE_DIR:-/tmp/ravelind-ccusage}
runs=${RUNS:-5}
version=20.0.24

scripts/install-deps.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELIND_BUILD_BENCH=ON -DRAVELIND_BUILD_TESTS=OFF >&2
cmake --build "$build" --target make_corpus ravelind-sync >&2
home="$root/3.3gb"
if [ -z "$(find "$home/.complete" -mtime -7 2>/dev/null)" ]; then
  rm -rf "$home"
  "$build"/bench/make_corpus --home "$home" --bytes 3.3G --files 8700 --seed 7
  touch "$home/.complete"
fi
claude="$home/.claude"

ccusage=""
if command -v npm > /dev/null; then
  mkdir -p "$tools"
  if npm install --no-audit --no-fund --prefix "$tools" "ccusage@$version" >&2; then
    ccusage=$(find "$tools/node_modules/@ccusage" -path '*linux-x64/bin/ccusage' -type f 2>/dev/null | head -1)
    if [ -n "$ccusage" ]; then chmod +x "$ccusage"; fi
  fi
fi
if [ -z "$ccusage" ]; then
  echo "ccusage $version has no linux-x64 binary here (or npm failed): measuring ravelind-sync alone" >&2
fi

empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
mkdir -p "$empty/home"
find "$claude" -type f -name '*.jsonl' -exec cat {} + > /dev/null  # warm the page cache
logs=$(find "$claude" -type f -name '*.jsonl' | wc -l)
bytes=$(find "$claude" -type f -name '*.jsonl' -printf '%s\n' | awk '{s += $1} END {print s}')
echo "Claude Code logs: $logs files, $(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1e6}') MB ($claude)"

run_ccusage() {
  env HOME="$empty/home" CLAUDE_CONFIG_DIR="$claude" "$ccusage" claude daily --json --offline
}
# run_ravelind DATA-FOLDER ARGS...: an empty DATA-FOLDER means a fresh one, removed afterwards.
run_ravelind() {
  local data=$1
  shift
  local fresh=""
  if [ -z "$data" ]; then
    data=$(mktemp -d -p "$empty")
    fresh=yes
  fi
  env HOME="$empty/home" CLAUDE_CONFIG_DIR="$claude" CODEX_HOME="$empty/home/.codex" XDG_DATA_HOME="$data" \
    "$build"/ravelind-sync "$@"
  if [ -n "$fresh" ]; then rm -rf "$data"; fi
}
seconds() { date +%s.%N; }

kept="$empty/kept-data"
run_ravelind "$kept" summary > /dev/null  # leaves a history for the runs that find one
declare -a tc tr th
for ((i = 0; i < runs; i++)); do
  if [ -n "$ccusage" ]; then
    start=$(seconds); run_ccusage > /dev/null; tc+=("$(echo "$(seconds) - $start" | bc)")
  fi
  start=$(seconds); run_ravelind "" summary > /dev/null; tr+=("$(echo "$(seconds) - $start" | bc)")
  start=$(seconds); run_ravelind "$kept" summary > /dev/null; th+=("$(echo "$(seconds) - $start" | bc)")
done

stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "best %.2f s, median %.2f s, worst %.2f s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "ravelind-sync summary, new history:      $(stats "${tr[@]}") over $runs runs"
echo "ravelind-sync summary, history present:  $(stats "${th[@]}") over $runs runs"
if [ -n "$ccusage" ]; then
  echo "ccusage claude daily:                    $(stats "${tc[@]}") over $runs runs"
  ratio() { echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }
  echo "ccusage time / ravelind-sync time:  new history $(ratio "$(best "${tc[@]}")" "$(best "${tr[@]}")")x (best)," \
       "$(ratio "$(median "${tc[@]}")" "$(median "${tr[@]}")")x (median);" \
       "history present $(ratio "$(best "${tc[@]}")" "$(best "${th[@]}")")x (best)," \
       "$(ratio "$(median "${tc[@]}")" "$(median "${th[@]}")")x (median)"
  # The machine's speed drifts from one minute to the next; the three runs of a round follow each
  # other, so the ratio within each round compares the tools in the same spell.
  paired() {
    local -n own=$1
    for ((i = 0; i < runs; i++)); do echo "scale=4; ${tc[i]} / ${own[i]}" | bc; done |
      sort -n | awk '{v[NR] = $1} END {printf "%.2fx (lowest %.2fx)", v[int((NR + 1) / 2)], v[1]}'
  }
  echo "the same, round by round (median):  new history $(paired tr); history present $(paired th)"
fi

# Token totals. ravelind-sync's input tokens of a sample include the cache reads and writes; the
# report's input tokens do not, so its four columns are added up for the comparison.
run_ravelind "" collect "$empty/mirror.json" > /dev/null
python3 - "$empty/mirror.json" <<'PY'
import json, sys
usage = json.load(open(sys.argv[1])).get("usage", [])
claude = [u for u in usage if u.get("harness") == "claudeCode"]
tin = sum(u["tokensIn"] for u in claude)
tout = sum(u["tokensOut"] for u in claude)
read = sum(u.get("cacheRead", 0) for u in claude)
write = sum(u.get("cacheWrite", 0) for u in claude)
print(f"ravelind-sync: {len(claude)} samples, input {tin} (of which cache read {read}, cache write {write}), output {tout}")
json.dump({"in": tin, "out": tout, "read": read, "write": write}, open(sys.argv[1] + ".totals", "w"))
PY
if [ -n "$ccusage" ]; then
  run_ccusage > "$empty/ccusage.json"
  python3 - "$empty/ccusage.json" "$empty/mirror.json.totals" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))["totals"]
r = json.load(open(sys.argv[2]))
cin = t["inputTokens"] + t["cacheCreationTokens"] + t["cacheReadTokens"]
print(f"ccusage:       input {cin} (of which cache read {t['cacheReadTokens']}, cache write {t['cacheCreationTokens']}), output {t['outputTokens']}")
for name, a, b in (("input", r["in"], cin), ("cache read", r["read"], t["cacheReadTokens"]),
                   ("cache write", r["write"], t["cacheCreationTokens"]), ("output", r["out"], t["outputTokens"])):
    verdict = "agree" if a == b else f"differ by {a - b:+d} ({(a - b) / b * 100:+.3f} %)"
    print(f"  {name:<12} {verdict}")
PY
fi
