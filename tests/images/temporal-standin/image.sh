# Sourced by scripts/test-images: the Temporal development server stand-in and its fault variants
# (see README.md here).
temporal_ref=temporalio/temporal:1.8.0
temporal_variants=(not-serving unavailable no-health silent no-listen slow)
if ! present "$temporal_ref"; then
  build "$temporal_ref" "$images/temporal-standin"
  # Variants left from an older build would still sit on the old image.
  for v in "${temporal_variants[@]}"; do docker image rm "$temporal_ref-$v" >/dev/null 2>&1 || true; done
fi
variant "$temporal_ref-not-serving" "$temporal_ref" STANDIN_FAULT=not-serving
variant "$temporal_ref-unavailable" "$temporal_ref" STANDIN_FAULT=unavailable
variant "$temporal_ref-no-health" "$temporal_ref" STANDIN_FAULT=no-health
variant "$temporal_ref-silent" "$temporal_ref" STANDIN_FAULT=silent
variant "$temporal_ref-no-listen" "$temporal_ref" STANDIN_FAULT=no-listen
variant "$temporal_ref-slow" "$temporal_ref" STANDIN_FAULT=slow STANDIN_DELAY_SECONDS=5
