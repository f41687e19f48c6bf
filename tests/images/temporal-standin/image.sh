# shellcheck shell=bash disable=SC2154  # root, images, work and the helpers come from scripts/test-images
# Sourced by scripts/test-images: the Temporal development server stand-in and its fault variants
# (see README.md here). The image carries a label with a hash of its sources (scripts/standin-image.sh), so
# a changed stand-in is rebuilt even where an older image of the same tag exists; the variants are rebuilt
# with it.
temporal_ref=temporalio/temporal:1.8.0
temporal_src="$images/temporal-standin"
# shellcheck source=/dev/null
source "$root/scripts/standin-image.sh"
temporal_context() { cp "$temporal_src/Containerfile" "$temporal_src/temporal-standin.py" "$1/"; }
temporal_sum=$(standin_sum "$temporal_src" Containerfile temporal-standin.py)
standin_image "$temporal_ref" kelvo.test.source "$temporal_sum" temporal_context
standin_variant not-serving STANDIN_FAULT=not-serving
standin_variant unknown STANDIN_FAULT=unknown
standin_variant service-unknown STANDIN_FAULT=service-unknown
standin_variant garbled STANDIN_FAULT=garbled
standin_variant unavailable STANDIN_FAULT=unavailable
standin_variant no-health STANDIN_FAULT=no-health
standin_variant silent STANDIN_FAULT=silent
standin_variant no-listen STANDIN_FAULT=no-listen
standin_variant slow STANDIN_FAULT=slow STANDIN_DELAY_SECONDS=5
standin_prune
