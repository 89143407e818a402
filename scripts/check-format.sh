#!/usr/bin/env bash
# Fails when a C++ file of the tree is not formatted with the repository's
# .clang-format (clang-format as Debian 12 ships it), naming each such file.
# `bash scripts/check-format.sh --fix` formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | grep -v '^tests/fuzz/corpus/')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
unformatted=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then unformatted+=("$file"); fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s\n' "${unformatted[@]}" | sed 's/$/  <- not formatted (bash scripts\/check-format.sh --fix)/'
  echo "check-format: ${#unformatted[@]} file(s) differ from .clang-format"
  exit 1
fi
echo "check-format: ok"
