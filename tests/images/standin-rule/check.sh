#!/usr/bin/env bash
# The stand-ins' rebuild rule (scripts/standin-image.sh), seen through scripts/test-images on two scratch
# stand-ins with tags of their own: a first run builds each image and its variant, a run with unchanged
# sources builds nothing (a file touched without a change counts as unchanged), a changed source rebuilds that
# stand-in and its variant only and removes the images it replaced, and a variant that went missing is made
# again alone. The core images must exist already (scripts/test-images); nothing here rebuilds them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
repo="kelvo-test/standin-rule-$$"
scratch=$(mktemp -d)
cleanup() {
  docker image ls --format '{{.Repository}}:{{.Tag}}' | grep -F "$repo-" | xargs -r docker image rm >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/scripts"
cp "$root/scripts/test-images" "$root/scripts/standin-image.sh" "$scratch/scripts/"
for n in a b; do
  d="$scratch/tests/images/$n-standin"
  mkdir -p "$d/src"
  printf 'FROM kelvo-test/base:bookworm\nCOPY src /opt/standin\n' >"$d/Containerfile"
  echo "print('$n')" >"$d/src/server.py"
  cat >"$d/image.sh" <<EOF
# shellcheck shell=bash
source "\$root/scripts/standin-image.sh"
${n}_context() { cp -r "\$images/$n-standin/Containerfile" "\$images/$n-standin/src" "\$1/"; }
standin_image "$repo-$n:1" kelvo.test.source "\$(standin_sum "\$images/$n-standin" Containerfile src)" ${n}_context
standin_variant crash STANDIN_FAULT=crash
standin_prune
EOF
done

a="$repo-a:1" b="$repo-b:1"
# What one run of scripts/test-images builds, in order, on one line.
built() {
  env -u KELVO_TEST_IMAGES_REBUILD "$scratch/scripts/test-images" a-standin b-standin |
    sed -n 's/^test-images: building //p' | paste -sd' ' -
}
expect() {
  local what=$1 want=$2 got
  got=$(built)
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: built \"$got\", expected \"$want\"" >&2
    exit 1
  fi
  echo "ok: $what"
}
id() { docker image inspect -f '{{.Id}}' "$1"; }

expect "a first run builds each stand-in and its variant" "$a $a-crash $b $b-crash"
expect "unchanged sources build nothing" ""
touch "$scratch/tests/images/a-standin/src/server.py" "$scratch/tests/images/b-standin/Containerfile"
expect "files touched without a change build nothing" ""

replaced=("$(id "$a")" "$(id "$a-crash")")
kept="$(id "$b") $(id "$b-crash")"
echo "# changed" >>"$scratch/tests/images/a-standin/src/server.py"
expect "a changed source rebuilds that stand-in and its variant only" "$a $a-crash"
for old in "${replaced[@]}"; do
  if docker image inspect "$old" >/dev/null 2>&1; then
    echo "FAIL: the replaced image $old is still there" >&2
    exit 1
  fi
done
[ "$(id "$b") $(id "$b-crash")" = "$kept" ] || { echo "FAIL: the unchanged stand-in's images changed" >&2; exit 1; }
[ "$(docker image inspect -f '{{ index .Config.Labels "kelvo.test.source" }}' "$a-crash")" = \
  "$(docker image inspect -f '{{ index .Config.Labels "kelvo.test.source" }}' "$a")" ] ||
  { echo "FAIL: the variant does not carry its image's digest" >&2; exit 1; }
echo "ok: the replaced images are removed, the other stand-in's kept"

docker image rm "$b-crash" >/dev/null
expect "a variant that went missing is made again alone" "$b-crash"
