#!/usr/bin/env bash
# Sets up and runs what the application is so far: the DEV build walks one
# participant through the whole journey, headless, against the local platform
# on the loopback interface, and prints its one-line JSON report.
#   scripts/run.sh [CODE]    CODE: SESS10 (default), QSTN42 or 0NB0RD
set -euo pipefail
cd "$(dirname "$0")/.."
code=${1:-SESS10}

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -- -j"$(nproc)" >/dev/null
build=build/release

work=$(mktemp -d)
platform_pid=
cleanup() {
  [ -n "$platform_pid" ] && kill "$platform_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The local platform on a free loopback port (printed on its first line).
"$build/tools/local-platform/local-platform" 0 >"$work/port" 2>"$work/platform.log" </dev/null &
platform_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
base="http://127.0.0.1:$port"

# Publish the test game and load the scenario codes.
curl -fsS -H "Content-Type: application/zip" \
  --data-binary @"$build/TestGame/Tolvane Test Game.zip" "$base/_control/scenario/selftest" >/dev/null

# A short movie (video and two sound tracks) to send as the recording.
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=880:duration=2 \
  -map 0:v -map 1:a -map 2:a -c:v libx264 -pix_fmt yuv420p -c:a aac "$work/recording.mp4"

# The code goes in on standard input, so it never shows in the process list.
echo "$code" | "$build/Tolvane Varirode DEV.app/Contents/MacOS/TolvaneVarirodeMac" \
  --selftest-platform --base-url "$base" --code-stdin \
  --dev-test-mode --storage-port "$port" --upload-synthetic "$work/recording.mp4" \
  --notes --questionnaire --launch
