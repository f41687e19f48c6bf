# shellcheck shell=bash
# Sourced by scripts/test-images (functions present, build, variant; variables images, work).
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
# The image carries a label with a hash of its sources, so a changed stand-in is rebuilt even where an
# older image of the same tag exists; the variants are rebuilt with it.
mssql_repo=mcr.microsoft.com/mssql/server
mssql_ref="$mssql_repo:2025-CU7-ubuntu-24.04"
mssql_src="$images/mssql-standin"
mssql_hash=$(cd "$mssql_src" && find Containerfile standin -type f \( -name Containerfile -o -name '*.py' \) |
  LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-16)
mssql_fresh=0
mssql_variants=(silent slowlogin closing noready crash forceencryption)
if ! present "$mssql_ref" ||
  [ "$(docker image inspect -f '{{ index .Config.Labels "kelvo.test.source" }}' "$mssql_ref" 2>/dev/null)" != "$mssql_hash" ]; then
  # The images this rebuild replaces, variants first: they are removed once nothing refers to them any more.
  mssql_old=()
  for mssql_v in "${mssql_variants[@]/#/-}" ""; do
    mssql_id=$(docker image inspect -f '{{.Id}}' "$mssql_ref$mssql_v" 2>/dev/null || true)
    [ -n "$mssql_id" ] && mssql_old+=("$mssql_id")
  done
  rm -rf "$work/mssql-standin"
  mkdir -p "$work/mssql-standin"
  cp -r "$mssql_src/Containerfile" "$mssql_src/standin" "$work/mssql-standin/"
  find "$work/mssql-standin" -name __pycache__ -prune -exec rm -rf {} +
  echo "LABEL kelvo.test.source=$mssql_hash" >>"$work/mssql-standin/Containerfile"
  build "$mssql_ref" "$work/mssql-standin"
  mssql_fresh=1
fi
mssql_variant() {
  if [ "$mssql_fresh" = 1 ]; then KELVO_TEST_IMAGES_REBUILD=1 variant "$@"; else variant "$@"; fi
}
mssql_variant "$mssql_ref-silent" "$mssql_ref" STANDIN_FAULT=silent
mssql_variant "$mssql_ref-slowlogin" "$mssql_ref" STANDIN_FAULT=slowlogin STANDIN_LOGIN_DELAY_SECONDS=5
mssql_variant "$mssql_ref-closing" "$mssql_ref" STANDIN_FAULT=closing
mssql_variant "$mssql_ref-noready" "$mssql_ref" STANDIN_FAULT=noready
mssql_variant "$mssql_ref-crash" "$mssql_ref" STANDIN_FAULT=crash
mssql_variant "$mssql_ref-forceencryption" "$mssql_ref" STANDIN_FORCE_ENCRYPTION=1
docker tag "$mssql_ref" "$mssql_repo:2022-CU14-ubuntu-22.04"
if [ "$mssql_fresh" = 1 ]; then
  for mssql_id in "${mssql_old[@]}"; do
    # Only an image left without any tag is removed; one still in use by a container stays.
    if [ -z "$(docker image inspect -f '{{join .RepoTags ""}}' "$mssql_id" 2>/dev/null)" ]; then
      docker image rm "$mssql_id" >/dev/null 2>&1 || true
    fi
  done
fi
