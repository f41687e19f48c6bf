# shellcheck shell=bash disable=SC2154  # images, work and the helper functions come from scripts/test-images
# Kafka stand-in images (a Kafka-protocol broker in Python, not Kafka), sourced by scripts/test-images:
#   apache/kafka:4.3.1            KRaft flavour
#   confluentinc/cp-kafka:7.9.1   Confluent Platform 7: ZooKeeper mode, with Debian's ZooKeeper in the image
#   confluentinc/cp-kafka:8.2.2   Confluent Platform 8: KRaft only, made from the 7.9.1 one without ZooKeeper
#   <each>-silent -blackhole -crash -late -createfail -clearfail -trace -nobalance   fault variants (README.md), each
#   also as kelvo-test/kafka-<fault>:4.3.1, :7.9.1 and :8.2.2, reachable by image name with those tags
#   kelvo-test/kcat:1             Debian's kcat as a client container
# The two broker images carry a digest of their sources as a label; an image built from other sources is
# rebuilt together with its variants, so a machine that kept an older image never tests old broker code.

kafka_standin_dir="$images/kafka-standin"

# kafka_standin_sum FOLDER...: digest of the sources of an image made from those flavour folders.
kafka_standin_sum() {
  (cd "$kafka_standin_dir" && find broker bin "$@" -type f ! -path '*/__pycache__/*' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
}

# kafka_standin_current REF SUM: the image exists and was built from sources with that digest.
kafka_standin_current() {
  present "$1" &&
    [ "$(docker image inspect -f '{{ index .Config.Labels "kelvo.kafka-standin.sum" }}' "$1" 2>/dev/null)" = "$2" ]
}

# kafka_standin_image REF FLAVOUR_FOLDER [BASE_FOLDER...]: the broker image of one flavour, built when missing
# or stale. An image made FROM another stand-in names that one's folders too, so that it is made again with it.
kafka_standin_image() {
  local ref=$1 flavour=$2 context="$work/kafka-standin-$2" old sum
  sum=$(kafka_standin_sum "${@:2}")
  if kafka_standin_current "$ref" "$sum"; then
    kafka_standin_variants "$ref" "$sum"
    return 0
  fi
  old=$(docker image inspect -f '{{ .Id }}' "$ref" 2>/dev/null || true)
  rm -rf "$context" && mkdir -p "$context"
  cp -r "$kafka_standin_dir/$flavour/." "$context/"
  cp -r "$kafka_standin_dir/broker/kafka_standin" "$context/"
  rm -rf "$context/kafka_standin/__pycache__"
  cp "$kafka_standin_dir/bin/kafka-configs" "$context/"
  echo "LABEL kelvo.kafka-standin.sum=$sum" >>"$context/Containerfile"
  build "$ref" "$context"
  kafka_standin_variants "$ref" "$sum"
  # The replaced image, once no tag and no variant holds it.
  [ -z "$old" ] || docker image rm "$old" >/dev/null 2>&1 || true
}

# kafka_standin_variants REF SUM: the fault variants of one broker image; a variant of an older build is
# made again.
kafka_standin_variants() {
  local ref=$1 sum=$2 spec tag alias
  for spec in \
    "silent STANDIN_FAULT=silent" \
    "blackhole STANDIN_FAULT=blackhole" \
    "crash STANDIN_FAULT=crash" \
    "late STANDIN_LISTEN_DELAY_MS=1000" \
    "createfail STANDIN_ERRORS=CreateTopics=29" \
    "clearfail STANDIN_ERRORS=DeleteRecords=29" \
    "trace STANDIN_TRACE=1" \
    "nobalance STANDIN_BALANCING_DELAY_MS=600000"; do
    tag="$ref-${spec%% *}"
    alias="kelvo-test/kafka-${spec%% *}:${ref##*:}"
    kafka_standin_current "$tag" "$sum" || docker image rm "$tag" "$alias" >/dev/null 2>&1 || true
    # shellcheck disable=SC2086
    variant "$tag" "$ref" ${spec#* }
    docker tag "$tag" "$alias"
  done
}

kafka_standin_image "apache/kafka:4.3.1" kraft
kafka_standin_image "confluentinc/cp-kafka:7.9.1" zookeeper
kafka_standin_image "confluentinc/cp-kafka:8.2.2" cp-kraft zookeeper
present "kelvo-test/kcat:1" || build "kelvo-test/kcat:1" "$kafka_standin_dir/kcat"
