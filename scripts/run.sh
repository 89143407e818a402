#!/usr/bin/env bash
# Sets up and runs the application: installs what is missing, builds the release preset and
# starts the DEV build.
#   scripts/run.sh                     the window against the DEV build's built-in platform
#                                      (access codes QZR418: a session, QZR527: an onboarding)
#   scripts/run.sh --local-platform    the window against tools/local-platform on a free
#                                      loopback port, with the test game published and the
#                                      codes SESS10, QSTN42 and 0NB0RD loaded
#   scripts/run.sh --headless [CODE]   the whole journey without a window against the local
#                                      platform; one line of JSON, exit 0 (passed) or 1.
#                                      CODE: SESS10 (default), QSTN42 or 0NB0RD
# The window needs an X display (DISPLAY); closing it or SIGTERM quits.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=window
case "${1:-}" in
  "") ;;
  --local-platform) mode=local ;;
  --headless) mode=headless ;;
  *) echo "usage: scripts/run.sh [--local-platform | --headless [CODE]]" >&2; exit 2 ;;
esac
code=${2:-SESS10}

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -- -j"$(nproc)" >/dev/null
build=build/release
app="$build/Tolvane Varirode DEV.app/Contents/MacOS/TolvaneVarirodeMac"

if [ "$mode" != headless ] && [ -z "${DISPLAY:-}" ]; then
  echo "run: no X display (DISPLAY is unset); 'scripts/run.sh --headless' needs none" >&2
  exit 1
fi
if [ "$mode" = window ]; then
  exec "$app"
fi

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

if [ "$mode" = local ]; then
  echo "run: local platform at $base; access codes SESS10, QSTN42, 0NB0RD" >&2
  status=0
  "$app" "--local-platform=$port" --dev-test-mode --storage-port "$port" || status=$?
  exit "$status"
fi

# A short movie (video and two sound tracks) to send as the recording.
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=880:duration=2 \
  -map 0:v -map 1:a -map 2:a -c:v libx264 -pix_fmt yuv420p -c:a aac "$work/recording.mp4"

# The code goes in on standard input, so it never shows in the process list.
echo "$code" | "$app" \
  --selftest-platform --base-url "$base" --code-stdin \
  --dev-test-mode --storage-port "$port" --upload-synthetic "$work/recording.mp4" \
  --notes --questionnaire --launch
