#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS [TARGET...]: fuzzes each target (all of them by
# default) for SECONDS, one after another, starting from its committed seeds
# and regressions. New coverage-raising inputs go to BUILD_DIR/fuzz-work/
# (not into the tree); a finding is saved under BUILD_DIR/fuzz-findings/ and
# ends the run with status 1. Prints one line per target with the number of
# executions.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$here"/*_fuzz.cc; do
    name=$(basename "$source" _fuzz.cc)
    targets+=("$name")
  done
fi
mkdir -p "$build/fuzz-findings" "$build/fuzz-logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for name in "${targets[@]}"; do
  program="$build/tests/fuzz/${name}_fuzz"
  work="$build/fuzz-work/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$work"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build/fuzz-findings/$name-")
  case $name in
    json_* | tokenizer_*) options+=(-dict="$here/dict/json.dict") ;;
  esac
  dirs=("$work" "$here/corpus/$name")
  [ -d "$here/regressions/$name" ] && dirs+=("$here/regressions/$name")
  if "$program" "${options[@]}" "${dirs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "$name: ${runs:-?} executions in ${seconds}s, no finding"
  else
    echo "$name: FINDING, see $log and $build/fuzz-findings/"
    status=1
  fi
done
exit $status
