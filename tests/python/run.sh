#!/usr/bin/env bash
# Runs the pytest suites of the Python modules against one build tree:
#   bash tests/python/run.sh <build-dir> [pytest arguments...]
# A build made with the sanitizers links libasan, which must be the first library the process
# loads, so it is preloaded into the interpreter, followed by libstdc++ (the interpreter does not
# link it, and ASan's C++ exception interceptor needs it present at start-up). Leak reports are
# off because the interpreter itself keeps memory until exit.
set -euo pipefail
build=$(cd "${1:?usage: run.sh <build-dir> [pytest arguments...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
module="$build/python/morva_persist.abi3.so"
[ -e "$module" ] || { echo "run.sh: $module is missing; build the 'morva_modules' target first" >&2; exit 1; }

export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
if ldd "$module" | grep -q 'libasan\.so'; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)${LD_PRELOAD:+:$LD_PRELOAD}"
  export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi
export PYTHONDONTWRITEBYTECODE=1
# The whole directory unless the arguments name test files or directories of their own.
targets=("$here")
for arg in "$@"; do
  if [[ "$arg" != -* && -e "$arg" ]]; then targets=(); fi
done
# One worker per core (pytest-xdist; each worker has its own PostgreSQL database), as many as the
# memory holds (a sanitizer build's worker and the nodes it starts take up to about 2 GiB), unless
# the arguments choose (-n) or MORVA_PYTEST_WORKERS does.
workers=()
if /usr/bin/python3 -c 'import xdist' 2>/dev/null && [[ " $* " != *" -n "* && " $* " != *" -n"[0-9a]* ]]; then
  per_worker_kib=$((1024 * 1024))
  [ -n "${LD_PRELOAD:-}" ] && per_worker_kib=$((2 * 1024 * 1024))
  available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  fit=$((available_kib / per_worker_kib))
  count=$(nproc)
  ((fit < count)) && count=$fit
  ((count < 1)) && count=1
  workers=(-n "${MORVA_PYTEST_WORKERS:-$count}")
fi
# A bound on each test (pytest-timeout): one that hangs (a join, a child that never ends) has its
# threads' stacks printed and its worker ended, which fails that test by name instead of holding
# the suite. Minutes, never a measure of speed; the arguments may set their own.
bound=()
if /usr/bin/python3 -c 'import pytest_timeout' 2>/dev/null && [[ " $* " != *" --timeout"* ]]; then
  bound=(--timeout=600 --timeout-method=thread)
fi
# The tests' files under a folder of this run's own, removed when the run passes: pytest's own
# keeps the last three runs' in /tmp, gigabytes of databases that CI's clean clones pile up. The
# servers and nodes tests start run from it too (MORVA_TEST_RUN_DIR; traversable, as a server runs
# as `postgres`), and whatever still runs from it when pytest ends (a worker ended at its bound
# leaves what its fixtures started) is stopped before it goes, pass or fail.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/morva-pytest-XXXXXX")
chmod 0711 "$run_dir"
export MORVA_TEST_RUN_DIR="$run_dir"
status=0
/usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=20 --basetemp="$run_dir/pytest" \
  "${workers[@]}" "${bound[@]}" "${targets[@]}" "$@" || status=$?
/usr/bin/python3 "$here/../../scripts/lib/stop_with_owner.py" --under "$run_dir" || status=1
if [ "$status" -eq 0 ]; then
  rm -rf "$run_dir"
else
  echo "run.sh: the failed run's files are in $run_dir" >&2
fi
exit "$status"
