#!/bin/sh
# Runs libFuzzer targets one after another, each for SECONDS, on a scratch copy of its seeds,
# with no network (a private network namespace when the kernel allows one).
# usage: fuzz/run.sh SECONDS [target ...]   (default: every built target)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${KB_FUZZ_BUILD:-$here/../build/fuzz/fuzz}
seconds=${1:?usage: fuzz/run.sh SECONDS [target ...]}
shift
targets=${*:-"json moo sood desktop native config state retry_after companion_lines companion_json companion_simulation companion_bridge companion_mpris companion_mirror companion_cover companion_artwork companion_supervisor"}
work=${KB_FUZZ_WORK:-/tmp/kb-fuzz}
mkdir -p "$work"
isolate=""
if unshare -rn true 2>/dev/null; then isolate="unshare -rn"; fi

for t in $targets; do
  bin=$build/${t}_fuzz
  [ -x "$bin" ] || { echo "$t: not built, skipped"; continue; }
  corpus=$work/$t-corpus
  artifacts=$work/$t-artifacts-$(date +%Y%m%d-%H%M%S)
  mkdir -p "$corpus" "$artifacts"
  cp -n "$here/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  log=$work/$t.log
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $isolate "$bin" -max_total_time="$seconds" -timeout="${KB_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  # Crashes, leaks, time-outs and running out of memory are findings; inputs merely slower than 10 s are listed.
  found=$(ls "$artifacts" | grep -vc '^slow-unit-' || true)
  slow=$(ls "$artifacts" | grep -c '^slow-unit-' || true)
  echo "$t: ${runs:-?} executions in ${seconds}s, $found findings, $slow slow inputs in $artifacts (log $log)"
done
