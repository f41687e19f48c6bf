# Sourced by scripts/test-images: the Temporal development server stand-in and its fault variants
# (see README.md here). The image carries a label with a hash of its sources, so a changed stand-in is
# rebuilt even where an older image of the same tag exists; the variants are rebuilt with it.
temporal_ref=temporalio/temporal:1.8.0
temporal_variants=(not-serving unknown service-unknown garbled unavailable no-health silent no-listen slow)
temporal_src="$images/temporal-standin"
temporal_hash=$(cd "$temporal_src" && sha256sum Containerfile temporal-standin.py | sha256sum | cut -c1-16)
temporal_fresh=0
if ! present "$temporal_ref" ||
  [ "$(docker image inspect -f '{{ index .Config.Labels "kelvo.test.source" }}' "$temporal_ref" 2>/dev/null)" != "$temporal_hash" ]; then
  # The images this rebuild replaces, variants first: removed once nothing refers to them any more.
  temporal_old=()
  for temporal_v in "${temporal_variants[@]/#/-}" ""; do
    temporal_id=$(docker image inspect -f '{{.Id}}' "$temporal_ref$temporal_v" 2>/dev/null || true)
    [ -n "$temporal_id" ] && temporal_old+=("$temporal_id")
  done
  rm -rf "$work/temporal-standin"
  mkdir -p "$work/temporal-standin"
  cp "$temporal_src/Containerfile" "$temporal_src/temporal-standin.py" "$work/temporal-standin/"
  echo "LABEL kelvo.test.source=$temporal_hash" >>"$work/temporal-standin/Containerfile"
  build "$temporal_ref" "$work/temporal-standin"
  temporal_fresh=1
fi
temporal_variant() {
  if [ "$temporal_fresh" = 1 ]; then KELVO_TEST_IMAGES_REBUILD=1 variant "$@"; else variant "$@"; fi
}
temporal_variant "$temporal_ref-not-serving" "$temporal_ref" STANDIN_FAULT=not-serving
temporal_variant "$temporal_ref-unknown" "$temporal_ref" STANDIN_FAULT=unknown
temporal_variant "$temporal_ref-service-unknown" "$temporal_ref" STANDIN_FAULT=service-unknown
temporal_variant "$temporal_ref-garbled" "$temporal_ref" STANDIN_FAULT=garbled
temporal_variant "$temporal_ref-unavailable" "$temporal_ref" STANDIN_FAULT=unavailable
temporal_variant "$temporal_ref-no-health" "$temporal_ref" STANDIN_FAULT=no-health
temporal_variant "$temporal_ref-silent" "$temporal_ref" STANDIN_FAULT=silent
temporal_variant "$temporal_ref-no-listen" "$temporal_ref" STANDIN_FAULT=no-listen
temporal_variant "$temporal_ref-slow" "$temporal_ref" STANDIN_FAULT=slow STANDIN_DELAY_SECONDS=5
if [ "$temporal_fresh" = 1 ]; then
  for temporal_id in "${temporal_old[@]}"; do
    # Only an image left without any tag is removed; one still in use by a container stays.
    if [ -z "$(docker image inspect -f '{{join .RepoTags ""}}' "$temporal_id" 2>/dev/null)" ]; then
      docker image rm "$temporal_id" >/dev/null 2>&1 || true
    fi
  done
fi
