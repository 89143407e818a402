#!/usr/bin/env bash
# HostKit is the only door to the operating system and to the libraries it
# wraps. Fails, naming each file:line, when a module above HostKit includes a
# system or third-party header of that kind, or when anything but the
# application and the test game includes Qt. tools/, tests/ and bench/ may
# include what they need and are not looked at.
#
# Usage: scripts/check-includes.sh [checkout]   (default: this checkout)
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

modules=(TolvaneCore TolvaneMacCore TolvaneMacCapture TolvaneMacPlatform TolvaneVarirodeMac)
# HostKit links no Qt either; the application and the test game alone may.
qtForbidden=(HostKit "${modules[@]/TolvaneVarirodeMac/}")

# POSIX and Linux interfaces, then the libraries HostKit wraps.
osHeaders='unistd\.h|fcntl\.h|dirent\.h|spawn\.h|sys/[^>"]+|signal\.h|csignal|poll\.h|pthread\.h|dlfcn\.h|linux/[^>"]+'
osHeaders+='|zlib\.h|curl/[^>"]+|openssl/[^>"]+|libav[^>"]*|libsw[^>"]*|xcb/[^>"]+|pulse/[^>"]+|X11/[^>"]+'
osHeaders+='|unicode/[^>"]+|nlohmann/[^>"]+|plist/[^>"]+|systemd/[^>"]+|dbus/[^>"]+'
qtHeaders='Qt[A-Za-z]*/[^>"]+|Q[A-Z][A-Za-z]*'

# No file is exempt; an exception would be listed here with its reason.
allowed=()

offences=0

# Prints every include of `pattern` under the given folders, except allowed files.
scan() {
  local pattern=$1 reason=$2
  shift 2
  local folders=()
  for folder in "$@"; do [[ -n $folder && -d $folder ]] && folders+=("$folder"); done
  ((${#folders[@]})) || return 0
  local hit file
  while IFS= read -r hit; do
    file=${hit%%:*}
    if [[ $reason == os ]] && printf '%s\n' "${allowed[@]}" | grep -qxF "$file"; then
      continue
    fi
    echo "$hit  <- $([[ $reason == os ]] && echo 'OS or third-party header outside HostKit' || echo 'Qt outside the application and the test game')"
    offences=$((offences + 1))
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' \
             "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($pattern)[>\"]" "${folders[@]}" | sort)
}

scan "$osHeaders" os "${modules[@]}"
scan "$qtHeaders" qt "${qtForbidden[@]}"

if ((offences > 0)); then
  echo "check-includes: $offences include(s) must go through HostKit" >&2
  exit 1
fi
echo "check-includes: ok"
