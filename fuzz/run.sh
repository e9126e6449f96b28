#!/usr/bin/env bash
# Builds the fuzz targets of a build directory configured with MORVA_FUZZ=ON and runs each for a
# bounded time over its seed corpus fuzz/corpus/<name>/. A crash, hang or sanitizer report fails
# the run; the input that caused it is kept under <build>/fuzz/artifacts/.
# Usage: fuzz/run.sh <build dir> [seconds per target, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run.sh <build dir> [seconds per target]}
secs=${2:-5}

cmake --build "$build" --target morva_fuzz -j"$(nproc)"
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
# One target a core at a time; each prints its own line when it ends.
run_one() {
  local source=$1 target name log
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  log="$artifacts/$name.log"
  if [ ! -d "$root/fuzz/corpus/$name" ]; then
    echo "fuzz $name: no seed corpus in fuzz/corpus/$name"
    return 1
  fi
  if "$build/fuzz/$target" -max_total_time="$secs" -timeout=60 -artifact_prefix="$artifacts/$name-" \
       "$root/fuzz/corpus/$name" 2>"$log"; then
    echo "fuzz $name: $(grep ' DONE ' "$log" | tail -n 1)"
  else
    echo "fuzz $name: FAILED, log in $log"
    tail -n 40 "$log"
    return 1
  fi
}
export -f run_one
export root build secs artifacts
status=0
printf '%s\0' "$root"/fuzz/*_fuzz.cpp | xargs -0 -n 1 -P "$(nproc)" bash -c 'run_one "$1"' _ || status=1
exit $status
