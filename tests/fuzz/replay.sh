#!/usr/bin/env bash
# replay.sh PROGRAM DIR...: runs a fuzz program once on every file under the
# given folders (a folder that does not exist is skipped). libFuzzer runs
# file arguments once each and stops at the first crash, leak, sanitizer
# report, timeout or memory blow-up, so the exit status is the verdict.
set -euo pipefail
program=$1
shift
files=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(find "$dir" -type f ! -name '.*' ! -name '*.md' -print0 | sort -z)
done
if [ ${#files[@]} -eq 0 ]; then
  echo "replay: no inputs under: $*" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
exec "$program" -timeout=10 -rss_limit_mb=2048 "${files[@]}"
