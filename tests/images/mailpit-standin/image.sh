# Sourced by scripts/test-images: the Mailpit stand-in and its fault variants (see README.md here).
mailpit_ref=axllent/mailpit:v1.30.5
mailpit_variants=(banner554 silent close slow)
if ! present "$mailpit_ref"; then
  build "$mailpit_ref" "$images/mailpit-standin"
  # Variants left from an older build would still sit on the old image.
  for v in "${mailpit_variants[@]}"; do docker image rm "$mailpit_ref-$v" >/dev/null 2>&1 || true; done
fi
variant "$mailpit_ref-banner554" "$mailpit_ref" STANDIN_FAULT=banner554
variant "$mailpit_ref-silent" "$mailpit_ref" STANDIN_FAULT=silent
variant "$mailpit_ref-close" "$mailpit_ref" STANDIN_FAULT=close
variant "$mailpit_ref-slow" "$mailpit_ref" STANDIN_FAULT=slow STANDIN_DELAY_SECONDS=5
