#!/usr/bin/env bash
# Sets up and runs the application: installs what is missing, builds what it runs (the two
# application bundles, the test game and its archive, the local platform) with the release
# preset, and starts the DEV build.
#   scripts/run.sh                     the window against the DEV build's built-in platform
#                                      (access codes QZR418: a session, QZR527: an onboarding)
#   scripts/run.sh --local-platform    the window against tools/local-platform on a free
#                                      loopback port, with the test game published and the
#                                      codes SESS10, QSTN42 and 0NB0RD loaded
#   scripts/run.sh --headless [CODE]   the whole journey without a window against the local
#                                      platform; one line of JSON, exit 0 (passed) or 1.
#                                      CODE: SESS10 (default), QSTN42 or 0NB0RD
# The window needs an X display (DISPLAY); closing it or SIGTERM quits.
# Progress goes to standard error, so standard output carries only what the application prints.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run: $*" >&2; }
die() { say "$*"; exit 1; }

mode=window
case "${1:-}" in
  "") ;;
  --local-platform) mode=local ;;
  --headless) mode=headless ;;
  *) echo "usage: scripts/run.sh [--local-platform | --headless [CODE]]" >&2; exit 2 ;;
esac
code=${2:-SESS10}

if [ "$mode" != headless ] && [ -z "${DISPLAY:-}" ]; then
  die "no X display (DISPLAY is unset); 'scripts/run.sh --headless' needs none"
fi

say "checking the Debian packages"
scripts/deps.sh || die "installing the Debian packages failed (see above)"

build=build/release
say "configuring the release build in $build"
log=$(mktemp)
if ! cmake --preset release >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  die "configuring the build failed (its output is above)"
fi
rm -f "$log"

# Only what runs here: a test or benchmark that does not compile never keeps the application
# from starting. Ninja's own progress lines show how far it is.
targets=(TolvaneVarirode TolvaneVarirodeDev TolvaneTestGame testgame-zip local-platform)
say "building ${targets[*]} (a first build takes 5 to 10 minutes)"
if ! cmake --build --preset release --target "${targets[@]}" -- -j"$(nproc)" >&2; then
  die "the build failed (the compiler's output is above)"
fi
app="$build/Tolvane Varirode DEV.app/Contents/MacOS/TolvaneVarirodeMac"
[ -x "$app" ] || die "the build left no application at $app"

if [ "$mode" = window ]; then
  say "starting the DEV window against its built-in platform (codes QZR418, QZR527)"
  exec "$app"
fi

work=$(mktemp -d)
platform_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$platform_pid" ] && kill "$platform_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The local platform on a free loopback port (printed on its first line).
"$build/tools/local-platform/local-platform" 0 >"$work/port" 2>"$work/platform.log" </dev/null &
platform_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$platform_pid" 2>/dev/null || { cat "$work/platform.log" >&2; die "the local platform did not start"; }
  sleep 0.1
done
port=$(head -n1 "$work/port")
[ -n "$port" ] || die "the local platform printed no port within 10 s"
base="http://127.0.0.1:$port"

# Publish the test game and load the scenario codes.
curl -fsS -H "Content-Type: application/zip" \
  --data-binary @"$build/TestGame/Tolvane Test Game.zip" "$base/_control/scenario/selftest" >/dev/null ||
  die "the local platform refused the test game or the scenario codes"

if [ "$mode" = local ]; then
  say "local platform at $base; access codes SESS10, QSTN42, 0NB0RD"
  "$app" "--local-platform=$port" --dev-test-mode --storage-port "$port" &
  app_pid=$!
  # SIGTERM or SIGINT to this script reaches the application, which quits as its window would.
  trap 'kill -TERM "$app_pid" 2>/dev/null || true' TERM INT
  status=0
  while :; do
    wait "$app_pid" && status=0 || status=$?
    kill -0 "$app_pid" 2>/dev/null || break
  done
  app_pid=
  [ "$status" -eq 0 ] || say "the application ended with exit status $status"
  exit "$status"
fi

# A short movie (video and two sound tracks) to send as the recording.
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=880:duration=2 \
  -map 0:v -map 1:a -map 2:a -c:v libx264 -pix_fmt yuv420p -c:a aac "$work/recording.mp4" ||
  die "ffmpeg could not make the recording to send"

# The code goes in on standard input, so it never shows in the process list.
say "the headless journey with $code against $base"
status=0
echo "$code" | "$app" \
  --selftest-platform --base-url "$base" --code-stdin \
  --dev-test-mode --storage-port "$port" --upload-synthetic "$work/recording.mp4" \
  --notes --questionnaire --launch || status=$?
[ "$status" -eq 0 ] || say "the headless journey failed (exit status $status; its report is the line above)"
exit "$status"
