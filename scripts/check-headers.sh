#!/usr/bin/env bash
# The layering, as the compiler really sees it. The module graph
# (cmake/ModuleGraph.json, the file CMake makes the libraries and their links
# from) says which module may use which, HostKit area by area, and which room
# of a module may use which; HostKit is the only door to the operating system
# and to the libraries it wraps. This check asks the compiler which files every
# translation unit of the build really opens, so no spelling hides one: an
# include through a macro, an absolute path, one that climbs out of its folder
# ("../X/Y.hpp", or "TolvaneCore/Json/../../X/Y.hpp" through an include
# root's link, which the compiler finds beside the including file whatever
# the include roots say), a lower-case Qt header, a .inl file, a module folder
# added tomorrow. Each of our files is owned by a module and a room of the graph
# (tools/, tests/, bench/ and TestGame/ are helpers). Fails, naming the file
# that includes and the header, when
#   - a file includes one of our headers whose owner its own may not use: a
#     module that its module does not link (directly or through what it
#     links), a room of its own module that its room does not use, a helper's
#     file from a module, a HostKit area's private header (HostKit/Private/)
#     from outside HostKit, or a file of a folder the graph does not know;
#   - a file outside HostKit/ and the helpers includes anything but our own
#     headers and the C++ standard library's (C headers such as <stdlib.h>
#     included, and <csignal>, <csetjmp>), or Qt outside the modules that link
#     it;
#   - a public HostKit header (not under HostKit/Private/) includes anything
#     but C++ standard headers, public HostKit headers and <sys/types.h>, so
#     no C-library header rides along with it into the modules;
#   - a translation unit outside HostKit reaches a header of any other library
#     (xcb, curl, OpenSSL, FFmpeg, PulseAudio, libplist, ICU, nlohmann, zlib,
#     Qt...) through a HostKit header;
#   - a translation unit does not compile: a header of a module above or
#     beside is not on its include root;
#   - a file of a module, as written (every #include line, whatever #if is
#     around it, so an include only under NDEBUG or only under g++ counts
#     too), has a quoted include that does not start with a module's folder
#     or has a "." or ".." part, or one whose owner its own may not use, or
#     an angle include of a header it may not include.
# That last scan reads every file of the module folders and every file of a
# module a translation unit opens.
#
# Usage: scripts/check-headers.sh [-p compile_commands.json] [--extra-root DIR]
#        scripts/check-headers.sh --ninja-deps BUILD_DIR [--extra-root DIR]
#        scripts/check-headers.sh --deps FILE [--extra-root DIR]
#   Without -p it uses build/debug's compile database, configuring it first
#   when needed, and preprocesses each translation unit again with clang
#   (CHECK_CXX, default clang++, which lists skipped includes; JOBS compilers
#   side by side, default the processor count) with the preset's flags.
#   --ninja-deps reads instead the dependencies gcc wrote for every object of
#   a build that has run (`ninja -t deps`: build/release's have NDEBUG and
#   g++'s own branches) and applies the same owner rules to every file each
#   translation unit opened; a C-library header that a module file includes
#   itself there is caught by the scan of what it wrote. --deps FILE reads a
#   file in the same format (scripts/check-probes.sh makes one).
#   --extra-root names one more folder laid out like the tree (TolvaneCore/,
#   HostKit/...), whose files count as the tree's own (scripts/check-probes.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

database=""
deps_build=""
deps_file=""
extra_roots=()
usage() {
  echo "usage: $0 [-p compile_commands.json | --ninja-deps BUILD_DIR | --deps FILE] [--extra-root DIR]" >&2
  exit 2
}
while (($#)); do
  case $1 in
    -p) database=$2; shift 2 ;;
    --ninja-deps) deps_build=$(cd "$2" && pwd -P); shift 2 ;;
    --deps) deps_file=$2; shift 2 ;;
    --extra-root) extra_roots+=("$(cd "$2" && pwd -P)"); shift 2 ;;
    *) usage ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -n $deps_build ]]; then
  [[ -f $deps_build/build.ninja ]] || { echo "check-headers: no build in $deps_build" >&2; exit 2; }
  ninja -C "$deps_build" -t deps >"$work/deps"
  # The deps log keeps objects of sources that have gone; only the build's
  # own objects count.
  ninja -C "$deps_build" -t targets all | cut -d: -f1 >"$work/outputs"
  mode=(deps "$work/deps" "$deps_build" "$work/outputs" "in $(realpath --relative-base="$root" "$deps_build")")
elif [[ -n $deps_file ]]; then
  [[ -f $deps_file ]] || { echo "check-headers: no $deps_file" >&2; exit 2; }
  mode=(deps "$deps_file" "$(dirname "$(realpath "$deps_file")")" "" "in $(basename "$deps_file")")
else
  if [[ -z $database ]]; then
    database=$root/build/debug/compile_commands.json
    if [[ ! -f $database ]]; then
      (cd "$root" && cmake --preset debug >/dev/null)
    fi
  fi
  [[ -f $database ]] || { echo "check-headers: no $database" >&2; exit 2; }
  mode=(clang "$database" "$(dirname "$(realpath "$database")")" "" "")
fi

# Packages that own the C library's and the kernel's headers: what the C++
# standard library itself opens, and nothing a HostKit header may pass on
# beyond that.
runtime_packages=()
if command -v dpkg-query >/dev/null; then
  for header in /usr/include/stdio.h /usr/include/linux/errno.h; do
    owner=$(dpkg-query -S "$header" 2>/dev/null | head -1 | cut -d: -f1) || true
    [[ -n $owner ]] && runtime_packages+=("$owner")
  done
fi
runtime_list=$work/runtime
: >"$runtime_list"
if ((${#runtime_packages[@]})); then
  dpkg-query -L "${runtime_packages[@]}" 2>/dev/null | grep '^/usr/include/' >"$runtime_list" || true
fi

python3 - "$root" "$runtime_list" "${JOBS:-$(nproc)}" "${CHECK_CXX:-clang++}" "${mode[@]}" \
  "${extra_roots[@]}" <<'PY'
import fnmatch, json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

root, runtime_list, jobs, cxx, mode, source, build, outputs, label = sys.argv[1:10]
roots = [os.path.realpath(root)] + [os.path.realpath(r) for r in sys.argv[10:]]
build = os.path.realpath(build)
runtime = {os.path.realpath(line.strip()) for line in open(runtime_list) if line.strip()}
GRAPH_FILE = "cmake/ModuleGraph.json"

# The C++ standard library's headers (C++20 and what libstdc++ 12 adds), less
# <csignal> and <csetjmp>: signal handlers and long jumps are HostKit's.
STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
condition_variable coroutine deque exception execution expected filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue
random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
spanstream sstream stack stacktrace stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map
unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath cstdarg cstddef cstdint
cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())
LIBSTDCXX = re.compile(r"/c\+\+/[0-9]+(/|$)")
# What the textual scan reads: C, C++ and Objective-C sources and headers.
CODE = re.compile(r"\.(c|C|cc|cp|cpp|CPP|cxx|c\+\+|cppm|ixx|m|mm|M|h|hh|hpp|hxx|h\+\+|inl|ipp|tpp|tcc)$")
QT_SPELLING = re.compile(r"^(Q[A-Za-z0-9]*|Qt[A-Za-z0-9]*/.*|q[a-z0-9_]*\.h)$")


class Owner:
    """Who owns a file of the tree: a module of the graph and its room, a helper
    folder (tools/, tests/...), or nobody the graph knows (module None)."""

    def __init__(self, module, room=None, helper=False, public_header=False, top=None):
        self.module, self.room, self.helper = module, room, helper
        self.public_header, self.top = public_header, top

    def hostkit(self):
        return self.module is not None and self.module.startswith("HostKit/")

    def __str__(self):
        if self.helper:
            return f"{self.module}/"
        if self.module is None:
            return f"{self.top}/ (in no module of {GRAPH_FILE})"
        if self.room in (".", None):
            return self.module
        return f"{self.module} ({'HostKit/Private' if self.room == 'Private' else 'room ' + self.room})"


class Graph:
    def __init__(self, path):
        data = json.load(open(path))
        self.helpers = list(data["helpers"])
        self.public_c = set(data.get("hostkitPublicCHeaders", []))
        self.modules, order = {}, []
        for m in data["modules"]:
            name = m["name"]
            for use in m.get("uses", []):
                if use != "HostKit" and use not in self.modules:
                    sys.exit(f"check-headers: {GRAPH_FILE}: {name} uses {use}, which is not declared before it")
            rooms = m.get("rooms", {})
            for room, uses in rooms.items():
                for use in uses:
                    if use not in rooms:
                        sys.exit(f"check-headers: {GRAPH_FILE}: room {room} of {name} uses {use}, not a room of it")
            self.modules[name] = {
                "folder": m.get("folder", name), "uses": m.get("uses", []), "rooms": rooms,
                "files": m.get("files", {}), "libraries": m.get("libraries", []),
            }
            order.append(name)
        self.areas = [n for n in order if n.startswith("HostKit/")]
        # What each module may use: what it links, directly or through what it links.
        self.reach = {}
        for name in order:
            reach = set()
            for use in self.modules[name]["uses"]:
                for used in (self.areas if use == "HostKit" else [use]):
                    reach |= {used} | self.reach[used]
            self.reach[name] = reach
        self.qt = {n for n in order
                   if any(lib.startswith("Qt6::") for m in {n} | self.reach[n]
                          for lib in self.modules[m]["libraries"])}
        self.room_reach = {}
        for name in order:
            rooms = self.modules[name]["rooms"]
            closure = {}
            for room in rooms:
                seen, todo = set(), [room]
                while todo:
                    for use in rooms[todo.pop()]:
                        if use not in seen:
                            seen.add(use)
                            todo.append(use)
                closure[room] = seen | {room}
            self.room_reach[name] = closure
        self.tops = {self.modules[n]["folder"].split("/")[0] for n in order}

    def owner(self, rel):
        parts = rel.split("/")
        top = parts[0]
        if top in self.helpers:
            return Owner(top, helper=True)
        if top == "HostKit":
            if len(parts) >= 4 and parts[1] == "Private":
                area, room = "HostKit/" + parts[2], "Private"
            elif len(parts) >= 3 and parts[1] != "Private":
                area, room = "HostKit/" + parts[1], "."
            else:
                return Owner(None, top=top)
            if area not in self.modules:
                return Owner(None, top="/".join(parts[:3 if room == "Private" else 2]))
            public = room == "." and not rel.endswith(".cpp")
            return Owner(area, room, public_header=public)
        best, best_score = None, 0
        for name, m in self.modules.items():
            folder = m["folder"]
            if name.startswith("HostKit/") or not rel.startswith(folder + "/"):
                continue
            inner = rel[len(folder) + 1:].split("/")
            if not m["rooms"]:
                score, room = 1, "."
                if score > best_score:
                    best, best_score = Owner(name, room), score
                continue
            for room in m["rooms"]:
                patterns = m["files"].get(room)
                here = inner[:-1] == ([] if room == "." else [room])
                if patterns:
                    if here and any(fnmatch.fnmatchcase(inner[-1], p) for p in patterns):
                        score = 3
                    else:
                        continue
                elif room == ".":
                    score = 2 if len(inner) == 1 else 0
                else:
                    score = 2 if len(inner) > 1 and inner[0] == room else 0
                if score > best_score:
                    best, best_score = Owner(name, room), score
        return best or Owner(None, top=top)

    def refuse(self, a, b):
        """Why a file owned by a may not include one owned by b, or None."""
        if a.helper:
            return None
        if b.helper:
            return f"a file of {b.module}/, which only {', '.join(h + '/' for h in self.helpers)} use"
        if a.module is None:
            return None  # the includer itself is reported
        if b.module is None:
            return f"{b}"
        if a.public_header and (not b.hostkit() or b.room != "."):
            return "a public HostKit header passes on only C++ standard headers and public HostKit headers"
        if a.module == b.module:
            if a.hostkit() or b.room in self.room_reach[a.module].get(a.room, {a.room}):
                return None
            return f"room {a.room} of {a.module} does not use room {b.room} ({GRAPH_FILE})"
        if b.module not in self.reach[a.module]:
            return f"{a.module} does not use {b.module} ({GRAPH_FILE})"
        if b.room == "Private" and not a.hostkit():
            return "HostKit/Private/ is for HostKit's areas alone"
        return None

    def refuse_outside(self, a, path=None, spelled=None):
        """Why a file owned by a may not include a header that is not ours (its
        path, or as spelled in angle brackets), or None."""
        if a.helper or (a.hostkit() and not a.public_header):
            return None
        name = spelled if spelled is not None else path
        if a.public_header:
            if spelled is not None:
                ok = spelled in STANDARD or spelled in self.public_c
            else:
                ok = is_standard(path) or any(
                    re.search(r"^/usr/include/([a-z0-9_]+-linux-gnu/)?" + re.escape(h) + "$", path)
                    for h in self.public_c)
            return None if ok else ("a public HostKit header passes on only C++ standard headers and "
                                    "public HostKit headers")
        qt = a.module in self.qt
        if spelled is not None:
            if spelled in STANDARD or (qt and QT_SPELLING.match(spelled)):
                return None
            if spelled.split("/")[0] in self.tops:
                return "our own headers are included in quotes"
        else:
            if is_qt(path):
                if qt:
                    return None
                return f"Qt outside {', '.join(sorted(self.qt))}"
            if is_standard(path):
                return None
        return "not our own nor a C++ standard header"


def own(path):
    """The path of a file of the tree relative to its root ("TolvaneCore/X.hpp"), or None."""
    for r in [build] + roots:
        if path == r or path.startswith(r + os.sep):
            rel = os.path.relpath(path, r)
            if r == roots[0] and rel.split(os.sep)[0] == "build":
                continue
            return rel.replace(os.sep, "/")
    return None


def is_standard(path):
    return re.search(r"/c\+\+/[0-9]+$", os.path.dirname(path)) is not None and \
        os.path.basename(path) in STANDARD


def is_runtime(path):
    """The C and C++ runtime's own headers, which the standard headers open."""
    if LIBSTDCXX.search(path) or path in runtime:
        return True
    # Without a package list: the C library's and the kernel's usual folders.
    if not runtime and re.match(r"^/usr/include/([a-z0-9_]+-linux-gnu/)?"
                                r"((sys|bits|gnu|linux|asm|asm-generic)/)*[^/]+\.h$", path) \
            and os.path.basename(path) not in ("zlib.h", "zconf.h"):
        return True
    # The compiler's own headers (stddef.h, stdarg.h...).
    return re.search(r"/lib/(gcc|clang|llvm-[0-9]+)/", path) is not None


def is_qt(path):
    return re.search(r"/qt[56]/", path) is not None


graph = Graph(os.path.join(roots[0], GRAPH_FILE))

INCLUDE = re.compile(r'^[ \t]*#[ \t]*(?:include|include_next|import)[ \t]*([<"])([^>"\n]*)[>"]', re.M)


def scan_text(path, rel):
    """The rules on each #include line as written, whatever #if is around it."""
    a = graph.owner(rel)
    if a.helper:
        return []
    problems = []
    if a.module is None:
        problems.append((rel, f"in no module or room of {GRAPH_FILE}"))
    try:
        text = open(path, errors="replace").read()
    except OSError:
        return problems
    # Comments hold no include (their newlines stay, for the rest).
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    for m in INCLUDE.finditer(text):
        kind, spelled = m.group(1), m.group(2).strip()
        if kind == '"':
            parts = spelled.split("/")
            if spelled.startswith("/") or "." in parts or ".." in parts or parts[0] not in graph.tops:
                problems.append((rel, f'includes "{spelled}": a quoted include starts with a module\'s '
                                      f'folder ({", ".join(sorted(graph.tops))}) and climbs nowhere'))
                continue
            reason = graph.refuse(a, graph.owner(spelled))
        else:
            reason = graph.refuse_outside(a, spelled=spelled)
        if reason:
            problems.append((rel, f"includes {m.group(1)}{spelled}{'>' if kind == '<' else kind}: {reason}"))
    return problems


def command_of(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [cxx], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        # Warnings and sanitizers change no include; clang names the
        # sanitizer ignore lists among the headers.
        if a in ("-c", "-MD", "-MMD") or a.startswith(("-W", "-fsanitize", "-fno-sanitize")):
            continue
        out.append(a)
    return out + ["-E", "-H", "-fshow-skipped-includes", "-w", "-o", os.devnull]


def scan_clang(entry):
    """(problems, files of ours the TU opened) from the TU's include stack."""
    directory = entry["directory"]
    source = os.path.realpath(os.path.join(directory, entry["file"]))
    proc = subprocess.run(command_of(entry), cwd=directory, capture_output=True, text=True)
    rel = own(source) or os.path.relpath(source, root)
    opened = {source}
    problems = []
    if proc.returncode != 0:
        errors = [l for l in proc.stderr.splitlines() if re.search(r"\berror:", l)][:3]
        if graph.owner(rel).helper:
            # A test's or a tool's own failure is the build's to report; a
            # TU that includes a moc file of the build preprocesses only after it.
            print(f"check-headers: not looked at: {rel} ({' | '.join(errors)})", file=sys.stderr)
            return problems, set()
        problems.append((rel, "does not compile: " + " | ".join(errors)))
        return problems, opened
    tu_hostkit = graph.owner(rel).hostkit()
    stack = [source]  # the chain of files open at each depth
    for line in proc.stderr.splitlines():
        m = re.match(r"^(\.+) (.*)$", line)
        if not m:
            continue
        depth, header = len(m.group(1)), os.path.realpath(os.path.join(directory, m.group(2)))
        del stack[depth:]
        parent = stack[depth - 1]
        stack.append(header)
        parent_rel, header_rel = own(parent), own(header)
        if header_rel is not None:
            opened.add(header)
            if parent_rel is not None:
                reason = graph.refuse(graph.owner(parent_rel), graph.owner(header_rel))
                if reason:
                    problems.append((parent_rel, f"includes {header_rel}: {reason}"))
            continue
        # What a file of ours includes directly.
        if parent_rel is not None:
            reason = graph.refuse_outside(graph.owner(parent_rel), path=header)
            if reason:
                problems.append((parent_rel, f"includes {header}: {reason}"))
                continue
        # What a HostKit header passes on to code outside HostKit.
        if not tu_hostkit and not is_runtime(header):
            through = [own(f) for f in stack[:-1] if own(f) and graph.owner(own(f)).hostkit()]
            if through:
                problems.append((rel, f"reaches {header} through {through[0]}"))
    return problems, opened


def read_deps(path):
    """{object: [source, dependency...]} from `ninja -t deps` text."""
    objects, current = {}, None
    for line in open(path):
        if not line.strip():
            continue
        if not line[0].isspace():
            m = re.match(r"^(.*): #deps [0-9]+, deps mtime [0-9]+ \((VALID|STALE)\)$", line.rstrip("\n"))
            current = None
            if m:
                current = m.group(1)
                objects[current] = []
                if m.group(2) == "STALE":
                    print(f"check-headers: {current}: its dependencies are older than it", file=sys.stderr)
            continue
        if current is not None:
            objects[current].append(line.strip())
    return objects


def scan_deps(item):
    """(problems, files of ours the TU opened) from the dependencies gcc wrote."""
    output, deps = item
    files = [os.path.realpath(os.path.join(build, d)) for d in deps]
    if not files:
        return [], set()
    source, opened, problems = files[0], {files[0]}, []
    rel = own(source)
    if rel is None or not os.path.exists(source):
        return [], set()
    a = graph.owner(rel)
    if a.helper:
        return [], set()
    # Whatever includes it, the TU's own module reaches a header only through
    # modules it uses; the scan of what each file wrote names the includer.
    tu = Owner(a.module, a.room, top=a.top)
    for header in files[1:]:
        header_rel = own(header)
        if header_rel is not None:
            opened.add(header)
            b = graph.owner(header_rel)
            reason = graph.refuse(tu, b)
            if reason:
                problems.append((rel, f"opens {header_rel} ({label}, gcc's dependencies): {reason}"))
            continue
        if a.hostkit() or is_runtime(header):
            continue
        if is_qt(header) and a.module in graph.qt:
            continue
        problems.append((rel, f"opens {header} ({label}, gcc's dependencies): only HostKit reaches "
                              "a header that is neither ours nor the C or C++ runtime's"))
    return problems, opened


found, opened = set(), set()
if mode == "clang":
    entries = json.load(open(source))
    with ThreadPoolExecutor(max_workers=max(1, int(jobs))) as pool:
        for problems, files in pool.map(scan_clang, entries):
            found |= set(problems)
            opened |= files
    units = len(entries)
else:
    objects = read_deps(source)
    if outputs:
        wanted = {line.strip() for line in open(outputs) if line.strip()}
        objects = {o: d for o, d in objects.items() if o in wanted}
    for problems, files in map(scan_deps, objects.items()):
        found |= set(problems)
        opened |= files
    units = len(objects)

# The textual scan: every file of the module folders, and every file of ours
# a translation unit opened (those of --extra-root too).
texts = {}
for top in sorted(graph.tops | {d for d in os.listdir(roots[0]) if d.startswith("Tolvane")}):
    for dirpath, _, names in os.walk(os.path.join(roots[0], top)):
        for name in names:
            if CODE.search(name):
                path = os.path.realpath(os.path.join(dirpath, name))
                texts[path] = own(path)
for path in opened:
    rel = own(path)
    if rel is not None:
        texts[path] = rel
for path, rel in texts.items():
    if rel is not None:
        found |= set(scan_text(path, rel))

for file, problem in sorted(found):
    print(f"{file}: {problem}")
what = "translation units" if mode == "clang" else "objects"
if found:
    print(f"check-headers: {len(found)} include(s) break the layering "
          f"({units} {what}, {len(texts)} files read)", file=sys.stderr)
    sys.exit(1)
print(f"check-headers: ok ({units} {what}, {len(texts)} files read)")
PY
