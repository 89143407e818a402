#!/usr/bin/env bash
# Runs every side-by-side benchmark from a fresh checkout: installs what is
# missing (scripts/deps.sh, which also brings the peers), builds the release
# preset's benchmarks, runs them one after the other and prints one table
# (measurement, ours, peer, ratio, which way is better, runs, min / median /
# max of the ratio), also written as JSON to build/release/bench/results.json.
# The load of the machine is sampled every 5 s while the benchmarks run and
# printed beside the table. About 16 minutes and 2 GB of $TMPDIR.
#
#   bash bench/run.sh
#
# Measures only: it exits 0 whatever the figures, and 1 only when a
# benchmark could not run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/deps.sh
build="$root/build/release"
if [[ ! -f "$build/build.ninja" ]]; then
    cmake --preset release >/dev/null
fi
jobs="${TOLVANE_BUILD_JOBS:-$(nproc)}"
benches=(Sha256Speed Upload ZipExtract MovieWriter)
# Run inside the test rig (scripts/rig.sh: its own X display, window manager
# and sound server), which they need.
rig_benches=(WindowRecording)
targets=(local-platform)
for b in "${benches[@]}" "${rig_benches[@]}"; do targets+=("bench_$b"); done
cmake --build --preset release --target "${targets[@]}" -- -j"$jobs" >/dev/null

results="$build/bench"
rows="$results/rows.jsonl"
load="$results/load.txt"
: >"$rows"
: >"$load"
(while true; do cat /proc/loadavg >>"$load"; sleep 5; done) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT

failed=0
for b in "${benches[@]}"; do
    echo "running bench_$b ..." >&2
    if ! "$results/bench_$b" >>"$rows"; then
        echo "bench_$b failed" >&2
        failed=1
    fi
done
for b in "${rig_benches[@]}"; do
    echo "running bench_$b in the rig ..." >&2
    if ! bash "$root/scripts/rig.sh" "$results/bench_$b" >>"$rows"; then
        echo "bench_$b failed" >&2
        failed=1
    fi
done
kill "$sampler" 2>/dev/null || true
trap - EXIT

python3 "$root/bench/report.py" "$rows" "$load" "$results/results.json"
exit "$failed"
