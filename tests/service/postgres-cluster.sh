#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests, from Debian's postgresql package: its own
# folder, its own port on loopback, its socket in that folder, data never synced to disk.
#
#   tests/service/postgres-cluster.sh start DIR [PORT]
#       Creates DIR (absent or empty), starts the cluster and prints its URL on one line,
#       postgresql://quelvio:<password>@127.0.0.1:<port>/quelvio (also written to DIR/url).
#       Without PORT a free one is picked. The user `quelvio` owns the database `quelvio`
#       and may create others (tests give each case a database of its own).
#   tests/service/postgres-cluster.sh stop DIR
#       Stops it and deletes DIR. Safe to call twice, or after a failed start.
#
# As root the server runs as the `postgres` user, which initdb and postgres require.
# Exit status 0, or 1 with the reason (and the server's log) on standard error.
set -euo pipefail

marker=.quelvio-postgres-cluster

die() {
  echo "postgres-cluster: $*" >&2
  exit 1
}

bin_dir() {
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  [[ -n $found && -x $found/initdb ]] || die "no PostgreSQL server programs in /usr/lib/postgresql/*/bin (Debian package postgresql; scripts/install-deps.sh)"
  echo "$found"
}

# Runs a command as the cluster's owner: `postgres` when we are root, else ourselves.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop_cluster() {
  local dir=$1
  [[ -d $dir ]] || return 0
  [[ -e $dir/$marker ]] || die "$dir was not made by this script; not touching it"
  if [[ -e $dir/data/postmaster.pid ]]; then
    as_owner "$(bin_dir)/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

start_cluster() {
  local dir=$1 port=${2:-} bin
  bin=$(bin_dir)
  if [[ -e $dir/$marker ]]; then stop_cluster "$dir"; fi
  if [[ -d $dir && -n $(ls -A "$dir") ]]; then die "$dir is not empty"; fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  touch "$dir/$marker"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$dir"
    as_owner test -x "$dir" || die "the postgres user cannot reach $dir: use a folder under /tmp"
  fi
  chmod 700 "$dir"

  local password
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  as_owner sh -c 'umask 077; cat > "$1"' sh "$dir/password" <<<"$password"
  # Over TCP only with the password; the socket, in this owner-only folder, without.
  as_owner "$bin/initdb" -D "$dir/data" -U quelvio --pwfile="$dir/password" --auth-host=scram-sha-256 \
    --auth-local=trust --no-locale -E UTF8 -N >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  rm -f "$dir/password"
  mkdir -p "$dir/socket" && chown --reference="$dir" "$dir/socket"
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir/socket'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 16MB
max_connections = 200
CONF

  local attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    local try=${port:-$((20000 + RANDOM % 40000))}
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -o "-p $try" -w -t 60 start >/dev/null; then
      port=$try
      break
    fi
    # Only a port someone else holds is worth another try.
    if [[ -n ${2:-} ]] || ! grep -q "could not bind\|already in use" "$dir/postgres.log"; then
      cat "$dir/postgres.log" >&2
      die "the server did not start"
    fi
    : >"$dir/postgres.log"
    [[ $attempt -lt 8 ]] || die "no free port found"
  done

  as_owner "$bin/createdb" -h "$dir/socket" -p "$port" -U quelvio quelvio ||
    { cat "$dir/postgres.log" >&2; die "createdb failed"; }
  local url="postgresql://quelvio:$password@127.0.0.1:$port/quelvio"
  (umask 077 && echo "$url" >"$dir/url")
  echo "$url"
}

case ${1:-} in
  start) [[ $# -ge 2 && $# -le 3 ]] || die "usage: $0 start DIR [PORT]"; start_cluster "$2" "${3:-}" ;;
  stop) [[ $# -eq 2 ]] || die "usage: $0 stop DIR"; stop_cluster "$2" ;;
  *) die "usage: $0 start DIR [PORT] | stop DIR" ;;
esac
