#!/usr/bin/env bash
# HostKit is the only door to the operating system and to the libraries it
# wraps, whatever header declared the call: a module calling std::system,
# ::popen or ::setenv after <cstdlib> passes every include check, but its
# archive then needs that C-library symbol. Builds the module libraries
# (every libTolvane*.a of the build) and fails, naming the archive, its object
# and the symbol, when one needs a symbol that none of these defines:
#   - our own code (libHostKit*.a, libTolvane*.a, and namespace tolvane,
#     which an executable may define: the bundle identifier is main.cpp's);
#   - the C++ runtime (libstdc++, libgcc_s);
#   - Qt, for the libraries of the modules that link it (cmake/ModuleGraph.json:
#     the application's Qt library, not its Qt-free one);
#   - the short list below of C-library symbols the C++ standard library's
#     inline code calls (string and memory functions, math, the pthread calls
#     behind std::mutex and std::thread, the number conversions behind
#     std::stoi and std::to_string, the futex call behind std::atomic::wait
#     and std::counting_semaphore), character classes and snprintf, writing
#     to the standard streams (any other FILE needs fopen or popen, which are
#     not on it), and the compiler's own hooks (stack protector, thread-local
#     storage, sanitizers).
#
# Usage: scripts/check-symbols.sh [archive...]
#   Without archives it builds and checks the module libraries of build/debug
#   (TOLVANE_CHECK_BUILD names another build folder), configuring it first
#   when needed. JOBS limits the parallel build (default: the processor count).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${TOLVANE_CHECK_BUILD:-$root/build/debug}

if [[ ! -f $build/build.ninja ]]; then
  (cd "$root" && cmake --preset debug >/dev/null)
fi

archives=("$@")
if ((${#archives[@]} == 0)); then
  # Every module library the build makes, a new module's too.
  mapfile -t outputs < <(ninja -C "$build" -t targets all | cut -d: -f1 | grep -E '(^|/)libTolvane[^/]*\.a$' | sort)
  ((${#outputs[@]})) || { echo "check-symbols: no module libraries in $build" >&2; exit 2; }
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${outputs[@]}" >/dev/null
  # (A library of a sub-folder is also named by a phony alias at the top.)
  for output in "${outputs[@]}"; do
    [[ -f $build/$output ]] && archives+=("$build/$output")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What our own libraries define.
find "$build" -name 'libHostKit*.a' -o -name 'libTolvane*.a' | while read -r archive; do
  nm --defined-only --format=just-symbols "$archive" 2>/dev/null
done | sort -u >"$work/own"

# What the C++ runtime defines.
for library in libstdc++.so libgcc_s.so.1; do
  nm -D --defined-only --format=just-symbols "$(readlink -f "$(c++ -print-file-name=$library)")"
done | sed 's/@.*//' | sort -u >"$work/runtime"

# What Qt defines, for the application's libraries.
qt_core_dir=$(sed -n 's/^Qt6Core_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
: >"$work/qt"
if [[ -n $qt_core_dir ]]; then
  for library in "$(readlink -f "$qt_core_dir/../..")"/libQt6*.so.6; do
    nm -D --defined-only --format=just-symbols "$library"
  done | sed 's/@.*//' | sort -u >"$work/qt"
fi

# C-library symbols the C++ standard library's inline code calls, and the
# compiler's hooks.
allowed='^(mem(cpy|move|set|cmp|chr)|__mem(cpy|move|set)_chk|wmem(cpy|move|set|cmp|chr)|str(len|nlen|cmp|ncmp|chr|rchr|str)|wcslen'
allowed+='|(sqrt|cbrt|pow|exp|exp2|expm1|log|log2|log10|log1p|sin|cos|tan|asin|acos|atan|atan2|sinh|cosh|tanh'
allowed+='|floor|ceil|trunc|round|lround|llround|rint|lrint|llrint|nearbyint|fmod|remainder|modf|frexp|ldexp|scalbn'
allowed+='|hypot|fabs|fmin|fmax|fdim|fma|copysign|nextafter)[fl]?'
allowed+='|pthread_(mutex|cond|rwlock)_[a-z]+|pthread_(once|self|equal|getspecific|setspecific|key_create|key_delete)|__pthread_key_create|sched_yield'
allowed+='|__libc_single_threaded|strto(l|ul|ll|ull|f|d|ld)|__errno_location|v?snprintf|syscall'
allowed+='|is(alnum|alpha|blank|cntrl|digit|graph|lower|print|punct|space|upper|xdigit)|to(lower|upper)'
allowed+='|stdout|stderr|f(write|puts|putc|flush|printf)|v?printf|puts|putchar'
allowed+='|abort|__assert_fail|__stack_chk_fail|__tls_get_addr|_GLOBAL_OFFSET_TABLE_|__dso_handle|__cxa_atexit|__cxa_finalize'
allowed+='|__cxa_thread_atexit_impl|__(asan|ubsan|sanitizer|lsan|tsan)_[A-Za-z0-9_]+)$'

ours='^((typeinfo|typeinfo name|vtable|VTT|guard variable|(non-)?virtual thunk to) (for )?)?tolvane::'

# The libraries of the modules that link Qt, themselves or through what they link.
python3 - "$root/cmake/ModuleGraph.json" >"$work/qt-modules" <<'PY'
import json, sys
modules = json.load(open(sys.argv[1]))["modules"]
qt = set()
for m in modules:
    if any(l.startswith("Qt6::") for l in m.get("libraries", [])) or qt & set(m.get("uses", [])):
        qt.add(m["name"])
for name in sorted(qt):
    print("lib" + name.replace("/", "") + ".a")
PY

offences=0
for archive in "${archives[@]}"; do
  qt=""
  if grep -qxF "$(basename "$archive")" "$work/qt-modules"; then qt="$work/qt"; fi
  # archive:member: symbol, for every undefined symbol.
  nm -A -u --format=posix "$archive" | awk '{m = $1; sub(/^[^[]*\[/, "", m); sub(/\]:$/, "", m); print m, $2}' >"$work/undefined"
  awk '{print $NF}' "$work/undefined" | sort -u >"$work/names"
  comm -23 "$work/names" "$work/own" | comm -23 - "$work/runtime" |
    { if [[ -n $qt ]]; then comm -23 - "$qt"; else cat; fi; } |
    grep -vE "$allowed" >"$work/left" || true
  while read -r symbol; do
    name=$(c++filt "$symbol")
    [[ $name =~ $ours ]] && continue
    member=$(awk -v s="$symbol" '$NF == s {printf "%s%s", sep, $(NF-1); sep = " "}' "$work/undefined")
    echo "$(basename "$archive") ($member): needs $name  <- not ours, the C++ runtime's or on the list"
    offences=$((offences + 1))
  done <"$work/left"
done

if ((offences > 0)); then
  echo "check-symbols: $offences symbol(s) must come through HostKit" >&2
  exit 1
fi
echo "check-symbols: ok (${#archives[@]} libraries)"
