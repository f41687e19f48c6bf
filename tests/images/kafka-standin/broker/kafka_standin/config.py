"""Broker settings from a Java properties file, checked the way a Kafka broker checks them at start.

Listeners are taken strictly from `listeners`, `advertised.listeners` and `listener.security.protocol.map`:
nothing is guessed, so a container started with the wrong settings fails or advertises the wrong address."""

import base64
import re
import socket


class ConfigError(Exception):
    pass


KNOWN = {
    "listeners", "advertised.listeners", "listener.security.protocol.map", "inter.broker.listener.name",
    "security.inter.broker.protocol", "controller.listener.names", "process.roles", "node.id", "broker.id",
    "controller.quorum.voters", "controller.quorum.bootstrap.servers", "zookeeper.connect",
    "zookeeper.connection.timeout.ms", "zookeeper.session.timeout.ms", "auto.create.topics.enable",
    "num.partitions", "default.replication.factor", "message.max.bytes", "delete.topic.enable",
    "offsets.topic.replication.factor", "transaction.state.log.replication.factor",
    "transaction.state.log.min.isr", "group.initial.rebalance.delay.ms", "log.dirs", "log.dir",
    "broker.rack", "leader.imbalance.check.interval.seconds",
}

DEFAULT_PROTOCOL_MAP = {"PLAINTEXT": "PLAINTEXT", "SSL": "SSL", "SASL_PLAINTEXT": "SASL_PLAINTEXT",
                        "SASL_SSL": "SASL_SSL"}
_ENDPOINT = re.compile(r"^(.*)://\[?([0-9a-zA-Z\-%._:]*)\]?:(-?[0-9]+)$")


def read_properties(path):
    props = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#!":
                continue
            m = re.match(r"^([^=:\s]+)\s*[=:\s]\s*(.*)$", line)
            if m:
                props[m.group(1)] = m.group(2)
            else:
                props[line] = ""
    return props


class Endpoint:
    def __init__(self, name, host, port):
        self.name = name
        self.host = host
        self.port = port

    def __repr__(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d" % (self.name, host, self.port)

    def __eq__(self, other):
        return isinstance(other, Endpoint) and (self.name, self.host, self.port) == (other.name, other.host, other.port)


def parse_endpoints(text, what):
    """`NAME://host:port` entries separated by commas; names are upper-cased as Kafka does."""
    endpoints = []
    for part in (p.strip() for p in text.split(",")):
        if not part:
            continue
        m = _ENDPOINT.match(part)
        if not m:
            raise ConfigError("Unable to parse %s to a broker endpoint (in %s)" % (part, what))
        name, host, port = m.group(1).upper(), m.group(2), int(m.group(3))
        if not name or not re.match(r"^[A-Z0-9_.\-]+$", name):
            raise ConfigError("Invalid listener name '%s' in %s" % (m.group(1), what))
        if not 0 <= port <= 65535:
            raise ConfigError("Invalid port %d in %s" % (port, what))
        endpoints.append(Endpoint(name, host, port))
    names = [e.name for e in endpoints]
    dup = sorted({n for n in names if names.count(n) > 1})
    if dup:
        raise ConfigError("Each listener must have a different name, listeners: %s (in %s)" % (text, what))
    return endpoints


def parse_protocol_map(text):
    result = {}
    for part in (p.strip() for p in text.split(",")):
        if not part:
            continue
        if ":" not in part:
            raise ConfigError("Invalid value %s for configuration listener.security.protocol.map: "
                              "Map entry '%s' is improperly formatted" % (text, part))
        name, proto = (x.strip() for x in part.split(":", 1))
        proto = proto.upper()
        if proto not in DEFAULT_PROTOCOL_MAP:
            raise ConfigError("Invalid value %s for configuration listener.security.protocol.map: "
                              "No enum constant for security protocol %s" % (text, proto))
        result[name.upper()] = proto
    return result


def _int(props, key, default, minimum=None):
    raw = props.get(key)
    if raw is None or raw.strip() == "":
        return default
    try:
        value = int(raw.strip())
    except ValueError:
        raise ConfigError("Invalid value %s for configuration %s: Not a number of type INT" % (raw, key))
    if minimum is not None and value < minimum:
        raise ConfigError("Invalid value %s for configuration %s: Value must be at least %d" % (raw, key, minimum))
    return value


def _bool(props, key, default):
    raw = props.get(key)
    if raw is None or raw.strip() == "":
        return default
    v = raw.strip().lower()
    if v not in ("true", "false"):
        raise ConfigError("Invalid value %s for configuration %s: Expected value to be either true or false" % (raw, key))
    return v == "true"


def valid_cluster_id(text):
    try:
        raw = base64.urlsafe_b64decode(text + "==")
    except Exception:
        return False
    return len(text) == 22 and len(raw) == 16


class BrokerConfig:
    def __init__(self, props, mode, cluster_id=None):
        self.props = props
        self.mode = mode
        self.warnings = ["The configuration '%s' was supplied but isn't a known config." % k
                         for k in sorted(props) if k not in KNOWN]

        self.protocol_map = (parse_protocol_map(props["listener.security.protocol.map"])
                             if props.get("listener.security.protocol.map", "").strip() else dict(DEFAULT_PROTOCOL_MAP))
        self.listeners = parse_endpoints(props.get("listeners", "PLAINTEXT://:9092"), "listeners")
        if not self.listeners:
            raise ConfigError("listeners must contain at least one listener")
        ports = [e.port for e in self.listeners if e.port != 0]
        if len(ports) != len(set(ports)):
            raise ConfigError("Each listener must have a different port, listeners: %s" % props.get("listeners"))
        for e in self.listeners:
            proto = self.protocol_map.get(e.name)
            if proto is None:
                raise ConfigError("No security protocol defined for listener %s" % e.name)
            if proto != "PLAINTEXT":
                raise ConfigError("Listener %s uses %s; this broker serves PLAINTEXT listeners only" % (e.name, proto))

        self.auto_create_topics = _bool(props, "auto.create.topics.enable", True)
        self.delete_topic_enable = _bool(props, "delete.topic.enable", True)
        self.num_partitions = _int(props, "num.partitions", 1, 1)
        self.default_replication_factor = _int(props, "default.replication.factor", 1, 1)
        self.message_max_bytes = _int(props, "message.max.bytes", 1048588, 0)
        self.rack = props.get("broker.rack") or None

        if "inter.broker.listener.name" in props and props["inter.broker.listener.name"].strip():
            if "security.inter.broker.protocol" in props:
                raise ConfigError("Only one of inter.broker.listener.name and security.inter.broker.protocol should be set.")
            self.inter_broker_listener = props["inter.broker.listener.name"].strip().upper()
        else:
            self.inter_broker_listener = props.get("security.inter.broker.protocol", "PLAINTEXT").strip().upper()

        if mode == "kraft":
            self._kraft(props, cluster_id)
        elif mode == "zookeeper":
            self._zookeeper(props)
        else:
            raise ConfigError("unknown mode %s" % mode)

        names = {e.name for e in self.listeners}
        if self.is_broker and self.inter_broker_listener not in names:
            raise ConfigError("inter.broker.listener.name must be a listener name defined in listeners. "
                              "The valid options based on currently configured listeners are %s"
                              % ",".join(e.name for e in self.listeners))
        if "advertised.listeners" in props:
            advertised = parse_endpoints(props["advertised.listeners"], "advertised.listeners")
        else:
            advertised = [Endpoint(e.name, e.host, e.port) for e in self.listeners
                          if e.name not in self.controller_listeners]
        self.static_advertised = self.check_advertised(advertised)

    def _kraft(self, props, cluster_id):
        roles_text = props.get("process.roles", "").strip()
        if not roles_text:
            raise ConfigError("Missing required configuration \"process.roles\" which has no default value.")
        roles = [r.strip() for r in roles_text.split(",") if r.strip()]
        for r in roles:
            if r not in ("broker", "controller"):
                raise ConfigError("Invalid value %s for configuration process.roles: Unknown process role '%s' "
                                  "(only 'broker' and 'controller' are allowed roles)" % (roles_text, r))
        self.is_broker = "broker" in roles
        self.is_controller = "controller" in roles
        if not self.is_broker:
            raise ConfigError("This broker runs process.roles containing 'broker' only (got %s)" % roles_text)
        node = _int(props, "node.id", None)
        broker = _int(props, "broker.id", None)
        if node is not None and broker is not None and node != broker:
            raise ConfigError("If both node.id and broker.id are defined, they must be the same value. "
                              "Found node.id=%d, broker.id=%d" % (node, broker))
        self.node_id = node if node is not None else broker
        if self.node_id is None or self.node_id < 0:
            raise ConfigError("Missing configuration `node.id` which is required when process.roles is defined "
                              "(i.e. when running in KRaft mode).")
        self.controller_listeners = [n.strip().upper() for n in props.get("controller.listener.names", "").split(",") if n.strip()]
        if not self.controller_listeners:
            raise ConfigError("controller.listener.names must contain at least one value when running KRaft with "
                              "just the broker role")
        names = {e.name for e in self.listeners}
        if self.is_controller:
            missing = [n for n in self.controller_listeners if n not in names]
            if missing:
                raise ConfigError("controller.listener.names must only contain values appearing in the 'listeners' "
                                  "configuration when running the KRaft controller role (missing: %s)" % ",".join(missing))
        for n in self.controller_listeners:
            if n not in self.protocol_map:
                raise ConfigError("No security protocol defined for listener %s" % n)
        if self.inter_broker_listener in self.controller_listeners:
            raise ConfigError("The listener name %s is used by both inter.broker.listener.name and "
                              "controller.listener.names" % self.inter_broker_listener)
        voters_text = props.get("controller.quorum.voters", "").strip()
        self.voters = {}
        for part in (p.strip() for p in voters_text.split(",") if p.strip()):
            m = re.match(r"^(-?\d+)@\[?([^\]]*)\]?:(\d+)$", part)
            if not m:
                raise ConfigError("Invalid value %s for configuration controller.quorum.voters: "
                                  "Failed to parse a voter entry %s" % (voters_text, part))
            self.voters[int(m.group(1))] = (m.group(2), int(m.group(3)))
        if not self.voters and not props.get("controller.quorum.bootstrap.servers", "").strip():
            raise ConfigError("Missing required configuration controller.quorum.voters or "
                              "controller.quorum.bootstrap.servers")
        if self.is_controller and self.voters and self.node_id not in self.voters:
            raise ConfigError("If process.roles contains controller, the node id %d must be included in the set "
                              "of voters controller.quorum.voters=%s" % (self.node_id, sorted(self.voters)))
        if cluster_id is None or not valid_cluster_id(cluster_id):
            raise ConfigError("Cluster ID string %r does not appear to be a valid UUID (22 characters of "
                              "base64url encoding 16 bytes)" % cluster_id)
        self.cluster_id = cluster_id
        self.zookeeper_connect = None

    def _zookeeper(self, props):
        if props.get("process.roles", "").strip():
            raise ConfigError("This image runs the broker in ZooKeeper mode: process.roles must not be set")
        self.zookeeper_connect = props.get("zookeeper.connect", "").strip()
        if not self.zookeeper_connect:
            raise ConfigError("Missing required configuration \"zookeeper.connect\" which has no default value.")
        self.zookeeper_connection_timeout_ms = _int(props, "zookeeper.connection.timeout.ms", 18000, 1)
        self.zookeeper_session_timeout_ms = _int(props, "zookeeper.session.timeout.ms", 18000, 1)
        self.leader_imbalance_check_interval_seconds = _int(props, "leader.imbalance.check.interval.seconds", 300, 1)
        broker = _int(props, "broker.id", -1)
        self.node_id = 1001 if broker < 0 else broker
        self.is_broker = True
        self.is_controller = True
        self.controller_listeners = []
        self.voters = {}
        self.cluster_id = None

    def check_advertised(self, advertised):
        """The rules for advertised listeners, for the static setting and for a dynamic change alike."""
        names = {e.name for e in self.listeners}
        for e in advertised:
            if e.name not in names:
                raise ConfigError("advertised.listeners listener names must be equal to or a subset of the ones "
                                  "defined in listeners. Found %s. The valid options based on the current "
                                  "configuration are %s" % (e.name, ",".join(sorted(names))))
            if e.host == "0.0.0.0":
                raise ConfigError("advertised.listeners cannot use the nonroutable meta-address 0.0.0.0. "
                                  "Use a routable IP address.")
            if e.name in self.controller_listeners:
                raise ConfigError("The advertised.listeners config must not contain KRaft controller listeners "
                                  "from controller.listener.names when process.roles contains the broker role "
                                  "because Kafka clients that send requests via advertised listeners do not send "
                                  "requests to KRaft controllers -- they only send requests to KRaft brokers.")
        if self.is_broker and self.inter_broker_listener not in {e.name for e in advertised}:
            raise ConfigError("inter.broker.listener.name must be a listener name defined in advertised.listeners. "
                              "The valid options based on currently configured listeners are %s"
                              % ",".join(e.name for e in advertised))
        resolved = []
        for e in advertised:
            host = e.host if e.host else socket.getfqdn()
            resolved.append(Endpoint(e.name, host, e.port))
        return resolved
