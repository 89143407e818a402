#!/usr/bin/env bash
# Builds every libFuzzer target (the fuzz preset: clang, ASan + UBSan) and runs
# each for a fixed time from its seed corpus in tests/fuzz/corpus, all at
# once. Fails when any target reports a crash, a leak, a hang or a sanitizer
# finding, and prints the offending input (hex and base64) and its report.
# Before them the Info.plist reader goes once over large lists of the shapes
# that once made its parser slow, each within a time limit. Ends with each
# target's executions and coverage.
#
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
jobs="${FUZZ_BUILD_JOBS:-$(nproc)}"
out=build/fuzz/runs

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j"$jobs"

mapfile -t targets < <(cd tests/fuzz/corpus && ls)
rm -rf "$out"
mkdir -p "$out"

# First the reader of a game's Info.plist once over each of a set of lists
# as large as a game may bring (4 MiB), of the shapes that once made the
# parser's time grow faster than its input: one that takes over 10 s fails the
# run as a crash does. Mutated inputs stay small and fast, so the time limit
# of the runs below cannot find such a shape.
large="$out/info-plist-large"
mkdir -p "$large/lists"
python3 tests/fuzz/large_info_plists.py "$large/lists"
if build/fuzz/tests/fuzz/info-plist-fuzzer -timeout=10 -rss_limit_mb=2048 \
  "$large/lists"/* >"$large/log" 2>&1; then
  echo "fuzz: info-plist-fuzzer passed over $(ls "$large/lists" | wc -l) large lists, each within 10 s"
else
  echo "fuzz: info-plist-fuzzer FAILED over the large lists"
  awk '/ERROR: |runtime error: |ALARM: |Running: / {print}' "$large/log" | tail -n 40
  exit 1
fi
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$out/$target/found" "$out/$target/artifacts"
  # New inputs go to found/ (the first folder); the seeds in the tree stay
  # untouched. -timeout: one input taking 10 s is a hang.
  "build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/$target/artifacts/" \
    "$out/$target/found" "tests/fuzz/corpus/$target" >"$out/$target/log" 2>&1 &
  pids+=("$!")
done

failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    status=passed
  else
    status=FAILED
    failed=1
  fi
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$target/log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target/log")
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1, features \2/p' <<<"$done_line")
  echo "fuzz: $target $status (${execs:-?} executions of a ${seconds} s run, ${cov:-no coverage line})"
  if [ "$status" = FAILED ]; then
    # The report from its first line (sanitizer, assertion, timeout, leak),
    # else the end of the log.
    report=$(awk '/ERROR: |runtime error: |Assertion |ALARM: |WARNING: / {on = 1} on && n < 80 {print; n++}' \
      "$out/$target/log")
    if [ -n "$report" ]; then echo "$report"; else tail -n 40 "$out/$target/log"; fi
    for artifact in "$out/$target/artifacts"/*; do
      [ -f "$artifact" ] || continue
      echo "fuzz: $target input $(basename "$artifact") ($(stat -c %s "$artifact") bytes, first 1 KiB in hex):"
      od -A d -t x1 -N 1024 "$artifact"
      echo "base64: $(base64 -w 0 "$artifact")"
    done
  fi
done
exit "$failed"
