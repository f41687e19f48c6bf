#!/usr/bin/env bash
# Starts PostgreSQL; on the first start initialises the cluster:
#   POSTGRES_USER      the bootstrap superuser (default "postgres")
#   POSTGRES_PASSWORD  its password (required unless POSTGRES_HOST_AUTH_METHOD is "trust")
#   POSTGRES_DB        a database created for it (default: the user's name)
# TCP connections from anywhere authenticate with a password (scram-sha-256); the socket inside the
# container trusts local users. Arguments that begin with "-" (such as "-c fsync=off") go to the server.
set -Eeuo pipefail

if [ "${1:0:1}" = '-' ]; then
  set -- postgres "$@"
fi

if [ "$1" != postgres ]; then
  exec "$@"
fi

if [ "$(id -u)" = 0 ]; then
  mkdir -p "$PGDATA" /var/run/postgresql
  chown postgres:postgres "$PGDATA" /var/run/postgresql
  chmod 0700 "$PGDATA"
  exec setpriv --reuid=postgres --regid=postgres --init-groups "${BASH_SOURCE[0]}" "$@"
fi

POSTGRES_USER=${POSTGRES_USER:-postgres}
POSTGRES_DB=${POSTGRES_DB:-$POSTGRES_USER}
auth_method=${POSTGRES_HOST_AUTH_METHOD:-scram-sha-256}

if [ ! -s "$PGDATA/PG_VERSION" ]; then
  if [ -z "${POSTGRES_PASSWORD:-}" ] && [ "$auth_method" != trust ]; then
    echo 'postgres-entrypoint: POSTGRES_PASSWORD must be set (or POSTGRES_HOST_AUTH_METHOD=trust)' >&2
    exit 1
  fi

  initdb --username="$POSTGRES_USER" --pwfile=<(printf '%s\n' "${POSTGRES_PASSWORD:-}") \
    --auth-local=trust --auth-host="$auth_method" --encoding=UTF8 --locale=C.UTF-8 -D "$PGDATA"
  printf '\nhost all all all %s\n' "$auth_method" >>"$PGDATA/pg_hba.conf"

  # A temporary server on the socket only (its log goes to stdout) creates the database.
  pg_ctl -D "$PGDATA" -o "-c listen_addresses='' -p 5432" -w start
  export PGUSER="$POSTGRES_USER" PGHOST=/var/run/postgresql PGPORT=5432
  if [ "$POSTGRES_DB" != postgres ]; then
    # The name travels as a psql variable and is quoted as an identifier by psql itself.
    exists=$(psql -X -v ON_ERROR_STOP=1 --no-password --dbname=postgres -tA -v db="$POSTGRES_DB" \
      <<<"SELECT 1 FROM pg_database WHERE datname = :'db';")
    if [ -z "$exists" ]; then
      psql -X -q -v ON_ERROR_STOP=1 --no-password --dbname=postgres -v db="$POSTGRES_DB" \
        <<<'CREATE DATABASE :"db";'
    fi
  fi
  pg_ctl -D "$PGDATA" -m fast -w stop
  unset PGUSER PGHOST PGPORT
  echo 'postgres-entrypoint: initialisation complete'
fi

exec "$@"
