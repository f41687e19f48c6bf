# shellcheck shell=bash disable=SC2154  # work, present, build and variant come from scripts/test-images
# The rebuild rule of the stand-in images, sourced by their tests/images/*/image.sh: an image carries a digest
# of its sources as a label and is built again only when that digest changed (or KELVO_TEST_IMAGES_REBUILD=1),
# so a machine that kept an older image never tests old stand-in code and an unchanged one is left alone. Its
# fault variants, made FROM it, inherit the label: a variant made from an older build is made again with it.
#
#   standin_sum DIR PATH...                  the digest of the files under PATH... of DIR (no __pycache__)
#   standin_image REF LABEL SUM PREPARE      REF built unless it carries LABEL=SUM; PREPARE CONTEXT fills an
#                                            empty build context with the image's Containerfile and files
#   standin_variant SUFFIX KEY=VALUE...      the fault variant REF-SUFFIX of the last standin_image, FROM it
#                                            with those environment settings
#   standin_prune                            removes the images replaced so far once no tag holds them (one
#                                            still used by a container stays)

standin_replaced=()

standin_sum() {
  local dir=$1
  shift
  (cd "$dir" && find "$@" -type f ! -path '*/__pycache__/*' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
}

# standin_current REF LABEL SUM: the image exists and was built from sources with that digest.
standin_current() {
  present "$1" &&
    [ "$(docker image inspect -f "{{ index .Config.Labels \"$2\" }}" "$1" 2>/dev/null)" = "$3" ]
}

# standin_replacing REF: REF's image, if any, is one to remove once nothing holds it.
standin_replacing() {
  local id
  id=$(docker image inspect -f '{{.Id}}' "$1" 2>/dev/null || true)
  [ -z "$id" ] || standin_replaced+=("$id")
}

standin_image() {
  local ref=$1 label=$2 sum=$3 prepare=$4 context
  standin_ref=$ref standin_label=$label standin_digest=$sum
  standin_current "$ref" "$label" "$sum" && return 0
  standin_replacing "$ref"
  context="$work/standin-context"
  rm -rf "$context" && mkdir -p "$context"
  "$prepare" "$context"
  find "$context" -name __pycache__ -prune -exec rm -rf {} +
  echo "LABEL $label=$sum" >>"$context/Containerfile"
  build "$ref" "$context"
}

standin_variant() {
  local tag="$standin_ref-$1"
  shift
  standin_current "$tag" "$standin_label" "$standin_digest" && return 0
  standin_replacing "$tag"
  KELVO_TEST_IMAGES_REBUILD=1 variant "$tag" "$standin_ref" "$@"
}

# Latest first: a variant goes before the image it was made FROM.
standin_prune() {
  local i id
  for ((i = ${#standin_replaced[@]} - 1; i >= 0; i--)); do
    id=${standin_replaced[i]}
    if [ -z "$(docker image inspect -f '{{join .RepoTags ""}}' "$id" 2>/dev/null)" ]; then
      docker image rm "$id" >/dev/null 2>&1 || true
    fi
  done
  standin_replaced=()
}
