#!/usr/bin/env bash
# Builds the ZIP reader's libFuzzer target with clang (ASan + UBSan) and runs it
# for a bounded time (default 60 s) from a small seed corpus of well-formed
# archives. Exits non-zero when the fuzzer finds a crash, a leak or a hang.
#
#   tests/fuzz/run-zip-fuzzer.sh [seconds] [build-folder]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/build/fuzz}"
mkdir -p "$out/corpus"

sources=(
  "$root"/TolvaneMacPlatform/Game/{ByteReader,CRC32,GameError,Inflater,MacGamePackage,Posix,SafeZipExtractor,ZipArchive,ZipEntryNames}.cpp
  "$root"/HostKit/Text/{FoldedName,Unicode}.cpp
  "$root"/HostKit/Crypto/SHA256.cpp
  "$root"/HostKit/Json/{JSONReader,JSONWriter}.cpp
  "$root"/TolvaneCore/{JSONValue,URL}.cpp
  "$root"/tests/fuzz/ZipArchiveFuzzer.cpp
)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "${sources[@]}" -o "$out/zip-archive-fuzzer" \
  $(pkg-config --libs icu-uc icu-i18n) -lcrypto -lz

# Seeds: two small bundles packed by Info-ZIP, stored and deflated.
seed="$(mktemp -d)"
trap 'rm -rf "$seed"' EXIT
mkdir -p "$seed/Game.app/Contents/MacOS"
printf '<plist><dict/></plist>' > "$seed/Game.app/Contents/Info.plist"
head -c 3000 /dev/urandom > "$seed/Game.app/Contents/MacOS/Game"
(cd "$seed" && zip -q -r -0 "$out/corpus/stored.zip" Game.app && zip -q -r -9 "$out/corpus/deflated.zip" Game.app)

"$out/zip-archive-fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$out/" "$out/corpus"
