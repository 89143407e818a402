#!/usr/bin/env bash
# The DEV build's window on a real X display: starts the application (or a command that
# starts it, such as the run command), waits for a window of that process or one of its
# children to be mapped and titled with the bundle's display name, sends SIGTERM to the
# process it started and checks that it quits by itself with exit status 0. Needs an X display
# with a window manager:
#   bash scripts/rig.sh bash scripts/smoke-window.sh [BUILD_DIR]     the DEV build, no arguments
#                                                                   (default build/debug)
#   bash scripts/rig.sh bash scripts/smoke-window.sh -- COMMAND...   e.g. -- bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command=()
window_limit=60  # seconds for the window to appear (a sanitizer build starts slowly)
if [ "${1:-}" = -- ]; then
  shift
  command=("$@")
  # A command that builds first (the run command) may take minutes before the window.
  window_limit=900
else
  build=${1:-build/debug}
  app="$build/Tolvane Varirode DEV.app/Contents/MacOS/TolvaneVarirodeMac"
  [ -x "$app" ] || { echo "smoke-window: no application at $app (build it first)" >&2; exit 1; }
  command=("$app")
fi
quit_limit=20    # seconds from SIGTERM to the end of the process

fail() {
  echo "smoke-window: $*" >&2
  if [ -s "$work/err" ]; then
    echo "--- standard error of the application:" >&2
    tail -n 40 "$work/err" >&2
  fi
  exit 1
}

[ -n "${DISPLAY:-}" ] || { echo "smoke-window: no X display; run it through scripts/rig.sh" >&2; exit 1; }

# The process and its descendants, one pid a line.
family() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1" 2>/dev/null || true); do family "$p"; done
}

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    # shellcheck disable=SC2046
    kill -KILL $(family "$pid") 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Its own Application Support, settings and runtime folders: the run leaves nothing behind.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
# A real window on the display, whatever the rig chose for the widget tests.
export QT_QPA_PLATFORM=xcb
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan-qt.supp:print_suppressions=0"

"${command[@]}" >"$work/out" 2>"$work/err" </dev/null &
pid=$!

# Poll for a mapped window of that process or a child (its _NET_WM_PID), up to the limit.
deadline=$((SECONDS + window_limit))
window=
while [ -z "$window" ]; do
  kill -0 "$pid" 2>/dev/null || { wait "$pid" && status=0 || status=$?; fail "the application ended with $status before its window appeared"; }
  for p in $(family "$pid"); do
    window=$(xdotool search --onlyvisible --pid "$p" 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
  done
  [ -n "$window" ] && break
  [ "$SECONDS" -lt "$deadline" ] || fail "no window within ${window_limit} s"
  sleep 0.1
done
echo "smoke-window: window $window of process $pid is mapped"
# Its title is the bundle's display name, not the executable's file name.
title=$(xdotool getwindowname "$window" 2>/dev/null || true)
[ "$title" = "Tolvane Varirode DEV" ] || fail "the window's title is \"$title\", not \"Tolvane Varirode DEV\""
echo "smoke-window: the window's title is \"$title\""

kill -TERM "$pid"
deadline=$((SECONDS + quit_limit))
while kill -0 "$pid" 2>/dev/null; do
  # A zombie is gone for our purpose; wait below collects it.
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo Z)
  [ "$state" = Z ] && break
  [ "$SECONDS" -lt "$deadline" ] || fail "still running ${quit_limit} s after SIGTERM"
  sleep 0.1
done
set +e
wait "$pid"
status=$?
set -e
pid=
[ "$status" -eq 0 ] || fail "quit with exit status $status after SIGTERM"
echo "smoke-window: quit cleanly after SIGTERM"
