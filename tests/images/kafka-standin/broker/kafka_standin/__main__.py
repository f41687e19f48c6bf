"""Command line: python3 -m kafka_standin --mode kraft|zookeeper --config PROPERTIES [--cluster-id ID]"""

import argparse
import sys

from .config import BrokerConfig, ConfigError, read_properties
from .server import log_line, main


def run():
    parser = argparse.ArgumentParser(prog="kafka_standin")
    parser.add_argument("--mode", choices=("kraft", "zookeeper"), required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--cluster-id")
    args = parser.parse_args()
    try:
        config = BrokerConfig(read_properties(args.config), args.mode, args.cluster_id)
    except (ConfigError, OSError) as e:
        log_line("ERROR", "Exiting Kafka due to fatal exception during startup: %s" % e, "kafka.Kafka$")
        sys.exit(1)
    main(config)


run()
