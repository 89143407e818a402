#!/usr/bin/env bash
# Shows that the layering checks catch what they are for: plants each probe
# (a file that breaks the layering one way) in a temporary folder laid out like
# the tree, gives it a compile database of its own built from a real module's
# compile command, and runs scripts/check-headers.sh or
# scripts/check-symbols.sh on it; the release-dependency mode of the header
# check reads the dependencies g++ writes for the probe with NDEBUG, and the
# configure-time source check runs in a small CMake project of its own. Fails
# when a check passes a probe, or fails it for another reason than the one
# planted; a clean probe must pass. Each hole found in the checks adds its
# probe here.
#
# Usage: scripts/check-probes.sh   (uses build/debug, configuring it when needed)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$root/build/debug
[[ -f $build/compile_commands.json ]] || (cd "$root" && cmake --preset debug >/dev/null)

probes=$(mktemp -d)
trap 'rm -rf "$probes"' EXIT

# The room of the core the probes stand in, and the way from it up to the
# top of the tree.
core=TolvaneCore/Json
up=../..
core_like='/TolvaneCore/Json/JSONValue\.cpp$'
models_like='/TolvaneVarirodeMac/Flow/FlowModel\.cpp$'
qt_like='/TolvaneVarirodeMac/App/MainWindow\.cpp$'

# file <path under the probe folder> <text>
file() { mkdir -p "$(dirname "$probes/$1")" && printf '%s\n' "$2" >"$probes/$1"; }

file $core/Clean.cpp '#include <string>
#include "TolvaneCore/Json/JSONValue.hpp"'
file $core/MacroInclude.cpp '#define PROBE_HEADER <pwd.h>
#include PROBE_HEADER'
file $core/AbsolutePath.cpp '#include "/usr/include/fcntl.h"'
file $core/Netdb.cpp '#include <netdb.h>'
file $core/Locale.cpp '#include <locale.h>'
file $core/CStdlib.cpp '#include <stdlib.h>'
file $core/AlreadyIncluded.cpp '#include <string>
#include <sys/types.h>'
file $core/Inline.inl '#include <unistd.h>'
file $core/ThroughInline.cpp '#include "Inline.inl"'
file $core/OtherSuffix.cxx '#include <signal.h>'
file TolvaneNewModule/Fresh.cpp '#include <dirent.h>'
file $core/LowerCaseQt.cpp '#include <qwidget.h>'
file HostKit/Files/ProbeWindowId.hpp '#pragma once
#include <xcb/xcb.h>
inline xcb_window_t probeWindow() { return 0; }'
file $core/ThirdPartyType.cpp '#include "HostKit/Files/ProbeWindowId.hpp"'
file $core/ModuleAbove.cpp '#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"'
file $core/PrivateHostKit.cpp '#include "HostKit/Private/Workspace/XcbConnection.hpp"'
file $core/PosixThroughCstdlib.cpp '#include <cstdio>
#include <cstdlib>
int probeShell() {
    std::FILE* pipe = ::popen("true", "r");
    ::setenv("PROBE", "1", 1);
    return std::system("true") + (pipe != nullptr) + (std::getenv("HOME") != nullptr);
}'

# Paths that climb out of their folder: the compiler looks beside the
# including file first, so no include root stops them.
file TolvaneVarirodeMac/Flow/ProbeFlow.hpp '#pragma once
inline int probeFlow() { return 1; }'
file $core/ClimbOut.cpp "#include \"$up/TolvaneVarirodeMac/Flow/ProbeFlow.hpp\""
file $core/ClimbThroughRoot.cpp "#include \"$core/$up/TolvaneVarirodeMac/Rehearsal/TestGameControl.hpp\""
file $core/ProbeBeside.hpp '#pragma once'
file $core/Beside.cpp '#include "ProbeBeside.hpp"'
# A room of the core that the probe's room does not use: the same include root
# shows it, only the graph's rooms refuse it.
file $core/RoomAbove.cpp '#include "TolvaneCore/Session/SendOutcome.hpp"'
# A helper's header, which brings its own libraries' headers along.
file tools/local-platform/ProbeServer.hpp '#pragma once
#include <sys/socket.h>'
file $core/HelperHeader.cpp "#define PROBE_TOOL \"$up/tools/local-platform/ProbeServer.hpp\"
#include PROBE_TOOL"
# The core and the desktop's areas of HostKit.
file $core/CaptureArea.cpp '#include "HostKit/Capture/DisplayAccess.hpp"'
file $core/X11Area.cpp '#include "HostKit/Workspace/WindowFocus.hpp"'
file $core/AudioArea.cpp '#include "HostKit/Audio/MicrophoneAccess.hpp"'
# The application's Qt-free library and its Qt library.
file TolvaneVarirodeMac/Flow/ProbeQtRoom.cpp '#include "TolvaneVarirodeMac/Rehearsal/TestGameControl.hpp"'
file TolvaneVarirodeMac/Screens/ProbeWidget.cpp '#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"'
# Public HostKit headers and the C library.
file HostKit/Files/ProbeOpenFlags.hpp '#pragma once
#include <fcntl.h>'
file HostKit/Files/ProbeFileMode.hpp '#pragma once
#include <sys/stat.h>'
file HostKit/Files/ProbeTypes.hpp '#pragma once
#include <string>
#include <sys/types.h>'
file $core/OpenFlags.cpp '#include "HostKit/Files/ProbeOpenFlags.hpp"'
file $core/FileMode.cpp '#include "HostKit/Files/ProbeFileMode.hpp"'
file $core/PosixTypes.cpp '#include "HostKit/Files/ProbeTypes.hpp"'
# Includes that only the release preset's g++ with NDEBUG takes.
file $core/ReleaseOnly.cpp "#ifdef NDEBUG
#define PROBE_RELEASE_HEADER \"$up/TolvaneVarirodeMac/Flow/ProbeFlow.hpp\"
#include PROBE_RELEASE_HEADER
#endif"
file $core/GccOnly.cpp '#ifndef __clang__
#define PROBE_GCC_HEADER <zlib.h>
#include PROBE_GCC_HEADER
#endif'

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
# field <key>: that field of the probe's compile database.
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0][sys.argv[2]])' "$probes/db.json" "$1"; }

failures=0
report() { printf '  %-36s %s\n' "$1" "$2"; }
# judge <name> <status> <output> <expected text, empty: must pass>
judge() {
  local name=$1 status=$2 out=$3 expected=$4
  if [[ -z $expected ]]; then
    if ((status == 0)); then report "$name" "passes, as it should"; else
      report "$name" "FAILED: a clean file was refused"; echo "$out" | sed 's/^/      /'; failures=$((failures + 1)); fi
  elif ((status != 0)) && grep -qE "$expected" <<<"$out"; then
    report "$name" "caught: $(grep -E "$expected" <<<"$out" | head -1 | sed "s|$probes/||g; s|^ *||" | cut -c1-120)"
  else
    report "$name" "FAILED: not caught as /$expected/"; echo "$out" | sed 's/^/      /'
    failures=$((failures + 1))
  fi
}

# headers <name> <probe file> <expected text, empty: must pass> <like> [extra flags]
headers() {
  local name=$1 probe=$2 expected=$3 like=$4 extra=${5:-} out status=0
  database "$probe" "$like" "$extra" >"$probes/db.json"
  out=$(bash "$root/scripts/check-headers.sh" -p "$probes/db.json" --extra-root "$probes" 2>&1) || status=$?
  judge "$name" "$status" "$out" "$expected"
}

# release <name> <probe file> <expected text, empty: must pass> <like>: the
# header check's dependency mode on what g++ opens for the probe with the
# module's flags and NDEBUG, as the release build's objects record it.
release() {
  local name=$1 probe=$2 expected=$3 like=$4 out status=0 compile directory
  database "$probe" "$like" >"$probes/db.json"
  compile=$(field command)
  directory=$(field directory)
  compile=$(sed -E "s| -o [^ ]+| -DNDEBUG -M -MF $probes/probe.d -o /dev/null|" <<<"$compile")
  (cd "$directory" && eval "$compile")
  python3 - "$probes/probe.d" "$directory" >"$probes/deps.txt" <<'PY'
import os, re, sys
text = open(sys.argv[1]).read().replace("\\\n", " ")
target, _, rest = text.partition(": ")
deps = [d.replace("\\ ", " ") for d in re.findall(r"(?:\\ |[^ \n])+", rest)]
print(f"{target.strip()}: #deps {len(deps)}, deps mtime 1 (VALID)")
for d in deps:
    print("    " + os.path.normpath(os.path.join(sys.argv[2], d)))
PY
  out=$(bash "$root/scripts/check-headers.sh" --deps "$probes/deps.txt" --extra-root "$probes" 2>&1) || status=$?
  judge "$name" "$status" "$out" "$expected"
}

# refused_by_compiler <name> <probe file> <like>: the build itself, with the
# module's own compile command, refuses the probe.
refused_by_compiler() {
  local name=$1 probe=$2 like=$3 out compile directory
  database "$probe" "$like" >"$probes/db.json"
  compile=$(field command)
  directory=$(field directory)
  compile=$(sed -E "s| -o [^ ]+| -fsyntax-only|" <<<"$compile")
  if out=$(cd "$directory" && eval "$compile" 2>&1); then
    report "$name" "FAILED: it compiles"
    failures=$((failures + 1))
  else
    report "$name" "refused: $(grep -m1 'error' <<<"$out" | sed "s|$probes/||g" | cut -c1-100)"
  fi
}

echo "check-headers on planted probes:"
headers "clean module file" $core/Clean.cpp "" "$core_like"
headers "include through a macro" $core/MacroInclude.cpp 'pwd\.h' "$core_like"
headers "absolute path" $core/AbsolutePath.cpp 'fcntl\.h' "$core_like"
headers "<netdb.h>" $core/Netdb.cpp 'netdb\.h' "$core_like"
headers "<locale.h>" $core/Locale.cpp 'locale\.h' "$core_like"
headers "<stdlib.h>" $core/CStdlib.cpp 'stdlib\.h' "$core_like"
headers "header already opened" $core/AlreadyIncluded.cpp 'sys/types\.h' "$core_like"
headers ".inl file" $core/ThroughInline.cpp 'Inline\.inl: includes .*unistd\.h' "$core_like"
headers ".cxx file" $core/OtherSuffix.cxx 'signal\.h' "$core_like"
headers "new module folder" TolvaneNewModule/Fresh.cpp 'TolvaneNewModule/Fresh\.cpp: includes .*dirent\.h' "$core_like"
headers "Qt header in a core module" $core/LowerCaseQt.cpp 'qwidget\.h: Qt outside' "$qt_like"
headers "third-party type via HostKit" $core/ThirdPartyType.cpp 'reaches .*xcb.* through HostKit/Files/ProbeWindowId' \
  "$core_like" "-I$probes"
headers "header of a module above" $core/ModuleAbove.cpp 'does not compile.*FlowModel\.hpp' "$core_like"
headers "HostKit's private header" $core/PrivateHostKit.cpp 'does not compile.*XcbConnection\.hpp' "$core_like"
headers "climbs out with \"../\"" $core/ClimbOut.cpp \
  'ClimbOut\.cpp: includes TolvaneVarirodeMac/Flow/ProbeFlow\.hpp: TolvaneCore does not use TolvaneVarirodeMacModels' "$core_like"
headers "climbs through an include root" $core/ClimbThroughRoot.cpp \
  'includes TolvaneVarirodeMac/Rehearsal/TestGameControl\.hpp: TolvaneCore does not use TolvaneVarirodeMacLib' "$core_like"
headers "\"..\" as written" $core/ClimbOut.cpp 'ClimbOut\.cpp: includes "\.\./.*climbs nowhere' "$core_like"
headers "quoted include beside the file" $core/Beside.cpp 'includes "ProbeBeside\.hpp": a quoted include starts with' "$core_like"
headers "room its room does not use" $core/RoomAbove.cpp \
  'RoomAbove\.cpp: includes "?TolvaneCore/Session/SendOutcome\.hpp"?: room Json of TolvaneCore does not use room Session' "$core_like"
headers "helper's header in a module" $core/HelperHeader.cpp \
  'HelperHeader\.cpp: includes tools/local-platform/ProbeServer\.hpp: a file of tools/' "$core_like"
headers "core uses HostKit/Capture" $core/CaptureArea.cpp 'TolvaneCore does not use HostKit/Capture' "$core_like"
headers "core uses HostKit/Workspace (X11)" $core/X11Area.cpp 'TolvaneCore does not use HostKit/Workspace' "$core_like"
headers "core uses HostKit/Audio" $core/AudioArea.cpp 'TolvaneCore does not use HostKit/Audio' "$core_like"
headers "Qt-free library uses a Qt room" TolvaneVarirodeMac/Flow/ProbeQtRoom.cpp \
  'ProbeQtRoom\.cpp: includes .*TestGameControl\.hpp.*TolvaneVarirodeMacModels does not use TolvaneVarirodeMacLib' "$models_like"
headers "Qt library uses a model" TolvaneVarirodeMac/Screens/ProbeWidget.cpp "" "$qt_like"
headers "public HostKit header, <fcntl.h>" $core/OpenFlags.cpp \
  'HostKit/Files/ProbeOpenFlags\.hpp: includes .*fcntl\.h.*: a public HostKit header passes on only' "$core_like" "-I$probes"
headers "public HostKit header, <sys/stat.h>" $core/FileMode.cpp \
  'HostKit/Files/ProbeFileMode\.hpp: includes .*sys/stat\.h.*: a public HostKit header passes on only' "$core_like" "-I$probes"
headers "public HostKit header, <sys/types.h>" $core/PosixTypes.cpp "" "$core_like" "-I$probes"

echo "check-headers on what g++ opens with NDEBUG (--deps, as --ninja-deps build/release):"
release "clean module file" $core/Clean.cpp "" "$core_like"
release "include only under NDEBUG" $core/ReleaseOnly.cpp \
  'opens TolvaneVarirodeMac/Flow/ProbeFlow\.hpp \(.*gcc.s dependencies\): TolvaneCore does not use TolvaneVarirodeMacModels' "$core_like"
release "include only under g++" $core/GccOnly.cpp 'opens /usr/include/zlib\.h .*only HostKit reaches' "$core_like"

echo "the compiler, with the module's own compile command:"
refused_by_compiler "module above" $core/ModuleAbove.cpp "$core_like"
refused_by_compiler "core uses HostKit/Capture" $core/CaptureArea.cpp "$core_like"
refused_by_compiler "Qt-free library uses a Qt room" TolvaneVarirodeMac/Flow/ProbeQtRoom.cpp "$models_like"

echo "configure on a module folder with a source the build leaves out:"
configure=$probes/configure
mkdir -p "$configure/TolvaneCore" "$configure/HostKit/Net" "$configure/TolvaneMacPlatform/Game"
cat >"$configure/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(IgnoredSourcesProbe NONE)
include($root/cmake/Modules.cmake)
add_custom_target(kept SOURCES TolvaneCore/Kept.cpp)
tolvane_graph_check_sources()
EOF
printf '%s\n' '#include <string>' >"$configure/TolvaneCore/Kept.cpp"
ignored=(TolvaneCore/Left.cc TolvaneCore/Left.cxx TolvaneCore/Left.C HostKit/Net/Left.c
  TolvaneMacPlatform/Game/Left.mm TolvaneNewModule/Left.cpp)
for source in "${ignored[@]}"; do
  mkdir -p "$(dirname "$configure/$source")"
  printf '%s\n' 'int probeLeftOut() { return 1; }' >"$configure/$source"
done
status=0
out=$(cmake -S "$configure" -B "$configure/build" 2>&1) || status=$?
for source in "${ignored[@]}"; do
  judge ".${source##*.} file" "$status" "$out" "^ +$source\$"
done
for source in "${ignored[@]}"; do rm "$configure/$source"; done
rm -rf "$configure/build"
status=0
out=$(cmake -S "$configure" -B "$configure/build" 2>&1) || status=$?
judge "every source compiled" "$status" "$out" ""

echo "check-symbols on a planted probe library:"
database $core/PosixThroughCstdlib.cpp "$core_like" >"$probes/db.json"
compile=$(field command)
directory=$(field directory)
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
echo "check-probes: ok (every probe caught, the clean ones passed)"
