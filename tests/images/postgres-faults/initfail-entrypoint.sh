#!/usr/bin/env bash
# A first start whose initialisation fails the way a faulty init script does: the cluster is made and a
# temporary socket-only server started (its log on stdout), then a password statement for a role that does
# not exist is run with psql echoing it. psql's echo and the server's STATEMENT log line both show the
# password in clear; the server is stopped and the container exits with status 1.
set -Eeuo pipefail

if [ "$(id -u)" = 0 ]; then
  mkdir -p "$PGDATA" /var/run/postgresql
  chown postgres:postgres "$PGDATA" /var/run/postgresql
  chmod 0700 "$PGDATA"
  exec setpriv --reuid=postgres --regid=postgres --init-groups "${BASH_SOURCE[0]}" "$@"
fi

POSTGRES_USER=${POSTGRES_USER:-postgres}
initdb --username="$POSTGRES_USER" --pwfile=<(printf '%s\n' "${POSTGRES_PASSWORD:-}") \
  --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 -D "$PGDATA" >/dev/null
pg_ctl -D "$PGDATA" -o "-c listen_addresses='' -p 5432" -w start
# The password travels as a psql variable; the echo (-e) shows the statement as sent.
psql -X -e -v ON_ERROR_STOP=1 --no-password --username="$POSTGRES_USER" --host=/var/run/postgresql \
  --dbname=postgres -v pw="${POSTGRES_PASSWORD:-}" <<<"ALTER USER kelvo_no_such_role PASSWORD :'pw';" || true
pg_ctl -D "$PGDATA" -m fast -w stop
echo 'postgres-entrypoint: initialisation failed' >&2
exit 1
