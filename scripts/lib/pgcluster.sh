# A throw-away PostgreSQL cluster for the tests: initdb into a directory of the build tree and
# pg_ctl on a Unix socket there, never on a TCP port. As root the server runs as the `postgres`
# user (the server refuses to run as root). Sourced by scripts/test; sets PG_DSN.
# MORVA_PG_BIN, the directory of another server build's initdb and pg_ctl, runs the cluster on
# that build (as root it must be readable and executable by `postgres`); by default the newest
# installed one.
pg_bin=${MORVA_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

pg_as() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_start() {
  PG_DIR="$1"
  # A server left running in the directory would, as it exits, take the new one's socket with it.
  if [ -f "$PG_DIR/data/postmaster.pid" ]; then
    pg_as "$pg_bin/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$PG_DIR"
  mkdir -p "$PG_DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres "$PG_DIR"
  local pw="$PG_DIR/.pw"
  pg_as bash -c "umask 077; head -c 18 /dev/urandom | base64 > '$pw'"
  pg_as "$pg_bin/initdb" -D "$PG_DIR/data" -U morva --pwfile="$pw" -A scram-sha-256 >"$PG_DIR/initdb.log"
  pg_as "$pg_bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w \
    -o "-k $PG_DIR -c listen_addresses='' -c max_connections=200 -c fsync=off" start >/dev/null
  PG_DSN="host=$PG_DIR dbname=postgres user=morva password=$(pg_as cat "$pw")"
}

pg_stop() {
  [ -n "${PG_DIR:-}" ] && pg_as "$pg_bin/pg_ctl" -D "$PG_DIR/data" -m fast stop >/dev/null 2>&1 || true
}
