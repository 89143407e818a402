#!/usr/bin/env bash
# HostKit is the only door to the operating system and to the libraries it
# wraps. Asks the compiler which headers every translation unit of the build
# really opens (its -H list, skipped re-includes too, from the TU's own
# compile command run as preprocessing only), so no spelling hides one: an
# include through a macro, an absolute or relative path, a lower-case Qt
# header, a .inl file, a module folder added tomorrow. Fails, naming the file
# that includes and the header, when
#   - a file outside HostKit/, tools/, tests/, bench/ and TestGame/ includes
#     anything but our own headers and the C++ standard library's (C headers
#     such as <stdlib.h> included, and <csignal>, <csetjmp>), or Qt outside
#     TolvaneVarirodeMac/;
#   - a translation unit outside HostKit reaches a header of any other library
#     (xcb, curl, OpenSSL, FFmpeg, PulseAudio, libplist, ICU, nlohmann, zlib,
#     Qt...) through a HostKit header;
#   - a translation unit does not compile: a header of a module above or
#     beside is not on its include root.
#
# Usage: scripts/check-headers.sh [-p compile_commands.json] [--extra-root DIR]
#   Without -p it uses build/debug, configuring it first when needed.
#   --extra-root names one more folder laid out like the tree (TolvaneCore/,
#   HostKit/...), whose files count as the tree's own (scripts/check-probes.sh).
#   JOBS (default: the processor count) compilers run side by side; CHECK_CXX
#   (default clang++, which lists skipped includes) is the compiler asked.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

database=""
extra_roots=()
while (($#)); do
  case $1 in
    -p) database=$2; shift 2 ;;
    --extra-root) extra_roots+=("$(cd "$2" && pwd -P)"); shift 2 ;;
    *) echo "usage: $0 [-p compile_commands.json] [--extra-root DIR]" >&2; exit 2 ;;
  esac
done
if [[ -z $database ]]; then
  database=$root/build/debug/compile_commands.json
  if [[ ! -f $database ]]; then
    (cd "$root" && cmake --preset debug >/dev/null)
  fi
fi
[[ -f $database ]] || { echo "check-headers: no $database" >&2; exit 2; }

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
runtime_list=$(mktemp)
trap 'rm -f "$runtime_list"' EXIT
if ((${#runtime_packages[@]})); then
  dpkg-query -L "${runtime_packages[@]}" 2>/dev/null | grep '^/usr/include/' >"$runtime_list" || true
fi

python3 - "$root" "$database" "$runtime_list" "${JOBS:-$(nproc)}" "${CHECK_CXX:-clang++}" \
  "${extra_roots[@]}" <<'PY'
import json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

root, database, runtime_list, jobs, cxx = sys.argv[1:6]
roots = [os.path.realpath(root)] + [os.path.realpath(r) for r in sys.argv[6:]]
build = os.path.realpath(os.path.dirname(database))
runtime = {os.path.realpath(line.strip()) for line in open(runtime_list) if line.strip()}

# Folders whose code may include the operating system and other libraries.
EXEMPT = {"HostKit", "tools", "tests", "bench", "TestGame"}
APPLICATION = "TolvaneVarirodeMac"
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


def own(path):
    """The path of a file of the tree relative to its root ("TolvaneCore/X.hpp"), or None."""
    for r in [build] + roots:
        if path == r or path.startswith(r + os.sep):
            rel = os.path.relpath(path, r)
            if r == roots[0] and rel.split(os.sep)[0] == "build":
                continue
            return rel
    return None


def module(rel):
    return rel.split(os.sep)[0]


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


def scan(entry):
    directory = entry["directory"]
    source = os.path.realpath(os.path.join(directory, entry["file"]))
    proc = subprocess.run(command_of(entry), cwd=directory, capture_output=True, text=True)
    rel = own(source) or os.path.relpath(source, root)
    problems = []
    if proc.returncode != 0:
        errors = [l for l in proc.stderr.splitlines() if re.search(r"\berror:", l)][:3]
        if module(rel) in EXEMPT:
            # A test's or a tool's own failure is the build's to report; a
            # TU that includes a moc file of the build preprocesses only after it.
            print(f"check-headers: not looked at: {rel} ({' | '.join(errors)})", file=sys.stderr)
            return problems
        problems.append((rel, "does not compile: " + " | ".join(errors)))
        return problems
    stack = [source]  # the chain of files open at each depth
    for line in proc.stderr.splitlines():
        m = re.match(r"^(\.+) (.*)$", line)
        if not m:
            continue
        depth, header = len(m.group(1)), os.path.realpath(os.path.join(directory, m.group(2)))
        del stack[depth:]
        parent = stack[depth - 1]
        stack.append(header)
        parent_rel = own(parent)
        header_rel = own(header)
        if header_rel is not None:
            continue
        # What a file of a module includes directly.
        if parent_rel is not None and module(parent_rel) not in EXEMPT:
            if is_qt(header):
                if module(parent_rel) != APPLICATION:
                    problems.append((parent_rel, f"includes {header}: Qt outside {APPLICATION}/"))
                continue
            if not is_standard(header):
                problems.append((parent_rel, f"includes {header}: not our own nor a C++ standard header"))
                continue
        # What a HostKit header passes on to code outside HostKit.
        if module(rel) != "HostKit" and not is_runtime(header):
            through = [own(f) for f in stack[:-1] if own(f) and module(own(f)) == "HostKit"]
            if through:
                problems.append((rel, f"reaches {header} through {through[0]}"))
    return problems


entries = json.load(open(database))
with ThreadPoolExecutor(max_workers=max(1, int(jobs))) as pool:
    found = sorted({p for ps in pool.map(scan, entries) for p in ps})
for file, problem in found:
    print(f"{file}: {problem}")
if found:
    print(f"check-headers: {len(found)} include(s) break the layering "
          f"({len(entries)} translation units)", file=sys.stderr)
    sys.exit(1)
print(f"check-headers: ok ({len(entries)} translation units)")
PY
