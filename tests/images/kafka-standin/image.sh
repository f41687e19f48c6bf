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

# shellcheck source=/dev/null
source "$root/scripts/standin-image.sh"

kafka_standin_dir="$images/kafka-standin"

# kafka_standin_context CONTEXT: the build context of the flavour folder $kafka_standin_flavour.
kafka_standin_context() {
  cp -r "$kafka_standin_dir/$kafka_standin_flavour/." "$1/"
  cp -r "$kafka_standin_dir/broker/kafka_standin" "$1/"
  cp "$kafka_standin_dir/bin/kafka-configs" "$1/"
}

# kafka_standin_image REF FLAVOUR_FOLDER [BASE_FOLDER...]: the broker image of one flavour and its fault
# variants, built when missing or stale. An image made FROM another stand-in names that one's folders too, so
# that it is made again with it.
kafka_standin_image() {
  local ref=$1 spec fault
  kafka_standin_flavour=$2
  standin_image "$ref" kelvo.kafka-standin.sum "$(standin_sum "$kafka_standin_dir" broker bin "${@:2}")" \
    kafka_standin_context
  for spec in \
    "silent STANDIN_FAULT=silent" \
    "blackhole STANDIN_FAULT=blackhole" \
    "crash STANDIN_FAULT=crash" \
    "late STANDIN_LISTEN_DELAY_MS=1000" \
    "createfail STANDIN_ERRORS=CreateTopics=29" \
    "clearfail STANDIN_ERRORS=DeleteRecords=29" \
    "trace STANDIN_TRACE=1" \
    "nobalance STANDIN_BALANCING_DELAY_MS=600000"; do
    fault=${spec%% *}
    # shellcheck disable=SC2086
    standin_variant "$fault" ${spec#* }
    docker tag "$ref-$fault" "kelvo-test/kafka-$fault:${ref##*:}"
  done
}

kafka_standin_image "apache/kafka:4.3.1" kraft
kafka_standin_image "confluentinc/cp-kafka:7.9.1" zookeeper
kafka_standin_image "confluentinc/cp-kafka:8.2.2" cp-kraft zookeeper
# The replaced images, once no tag and no variant holds them.
standin_prune
present "kelvo-test/kcat:1" || build "kelvo-test/kcat:1" "$kafka_standin_dir/kcat"
