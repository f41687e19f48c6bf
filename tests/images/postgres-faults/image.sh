# shellcheck shell=bash
# Sourced by scripts/test-images (functions present, build; variables images, work).
#
# Fault variants of the local PostgreSQL image (postgres:18-bookworm, a core image), chosen by tag:
#   postgres:18-bookworm-initfail  the initialisation fails on a password statement for a role that does not
#                                  exist: psql's echo and the server's log print the statement with the
#                                  password in clear, then the container exits with status 1 before the
#                                  real server starts
present "postgres:18-bookworm-initfail" || build "postgres:18-bookworm-initfail" "$images/postgres-faults"
