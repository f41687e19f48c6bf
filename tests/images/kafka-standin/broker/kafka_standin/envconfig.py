"""Writes the broker's properties file from the KAFKA_* environment, as the Kafka container images do:
KAFKA_ is dropped, the rest lower-cased, "_" becomes ".", "__" becomes "_" and "___" becomes "-"
(KAFKA_ADVERTISED_LISTENERS -> advertised.listeners).

  python3 -m kafka_standin.envconfig --flavour kraft|confluent|confluent-kraft --out FILE

The kraft flavour starts a single-node default broker when no KAFKA_* variable is set at all; the confluent
flavour (ZooKeeper mode, the 7.x images) insists on the variables its start scripts need, as that image does;
confluent-kraft (the 8.x images, which have no ZooKeeper mode) refuses ZooKeeper settings and insists on
CLUSTER_ID and the advertised listeners."""

import argparse
import os
import sys

EXCLUDED = {
    "KAFKA_VERSION", "KAFKA_HEAP_OPTS", "KAFKA_LOG4J_OPTS", "KAFKA_OPTS", "KAFKA_JMX_OPTS",
    "KAFKA_JVM_PERFORMANCE_OPTS", "KAFKA_GC_LOG_OPTS", "KAFKA_LOG4J_ROOT_LOGLEVEL", "KAFKA_LOG4J_LOGGERS",
    "KAFKA_TOOLS_LOG4J_LOGLEVEL", "KAFKA_JMX_HOSTNAME", "KAFKA_JMX_PORT", "KAFKA_DEBUG",
}

KRAFT_DEFAULTS = {
    "process.roles": "broker,controller",
    "node.id": "1",
    "controller.quorum.voters": "1@localhost:9093",
    "listeners": "PLAINTEXT://:9092,CONTROLLER://:9093",
    "advertised.listeners": "PLAINTEXT://localhost:9092",
    "controller.listener.names": "CONTROLLER",
    "inter.broker.listener.name": "PLAINTEXT",
    "listener.security.protocol.map": "CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT",
    "num.partitions": "1",
    "offsets.topic.replication.factor": "1",
}

DEPRECATED = {
    "KAFKA_PORT": "port is deprecated. Please use KAFKA_ADVERTISED_LISTENERS instead.",
    "KAFKA_ADVERTISED_PORT": "advertised.port is deprecated. Please use KAFKA_ADVERTISED_LISTENERS instead.",
    "KAFKA_HOST": "host is deprecated. Please use KAFKA_ADVERTISED_LISTENERS instead.",
    "KAFKA_ADVERTISED_HOST": "advertised.host is deprecated. Please use KAFKA_ADVERTISED_LISTENERS instead.",
}


def property_name(env_name):
    s = env_name[len("KAFKA_"):].lower()
    return s.replace("___", "\0").replace("__", "\1").replace("_", ".").replace("\0", "-").replace("\1", "_")


def from_environment(env):
    return {property_name(k): v for k, v in env.items()
            if k.startswith("KAFKA_") and k not in EXCLUDED and len(k) > len("KAFKA_")}


def main():
    parser = argparse.ArgumentParser(prog="configure")
    parser.add_argument("--flavour", choices=("kraft", "confluent", "confluent-kraft"), required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    env = os.environ
    props = from_environment(env)
    if args.flavour == "kraft":
        if not props:
            print("===> No KAFKA_* settings given: starting the single-node default broker.")
            props = dict(KRAFT_DEFAULTS)
    else:
        for name, message in DEPRECATED.items():
            if name in env:
                print(message, file=sys.stderr)
                return 1
        if args.flavour == "confluent-kraft":
            zookeeper = sorted(k for k in env if k.startswith("KAFKA_ZOOKEEPER_"))
            if zookeeper:
                print("%s is set, but this image runs Kafka in KRaft mode only: ZooKeeper mode was removed in "
                      "Confluent Platform 8.0. Configure KRaft (KAFKA_PROCESS_ROLES, KAFKA_CONTROLLER_QUORUM_VOTERS, "
                      "CLUSTER_ID) instead." % zookeeper[0], file=sys.stderr)
                return 1
            required_settings = ("CLUSTER_ID", "KAFKA_ADVERTISED_LISTENERS")
        else:
            required_settings = ("KAFKA_ZOOKEEPER_CONNECT", "KAFKA_ADVERTISED_LISTENERS")
        for required in required_settings:
            if not env.get(required, "").strip():
                print("Command [ensure %s] FAILED ! %s is required." % (required, required), file=sys.stderr)
                return 1
    for key, value in props.items():
        if "\n" in value or "\r" in value:
            print("The value of %s contains a line break" % key, file=sys.stderr)
            return 1
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for key in sorted(props):
            f.write("%s=%s\n" % (key, props[key]))
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
