#!/usr/bin/env bash
# Sets our SHA-256 throughput over an 8 MiB buffer beside `openssl speed` with the same buffer
# size on this machine, and prints the ratio. Both go through OpenSSL's EVP layer, so a ratio
# well below 1.0 means overhead of ours (copies, per-call fetches), not a slower algorithm.
#
#   bench/sha256-vs-openssl.sh [build-folder]
#
# The build folder defaults to build/bench, configured as an optimised build without
# sanitizers (sanitized numbers say nothing about speed). Measures only; never fails on a
# number.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DTOLVANE_SANITIZE=OFF -DTOLVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_Sha256 >/dev/null

ours_json="$("$build/bench/bench_Sha256" --benchmark_filter='BM_SHA256_OneShot8MiB' \
                 --benchmark_min_time=2 --benchmark_format=json 2>/dev/null)"
ours="$(printf '%s\n' "$ours_json" | sed -n 's/.*"bytes_per_second": *\([0-9.eE+]*\).*/\1/p' | head -n1)"

# openssl prints its result in thousands of bytes per second, e.g. "sha256  1934567.42k".
theirs_k="$(openssl speed -evp sha256 -bytes 8388608 -seconds 3 2>/dev/null \
                | awk '/^sha256|^SHA256/ { v = $NF } END { sub(/k$/, "", v); print v }')"

if [[ -z "$ours" || -z "$theirs_k" ]]; then
    echo "could not read a result (ours: '${ours}', openssl: '${theirs_k}')" >&2
    exit 1
fi

awk -v ours="$ours" -v theirs_k="$theirs_k" 'BEGIN {
    theirs = theirs_k * 1000
    printf "ours     %.3f GB/s\n", ours / 1e9
    printf "openssl  %.3f GB/s\n", theirs / 1e9
    printf "ratio    %.3f (ours / openssl)\n", ours / theirs
}'
