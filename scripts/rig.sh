#!/usr/bin/env bash
# Runs a command inside what the capture, audio and window tests need: an X
# display with an EWMH window manager (Xvfb, openbox), a PulseAudio daemon with
# a 48 kHz null sink and a 440 Hz sine source, and a D-Bus session bus. Each
# run gets its own display number, runtime folder and Application Support
# folder, so several can run side by side. Everything started here is stopped
# by process id when the command ends; the command's exit status is the
# script's.
#   bash scripts/rig.sh ctest --preset debug -L integration
set -euo pipefail

pids=()
runtime=$(mktemp -d)
chmod 700 "$runtime"
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Application Support may hold read-only folders (bundles of a test's own).
  rm -rf "$runtime" 2>/dev/null || { chmod -R u+rwx "$runtime"; rm -rf "$runtime"; } || true
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$runtime"
# Runs side by side as one user share its home folder: what a test, a smoke run or the
# application keeps in Application Support ($XDG_DATA_HOME, else ~/.local/share) when nothing
# redirects it stays in this rig, and goes with it. The settings folder stays the user's:
# ccache keeps its configuration there, and the application only its update requirement.
export XDG_DATA_HOME="$runtime/data"
mkdir -p "$XDG_DATA_HOME"

# Xvfb refuses a display whose lock exists; -displayfd lets it pick a free one. Without
# -noreset the server resets each time its last client leaves, as the xdpyinfo and xprop
# probes below do, and openbox connecting during a reset cannot open the display and exits.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
display=""
read -r -t 20 -u "$fd" display || true
exec {fd}>&-
if [ -z "$display" ]; then echo "rig: Xvfb did not start" >&2; exit 1; fi
export DISPLAY=":${display}"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
pids+=($!)
# The window manager owns _NET_SUPPORTING_WM_CHECK once it is up.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

dbus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | tr '\n' ' ')
read -r DBUS_SESSION_BUS_ADDRESS dbus_pid <<<"$dbus_info"
export DBUS_SESSION_BUS_ADDRESS
pids+=("$dbus_pid")

pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=game_out rate=48000" \
  --load="module-sine-source source_name=mic rate=48000 frequency=440" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 150); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink game_out
pactl set-default-source mic
# The DEV self-tests refuse to play the test game's tone into an output that is not silent.
# Muting the sink changes what it mixes, not what each application plays: the game-audio
# capture still hears the test game (the recording self-test's test checks it).
pactl set-sink-mute game_out 1

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
set +e
"$@"
status=$?
set -e
exit "$status"
