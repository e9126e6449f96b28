#!/usr/bin/env bash
# Runs bench/pg_scaleout.py against a throw-away cluster (scripts/lib/pgcluster.sh) in the build
# tree, stopped afterwards:
#   bash bench/pg_scaleout.sh <build-dir> [pg_scaleout.py arguments...]
# A sanitizer build needs its runtime preloaded into the interpreter, as tests/python/run.sh does.
set -euo pipefail
build=$(cd "${1:?usage: pg_scaleout.sh <build-dir> [arguments...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/lib/pgcluster.sh"
pg_start "$build/pg-scaleout"
trap pg_stop EXIT
export MORVA_TEST_PG_DSN="$PG_DSN" MORVA_BENCH_PG_DATA="$PG_DIR/data" PYTHONDONTWRITEBYTECODE=1
if ldd "$build/python/morva_persist.abi3.so" | grep -q 'libasan\.so'; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)"
  export ASAN_OPTIONS="detect_leaks=0"
fi
/usr/bin/python3 "$here/pg_scaleout.py" "$build" "$@"
