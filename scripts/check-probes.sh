#!/usr/bin/env bash
# Shows that the layering checks catch what they are for: plants each probe
# (a file that breaks the layering one way) in a temporary folder laid out like
# the tree, gives it a compile database of its own built from a real module's
# compile command, and runs scripts/check-headers.sh or
# scripts/check-symbols.sh on it. Fails when a check passes a probe, or fails
# it for another reason than the one planted; a clean probe must pass.
#
# Usage: scripts/check-probes.sh   (uses build/debug, configuring it when needed)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$root/build/debug
[[ -f $build/compile_commands.json ]] || (cd "$root" && cmake --preset debug >/dev/null)

probes=$(mktemp -d)
trap 'rm -rf "$probes"' EXIT
mkdir -p "$probes/TolvaneCore" "$probes/TolvaneNewModule" "$probes/HostKit/Probe"

# file <path under the probe folder> <text>
file() { mkdir -p "$(dirname "$probes/$1")" && printf '%s\n' "$2" >"$probes/$1"; }

file TolvaneCore/Clean.cpp '#include <string>
#include "TolvaneCore/Json/JSONValue.hpp"'
file TolvaneCore/MacroInclude.cpp '#define PROBE_HEADER <pwd.h>
#include PROBE_HEADER'
file TolvaneCore/AbsolutePath.cpp '#include "/usr/include/fcntl.h"'
file TolvaneCore/Netdb.cpp '#include <netdb.h>'
file TolvaneCore/Locale.cpp '#include <locale.h>'
file TolvaneCore/CStdlib.cpp '#include <stdlib.h>'
file TolvaneCore/AlreadyIncluded.cpp '#include <string>
#include <sys/types.h>'
file TolvaneCore/Inline.inl '#include <unistd.h>'
file TolvaneCore/ThroughInline.cpp '#include "Inline.inl"'
file TolvaneCore/OtherSuffix.cxx '#include <signal.h>'
file TolvaneNewModule/Fresh.cpp '#include <dirent.h>'
file TolvaneCore/LowerCaseQt.cpp '#include <qwidget.h>'
file HostKit/Probe/WindowId.hpp '#pragma once
#include <xcb/xcb.h>
inline xcb_window_t probeWindow() { return 0; }'
file TolvaneCore/ThirdPartyType.cpp '#include "HostKit/Probe/WindowId.hpp"'
file TolvaneCore/ModuleAbove.cpp '#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"'
file TolvaneCore/PrivateHostKit.cpp '#include "HostKit/Private/Workspace/XcbConnection.hpp"'
file TolvaneCore/PosixThroughCstdlib.cpp '#include <cstdio>
#include <cstdlib>
int probeShell() {
    std::FILE* pipe = ::popen("true", "r");
    ::setenv("PROBE", "1", 1);
    return std::system("true") + (pipe != nullptr) + (std::getenv("HOME") != nullptr);
}'

# database <probe file> <like> [extra flags]: a compile database of the probe,
# compiled as the first translation unit whose path matches <like> is.
database() {
  python3 - "$build/compile_commands.json" "$probes/$1" "$2" "${3:-}" <<'PY'
import json, re, shlex, sys
entries, probe, like, extra = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
entry = next(e for e in entries if re.search(like, e["file"]))
args = shlex.split(entry["command"])
args = [probe if a == entry["file"] else a for a in args]
if extra:
    args[1:1] = shlex.split(extra)
print(json.dumps([{"directory": entry["directory"], "file": probe, "command": shlex.join(args)}]))
PY
}

failures=0
report() { printf '  %-34s %s\n' "$1" "$2"; }

# headers <name> <probe file> <expected text, empty: must pass> <like> [extra flags]
headers() {
  local name=$1 probe=$2 expected=$3 like=$4 extra=${5:-} out status=0
  database "$probe" "$like" "$extra" >"$probes/db.json"
  out=$(bash "$root/scripts/check-headers.sh" -p "$probes/db.json" --extra-root "$probes" 2>&1) || status=$?
  if [[ -z $expected ]]; then
    if ((status == 0)); then report "$name" "passes, as it should"; else
      report "$name" "FAILED: a clean file was refused"; echo "$out" | sed 's/^/      /'; failures=$((failures + 1)); fi
  elif ((status != 0)) && grep -qE "$expected" <<<"$out"; then
    report "$name" "caught: $(grep -E "$expected" <<<"$out" | head -1 | sed "s|$probes/||g" | cut -c1-110)"
  else
    report "$name" "FAILED: not caught as /$expected/"; echo "$out" | sed 's/^/      /'
    failures=$((failures + 1))
  fi
}

core='/TolvaneCore/Json/JSONValue\.cpp$'
qt='/TolvaneVarirodeMac/App/MainWindow\.cpp$'
echo "check-headers on planted probes:"
headers "clean module file" TolvaneCore/Clean.cpp "" "$core"
headers "include through a macro" TolvaneCore/MacroInclude.cpp 'pwd\.h' "$core"
headers "absolute path" TolvaneCore/AbsolutePath.cpp 'fcntl\.h' "$core"
headers "<netdb.h>" TolvaneCore/Netdb.cpp 'netdb\.h' "$core"
headers "<locale.h>" TolvaneCore/Locale.cpp 'locale\.h' "$core"
headers "<stdlib.h>" TolvaneCore/CStdlib.cpp 'stdlib\.h' "$core"
headers "header already opened" TolvaneCore/AlreadyIncluded.cpp 'sys/types\.h' "$core"
headers ".inl file" TolvaneCore/ThroughInline.cpp 'Inline\.inl: includes .*unistd\.h' "$core"
headers ".cxx file" TolvaneCore/OtherSuffix.cxx 'signal\.h' "$core"
headers "new module folder" TolvaneNewModule/Fresh.cpp 'TolvaneNewModule/Fresh\.cpp: includes .*dirent\.h' "$core"
headers "Qt header in a core module" TolvaneCore/LowerCaseQt.cpp 'qwidget\.h: Qt outside' "$qt"
headers "third-party type via HostKit" TolvaneCore/ThirdPartyType.cpp 'reaches .*xcb.* through HostKit/Probe' "$core" "-I$probes"
headers "header of a module above" TolvaneCore/ModuleAbove.cpp 'does not compile.*FlowModel\.hpp' "$core"
headers "HostKit's private header" TolvaneCore/PrivateHostKit.cpp 'does not compile.*XcbConnection\.hpp' "$core"

# The build itself, with the module's own compile command, refuses it too.
database TolvaneCore/ModuleAbove.cpp "$core" >"$probes/db.json"
compile=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["command"])' "$probes/db.json")
directory=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["directory"])' "$probes/db.json")
compile=$(sed -E "s| -o [^ ]+| -fsyntax-only|" <<<"$compile")
if out=$(cd "$directory" && eval "$compile" 2>&1); then
  report "module above, in the build" "FAILED: TolvaneCore compiles a header of the application"
  failures=$((failures + 1))
else
  report "module above, in the build" "refused: $(grep -m1 'error' <<<"$out" | sed "s|$probes/||g" | cut -c1-100)"
fi

echo "check-symbols on a planted probe library:"
database TolvaneCore/PosixThroughCstdlib.cpp "$core" >"$probes/db.json"
compile=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["command"])' "$probes/db.json")
directory=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["directory"])' "$probes/db.json")
compile=$(sed -E "s| -o [^ ]+| -o $probes/Posix.o|" <<<"$compile")
(cd "$directory" && eval "$compile")
ar qc "$probes/libTolvaneProbe.a" "$probes/Posix.o"
status=0
out=$(bash "$root/scripts/check-symbols.sh" "$probes/libTolvaneProbe.a" 2>&1) || status=$?
for call in ::popen:cstdio ::setenv:cstdlib std::system:cstdlib std::getenv:cstdlib; do
  header=${call##*:}
  call=${call%:*}
  symbol=${call#*::}
  if ((status != 0)) && grep -q "needs $symbol\b" <<<"$out"; then
    report "$call after <$header>" "caught: $(grep "needs $symbol\b" <<<"$out" | cut -c1-90)"
  else
    report "$call after <$header>" "FAILED: not caught"; echo "$out" | sed 's/^/      /'
    failures=$((failures + 1))
  fi
done

if ((failures > 0)); then
  echo "check-probes: $failures probe(s) not caught" >&2
  exit 1
fi
echo "check-probes: ok (every probe caught, the clean one passed)"
