#!/usr/bin/env bash
# The README's run command, as a new user runs it, inside the rig (an X display with a window
# manager, PulseAudio, a session bus):
#   - the headless journey for each scenario code: exit 0 and a report line with "ok": true;
#   - the window against the built-in platform and against the local platform: a window is
#     mapped, and SIGTERM quits it with exit status 0.
#   bash scripts/rig.sh bash scripts/smoke-run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

for code in SESS10 QSTN42 0NB0RD; do
  out=$(mktemp)
  status=0
  bash scripts/run.sh --headless "$code" >"$out" || status=$?
  line=$(tail -n1 "$out")
  rm -f "$out"
  if [ "$status" -ne 0 ]; then
    echo "smoke-run: --headless $code exited with $status: $line" >&2
    exit 1
  fi
  if ! python3 -c 'import json, sys; sys.exit(0 if json.loads(sys.argv[1]).get("ok") is True else 1)' "$line"; then
    echo "smoke-run: --headless $code printed no passing report: $line" >&2
    exit 1
  fi
  echo "smoke-run: --headless $code passed"
done

bash scripts/smoke-window.sh -- bash scripts/run.sh
echo "smoke-run: the window against the built-in platform passed"
bash scripts/smoke-window.sh -- bash scripts/run.sh --local-platform
echo "smoke-run: the window against the local platform passed"
