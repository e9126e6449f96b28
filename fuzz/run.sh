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
status=0
for source in "$root"/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  log="$artifacts/$name.log"
  if [ ! -d "$root/fuzz/corpus/$name" ]; then
    echo "fuzz $name: no seed corpus in fuzz/corpus/$name"
    status=1
    continue
  fi
  if "$build/fuzz/$target" -max_total_time="$secs" -timeout=60 -artifact_prefix="$artifacts/$name-" \
       "$root/fuzz/corpus/$name" 2>"$log"; then
    echo "fuzz $name: $(grep ' DONE ' "$log" | tail -n 1)"
  else
    echo "fuzz $name: FAILED, log in $log"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
