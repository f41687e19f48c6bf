# shellcheck shell=bash disable=SC2154
# Sourced by scripts/test-images (functions present, build, variant; variables root, images, work).
#
# The SQL Server stand-in (a TDS protocol imitation in Python, not SQL Server) under the image reference the
# SQL Server dependency uses by default, so tests run the default configuration unchanged, and under the tag
# that the image definition names on its own. Fault variants are chosen by tag:
#   <ref>-silent      accepts TCP connections and never answers the PRELOGIN
#   <ref>-slowlogin   refuses logins (error 18401) for 5 s after its ready lines
#   <ref>-closing     closes every connection right after accepting it
#   <ref>-noready     serves, but never prints the second ready line ("Recovery is complete")
#   <ref>-crash       exits with status 1 before it listens or prints a ready line
#   <ref>-forceencryption  insists on TLS for the whole connection (a client without TLS is turned away)
# The image carries a label with a hash of its sources (scripts/standin-image.sh), so a changed stand-in is
# rebuilt even where an older image of the same tag exists; the variants are rebuilt with it.
mssql_repo=mcr.microsoft.com/mssql/server
mssql_ref="$mssql_repo:2025-CU7-ubuntu-24.04"
mssql_src="$images/mssql-standin"
# shellcheck source=/dev/null
source "$root/scripts/standin-image.sh"
mssql_context() { cp -r "$mssql_src/Containerfile" "$mssql_src/standin" "$1/"; }
standin_image "$mssql_ref" kelvo.test.source "$(standin_sum "$mssql_src" Containerfile standin)" mssql_context
standin_variant silent STANDIN_FAULT=silent
standin_variant slowlogin STANDIN_FAULT=slowlogin STANDIN_LOGIN_DELAY_SECONDS=5
standin_variant closing STANDIN_FAULT=closing
standin_variant noready STANDIN_FAULT=noready
standin_variant crash STANDIN_FAULT=crash
standin_variant forceencryption STANDIN_FORCE_ENCRYPTION=1
docker tag "$mssql_ref" "$mssql_repo:2022-CU14-ubuntu-22.04"
standin_prune
