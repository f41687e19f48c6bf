#!/usr/bin/python3
"""Checks the Kafka stand-in images with independent clients: Debian's kcat on the host and in a container,
librdkafka's admin API (client-check.c, built here), and a few raw requests no client sends on purpose.

Containers are started the way the kafka kind's container layers start them (environment, entrypoint and
command, the start script written after start for KRaft and for the Confluent Platform 8 image, kafka-configs
after start for ZooKeeper), including the variants of each that must fail. Build the images first:

    scripts/test-images kafka-standin
    /usr/bin/python3 tests/images/kafka-standin/check.py [SECTION...]

Sections: kraft cp-kraft zookeeper refusals faults (all when none is named). Needs docker, kcat, gcc and
librdkafka-dev. Every container and network it makes is removed at the end, also when a check fails."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KRAFT = "apache/kafka:4.3.1"
ZOOKEEPER = "confluentinc/cp-kafka:7.9.1"
CP_KRAFT = "confluentinc/cp-kafka:8.2.2"
KCAT_IMAGE = "kelvo-test/kcat:1"
PREFIX = "kafka-standin-check-%d" % os.getpid()
SCRIPT = "/opt/kafka/start_broker.sh"
CP_SCRIPT = "/tmp/kelvo_start_broker.sh"

APACHE_ENV = {
    "KAFKA_LISTENERS": "PLAINTEXT://0.0.0.0:9092,BROKER://0.0.0.0:9093,CONTROLLER://0.0.0.0:9094",
    "CLUSTER_ID": "3Q2d7zMrC-tEMoH--G91yz",
    "KAFKA_PROCESS_ROLES": "broker,controller",
    "KAFKA_CONTROLLER_LISTENER_NAMES": "CONTROLLER",
    "KAFKA_LISTENER_SECURITY_PROTOCOL_MAP": "BROKER:PLAINTEXT,PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT",
    "KAFKA_INTER_BROKER_LISTENER_NAME": "BROKER",
    "KAFKA_ADVERTISED_LISTENERS": "PLAINTEXT://localhost:9092,BROKER://localhost:9092",
    "KAFKA_BROKER_ID": "1",
    "KAFKA_OFFSETS_TOPIC_REPLICATION_FACTOR": "1",
    "KAFKA_CONTROLLER_QUORUM_VOTERS": "1@localhost:9094",
}
CONFLUENT_ENV = {
    "KAFKA_ZOOKEEPER_CONNECT": "localhost:2181",
    "KAFKA_LISTENERS": "PLAINTEXT://0.0.0.0:9093,BROKER://0.0.0.0:9092",
    "KAFKA_LISTENER_SECURITY_PROTOCOL_MAP": "BROKER:PLAINTEXT,PLAINTEXT:PLAINTEXT",
    "KAFKA_INTER_BROKER_LISTENER_NAME": "BROKER",
    "KAFKA_ADVERTISED_LISTENERS": "PLAINTEXT://localhost:9093,BROKER://localhost:9092",
    "KAFKA_BROKER_ID": "1",
    "KAFKA_OFFSETS_TOPIC_REPLICATION_FACTOR": "1",
    "CLUSTER_ID": "3Q2d7zMrC-tEMoH--G91yz",
}
CP_KRAFT_ENV = {
    "CLUSTER_ID": "3Q2d7zMrC-tEMoH--G91yz",
    "KAFKA_NODE_ID": "1",
    "KAFKA_PROCESS_ROLES": "broker,controller",
    "KAFKA_CONTROLLER_QUORUM_VOTERS": "1@localhost:9094",
    "KAFKA_LISTENERS": "PLAINTEXT://0.0.0.0:9093,BROKER://0.0.0.0:9092,CONTROLLER://0.0.0.0:9094",
    "KAFKA_CONTROLLER_LISTENER_NAMES": "CONTROLLER",
    "KAFKA_LISTENER_SECURITY_PROTOCOL_MAP": "CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT,BROKER:PLAINTEXT",
    "KAFKA_INTER_BROKER_LISTENER_NAME": "BROKER",
    "KAFKA_OFFSETS_TOPIC_REPLICATION_FACTOR": "1",
    "KAFKA_TRANSACTION_STATE_LOG_REPLICATION_FACTOR": "1",
    "KAFKA_TRANSACTION_STATE_LOG_MIN_ISR": "1",
}
CONFLUENT_COMMAND = ("\necho 'clientPort=2181' > zookeeper.properties;\n"
                     "echo 'dataDir=/var/lib/zookeeper/data' >> zookeeper.properties;\n"
                     "echo 'dataLogDir=/var/lib/zookeeper/log' >> zookeeper.properties;\n"
                     "zookeeper-server-start zookeeper.properties &\n"
                     ". /etc/confluent/docker/bash-config &&\n"
                     "/etc/confluent/docker/configure &&\n"
                     "/etc/confluent/docker/launch")
KRAFT_READY = "Kafka Server started"
ZK_READY = "Creating new log file"
# Written when the broker applies a change of its settings (kafka-configs); the controller's leader-balancing
# line comes on a timer instead: 5 s after it became controller, then every 300 s.
ZK_AFTER_CONFIGS = "Processing override for entityPath: brokers/1"
ZK_BALANCING = "Checking need to trigger auto leader balancing"


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def ok(self, cond, text, detail=""):
        if cond:
            self.passed += 1
            print("ok   %s" % text, flush=True)
        else:
            self.failed += 1
            print("FAIL %s%s" % (text, ("\n     " + str(detail).strip().replace("\n", "\n     ")) if detail else ""),
                  flush=True)
        return cond


checks = Checks()
containers = []
networks = []


def run(args, timeout=60, input=None):
    try:
        return subprocess.run(args, input=input, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, 124, e.stdout or "", (e.stderr or "") + "\n(timed out)")


def docker(*args, timeout=60, input=None):
    return run(["docker"] + list(args), timeout=timeout, input=input)


def name(suffix):
    return "%s-%s" % (PREFIX, suffix)


def network(suffix):
    n = name(suffix)
    docker("network", "create", n)
    networks.append(n)
    return n


def create(cname, image, env, command, entrypoint=None, net=None, publish=None):
    args = ["create", "--name", cname]
    for k, v in env.items():
        args += ["-e", "%s=%s" % (k, v)]
    if publish:
        args += ["-p", "127.0.0.1::%d/tcp" % publish]
    if net:
        args += ["--network", net]
    if entrypoint:
        args += ["--entrypoint", entrypoint]
    args.append(image)
    args += command
    containers.append(cname)
    res = docker(*args)
    if res.returncode != 0:
        raise RuntimeError("docker create %s: %s" % (cname, res.stderr))


def host_port(cname, port):
    res = docker("port", cname, "%d/tcp" % port)
    for line in res.stdout.splitlines():
        if line.startswith("127.0.0.1:"):
            return int(line.rsplit(":", 1)[1])
    raise RuntimeError("no host port for %s %d: %s %s" % (cname, port, res.stdout, res.stderr))


def running(cname):
    return docker("inspect", "-f", "{{.State.Running}}", cname).stdout.strip() == "true"


def stdout_of(cname):
    return docker("logs", cname).stdout


def wait_log(cname, text, timeout=30.0, count=1):
    """Waits for text on the container's standard output; False when it exits or the time passes first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if stdout_of(cname).count(text) >= count:
            return True
        if not running(cname):
            return stdout_of(cname).count(text) >= count
        time.sleep(0.1)
    return False


def logs(cname):
    res = docker("logs", "--tail", "40", cname)
    return res.stdout + res.stderr


# ------------------------------------------------------------------ the container layers, as the kind runs them

def start_kraft(cname, image=KRAFT, net=None, advertise_port=None, atomic=False, extra_env=None):
    """KRaft layer: bash polls for the start script; after start the script is written with the advertised
    PLAINTEXT address 127.0.0.1:<host port> (or advertise_port). Returns the host port of 9092."""
    env = dict(APACHE_ENV, **(extra_env or {}))
    if net:
        env["KAFKA_LISTENER_SECURITY_PROTOCOL_MAP"] = "CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT,BROKER:PLAINTEXT,DOCKER:PLAINTEXT"
        env["KAFKA_LISTENERS"] = "PLAINTEXT://0.0.0.0:9092,BROKER://0.0.0.0:9093,CONTROLLER://0.0.0.0:9094,DOCKER://0.0.0.0:29092"
        command = ("while [ ! -f %s ]; do sleep 0.1; done; "
                   "sed -i 's|KAFKA_ADVERTISED_LISTENERS=\\(.*\\)|KAFKA_ADVERTISED_LISTENERS=\\1,DOCKER://%s:29092|' %s; "
                   "chmod 755 %s && %s" % (SCRIPT, cname, SCRIPT, SCRIPT, SCRIPT))
    else:
        command = "while [ ! -f %s  ]; do sleep 0.1; done; chmod 755 %s && %s" % (SCRIPT, SCRIPT, SCRIPT)
    create(cname, image, env, ["-c", command], entrypoint="bash", net=net, publish=9092)
    docker("start", cname)
    port = host_port(cname, 9092)
    text = ("#!/usr/bin/env bash\nexport KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://127.0.0.1:%d,BROKER://localhost:9093\n"
            "/etc/kafka/docker/run \n" % (advertise_port or port))
    write = ("echo '%s' > %s.tmp && mv %s.tmp %s" % (text, SCRIPT, SCRIPT, SCRIPT) if atomic
             else "echo '%s' > %s" % (text, SCRIPT))
    res = docker("exec", cname, "sh", "-c", write)
    if res.returncode != 0:
        raise RuntimeError("writing the start script: %s" % res.stderr)
    return port


def start_cp_kraft(cname, image=CP_KRAFT, net=None, extra_env=None):
    """Confluent Platform 8 layer: a combined KRaft node from the cp-kafka environment; bash polls for a start
    script, written (printf, temporary name, rename) after start with the advertised listeners, that runs
    the image's own start. Returns the host port of 9093."""
    env = dict(CP_KRAFT_ENV, **(extra_env or {}))
    docker_entry = ""
    if net:
        env["KAFKA_LISTENERS"] += ",DOCKER://0.0.0.0:29092"
        env["KAFKA_LISTENER_SECURITY_PROTOCOL_MAP"] += ",DOCKER:PLAINTEXT"
        docker_entry = ",DOCKER://%s:29092" % cname
    command = "while [ ! -f %s ]; do sleep 0.1; done; chmod 755 %s && exec %s" % (CP_SCRIPT, CP_SCRIPT, CP_SCRIPT)
    create(cname, image, env, ["/bin/bash", "-c", command], net=net, publish=9093)
    docker("start", cname)
    port = host_port(cname, 9093)
    write = ("printf '%%s\\n' '#!/usr/bin/env bash' 'export KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://127.0.0.1:%d,"
             "BROKER://localhost:9092%s' 'exec /etc/confluent/docker/run' > %s.partial && mv %s.partial %s"
             % (port, docker_entry, CP_SCRIPT, CP_SCRIPT, CP_SCRIPT))
    res = docker("exec", cname, "sh", "-c", write)
    if res.returncode != 0:
        raise RuntimeError("writing the start script: %s" % res.stderr)
    return port


def kafka_configs(cname, value):
    return docker("exec", cname, "kafka-configs", "--alter", "--bootstrap-server", "0.0.0.0:9092",
                  "--entity-type", "brokers", "--entity-name", "1", "--add-config", "advertised.listeners=[%s]" % value,
                  timeout=60)


def start_zookeeper(cname, image=ZOOKEEPER, net=None, configs=True, keep_docker=False):
    """ZooKeeper layer: the image's own command with ZooKeeper in the background; ready on "Creating new log
    file"; then kafka-configs sets the advertised listeners. Returns the host port of 9093."""
    env = dict(CONFLUENT_ENV)
    if net:
        env["KAFKA_LISTENER_SECURITY_PROTOCOL_MAP"] = "PLAINTEXT:PLAINTEXT,BROKER:PLAINTEXT,DOCKER:PLAINTEXT"
        env["KAFKA_LISTENERS"] = "PLAINTEXT://0.0.0.0:9093,BROKER://0.0.0.0:9092,DOCKER://0.0.0.0:29092"
        env["KAFKA_ADVERTISED_LISTENERS"] = "PLAINTEXT://localhost:9093,BROKER://localhost:9092,DOCKER://%s:29092" % cname
    create(cname, image, env, ["/bin/bash", "-c", CONFLUENT_COMMAND], net=net, publish=9093)
    docker("start", cname)
    port = host_port(cname, 9093)
    if not checks.ok(wait_log(cname, ZK_READY), "%s: \"%s\" on stdout" % (cname, ZK_READY), logs(cname)):
        raise RuntimeError("ZooKeeper flavour did not get ready")
    if configs:
        value = "PLAINTEXT://127.0.0.1:%d,BROKER://localhost:9092" % port
        if keep_docker:
            value += ",DOCKER://%s:29092" % cname
        res = kafka_configs(cname, value)
        checks.ok(res.returncode == 0, "%s: kafka-configs exits 0" % cname, res.stdout + res.stderr)
        checks.ok(wait_log(cname, ZK_AFTER_CONFIGS, 10), "%s: \"%s\" on stdout" % (cname, ZK_AFTER_CONFIGS), logs(cname))
    return port


# ------------------------------------------------------------------ kcat

def kcat(args, input=None, timeout=30):
    return run(["kcat"] + args, input=input, timeout=timeout)


def kcat_in(net, args, input=None, timeout=40):
    cname = name("kcat-%d" % len(containers))
    containers.append(cname)
    return docker("run", "--rm", "-i", "--name", cname, "--network", net, KCAT_IMAGE, *args, input=input,
                  timeout=timeout)


def brokers_of(result):
    try:
        meta = json.loads(result.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None
    return [b["name"] for b in meta.get("brokers", [])]


def topic_error(result, topic):
    try:
        meta = json.loads(result.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return "no metadata: " + result.stderr
    for t in meta.get("topics", []):
        if t["topic"] == topic:
            return t.get("error")
    return "topic missing from the answer"


def round_trip(runner, bootstrap, topic, label, count=50):
    lines = "".join("k%d:value-%d\n" % (i, i) for i in range(count))
    res = runner(["-b", bootstrap, "-P", "-t", topic, "-K:", "-X", "message.timeout.ms=5000"], input=lines)
    checks.ok(res.returncode == 0, "%s: kcat produces %d records to %s" % (label, count, topic), res.stderr)
    res = runner(["-b", bootstrap, "-C", "-t", topic, "-o", "beginning", "-e", "-q", "-f", "%o|%k|%s\\n"])
    expected = ["%d|k%d|value-%d" % (i, i, i) for i in range(count)]
    checks.ok(res.stdout.split() == expected, "%s: kcat reads the %d records back in order" % (label, count),
              res.stdout[-300:] + res.stderr[-300:])


def produce_fails(runner, bootstrap, topic, label, extra=()):
    res = runner(["-b", bootstrap, "-P", "-t", topic, "-X", "message.timeout.ms=3000"] + list(extra), input="x\n",
                 timeout=40)
    checks.ok(res.returncode != 0 or "Delivery failed" in res.stderr, label, res.stdout + res.stderr)


# ------------------------------------------------------------------ raw requests (what no client sends on purpose)

def crc32c_bitwise(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def zigzag(n):
    n = (n << 1) ^ (n >> 63)
    out = bytearray()
    while True:
        if n < 0x80:
            out.append(n)
            return bytes(out)
        out.append((n & 0x7F) | 0x80)
        n >>= 7


def record_batch(value, magic=2, flip=False):
    body = b"\x00" + zigzag(0) + zigzag(0) + zigzag(-1) + zigzag(len(value)) + value + zigzag(0)
    record = zigzag(len(body)) + body
    ts = int(time.time() * 1000)
    tail = struct.pack(">hiqqqhii", 0, 0, ts, ts, -1, -1, -1, 1) + record
    crc = crc32c_bitwise(tail)
    if flip:
        tail = tail[:-2] + bytes([tail[-2] ^ 0x01]) + tail[-1:]
    return struct.pack(">qiibI", 0, 4 + 1 + 4 + len(tail), 0, magic, crc) + tail


def string(s):
    b = s.encode()
    return struct.pack(">h", len(b)) + b


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.correlation = 0

    def request(self, key, version, body, flexible_header=False):
        self.correlation += 1
        header = struct.pack(">hhi", key, version, self.correlation) + string("raw-check")
        if flexible_header:
            header += b"\x00"
        frame = header + body
        self.sock.sendall(struct.pack(">i", len(frame)) + frame)
        size = struct.unpack(">i", self._read(4))[0]
        data = self._read(size)
        if struct.unpack_from(">i", data)[0] != self.correlation:
            raise RuntimeError("correlation mismatch")
        return data[4:]

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("closed by the broker")
            out += chunk
        return out

    def closed_after(self, key, version, body):
        try:
            self.request(key, version, body)
        except (ConnectionError, socket.timeout, OSError):
            return True
        return False


def produce_error(port, topic, records):
    body = struct.pack(">hhi", -1, -1, 5000) + struct.pack(">i", 1) + string(topic) + struct.pack(">i", 1)
    body += struct.pack(">ii", 0, len(records)) + records
    data = Raw(port).request(0, 7, body)
    # topics[1] name partitions[1] index error ...
    pos = 4 + 2 + len(topic.encode()) + 4 + 4
    return struct.unpack_from(">h", data, pos)[0]


def raw_checks(port, label):
    r = Raw(port)
    data = r.request(18, 9, b"\x0ckelvo-check\x021\x00", flexible_header=True)
    error, count = struct.unpack_from(">hi", data)
    entries = [struct.unpack_from(">hhh", data, 6 + 6 * i) for i in range(count)]
    checks.ok(error == 35 and entries == [(18, 0, 3)],
              "%s: ApiVersions v9 answers UNSUPPORTED_VERSION in v0 with ApiVersions 0..3" % label, (error, entries))
    data = r.request(18, 3, b"\x0ckelvo-check\x061.0 x\x00", flexible_header=True)
    checks.ok(struct.unpack_from(">h", data)[0] == 42, "%s: ApiVersions v3 with an invalid software version -> 42" % label)
    data = r.request(18, 3, b"\x0ckelvo-check\x062.0.2\x00", flexible_header=True)
    checks.ok(struct.unpack_from(">h", data)[0] == 0, "%s: ApiVersions v3 with a flexible header answers" % label)
    data = r.request(3, 0, struct.pack(">i", 0))
    checks.ok(struct.unpack_from(">i", data)[0] == 1, "%s: Metadata v0 lists the one broker" % label)
    checks.ok(Raw(port).closed_after(1, 12, b""), "%s: Fetch v12 (not served) closes the connection" % label)
    checks.ok(Raw(port).closed_after(1, 3, b""), "%s: Fetch v3 (old message format) closes the connection" % label)
    topic = "raw-%d" % os.getpid()
    kcat(["-b", "127.0.0.1:%d" % port, "-P", "-t", topic], input="first\n")
    cases = [
        ("a record batch with a correct CRC32C", record_batch(b"ok"), 0),
        ("one flipped bit under the CRC32C", record_batch(b"flip", flip=True), 2),
        ("a batch of magic 1", record_batch(b"old", magic=1), 2),
        ("two batches in one partition", record_batch(b"a") + record_batch(b"b"), 2),
        ("a truncated batch", record_batch(b"cut")[:-3], 2),
    ]
    for what, records, expected in cases:
        code = produce_error(port, topic, records)
        checks.ok(code == expected, "%s: Produce v7 with %s -> %d" % (label, what, expected), "got %d" % code)
    res = kcat(["-b", "127.0.0.1:%d" % port, "-C", "-t", topic, "-o", "beginning", "-e", "-q"])
    checks.ok(res.stdout.split() == ["first", "ok"], "%s: only the valid batches were stored" % label, res.stdout)


# ------------------------------------------------------------------ librdkafka's own requests

CLIENT_CHECK = None


def build_client_check():
    global CLIENT_CHECK
    out = os.path.join(tempfile.mkdtemp(prefix="kafka-standin-check-"), "client-check")
    flags = run(["pkg-config", "--cflags", "--libs", "rdkafka"]).stdout.split()
    res = run(["cc", "-O1", "-Wall", "-o", out, os.path.join(HERE, "client-check.c")] + flags, timeout=120)
    if checks.ok(res.returncode == 0, "client-check.c builds against librdkafka", res.stderr):
        CLIENT_CHECK = out


def client_check(port, label):
    if not CLIENT_CHECK:
        return
    res = run([CLIENT_CHECK, "127.0.0.1:%d" % port, "cc%d" % os.getpid()], timeout=180)
    failed = [line for line in res.stdout.splitlines() if line.startswith("FAIL")]
    checks.ok(res.returncode == 0 and not failed, "%s: librdkafka admin, watermark, producev and simple-consumer checks"
              % label, "\n".join(failed) or res.stdout[-800:] + res.stderr[-800:])


def client_op(port, *args):
    res = run([CLIENT_CHECK, "127.0.0.1:%d" % port] + list(args), timeout=60)
    parts = res.stdout.split()
    return int(parts[0]) if parts else None


# ------------------------------------------------------------------ sections

def common_broker_checks(port, label):
    boot = "127.0.0.1:%d" % port
    res = kcat(["-b", boot, "-L", "-J"])
    checks.ok(brokers_of(res) == [boot], "%s: kcat -L lists the broker at its advertised %s" % (label, boot), res.stdout + res.stderr)
    round_trip(kcat, boot, "orders", label)
    produce_fails(kcat, boot, "never-created", "%s: a producer without auto-creation fails on a missing topic" % label,
                  ["-X", "allow.auto.create.topics=false"])
    res = kcat(["-b", boot, "-L", "-J"])
    checks.ok("never-created" not in res.stdout and "orders" in res.stdout, "%s: ... and the topic was not created"
              % label, res.stdout)
    res = kcat(["-b", boot, "-L", "-J", "-t", "bad name", "-X", "allow.auto.create.topics=false"])
    checks.ok("invalid" in str(topic_error(res, "bad name")).lower(), "%s: metadata of an illegal topic name is refused"
              % label, res.stdout + res.stderr)
    for codec in ("gzip", "snappy", "lz4", "zstd"):
        topic = "codec-" + codec
        res = kcat(["-b", boot, "-P", "-t", topic, "-z", codec, "-X", "linger.ms=50"],
                   input="".join("%s-%d\n" % (codec, i) for i in range(20)))
        back = kcat(["-b", boot, "-C", "-t", topic, "-o", "beginning", "-e", "-q"])
        checks.ok(res.returncode == 0 and back.stdout.split() == ["%s-%d" % (codec, i) for i in range(20)],
                  "%s: a %s-compressed batch is stored and read back" % (label, codec), res.stderr + back.stderr)
    # Record timestamps: a consumer starting at a time gets the records from then on (ListOffsets by time).
    res = kcat(["-b", boot, "-P", "-t", "timed", "-K:"], input="a:early\n")
    time.sleep(0.05)
    middle = int(time.time() * 1000)
    time.sleep(0.05)
    kcat(["-b", boot, "-P", "-t", "timed", "-K:"], input="b:late\n")
    res = kcat(["-b", boot, "-C", "-t", "timed", "-o", "s@%d" % middle, "-e", "-q"])
    checks.ok(res.stdout.split() == ["late"], "%s: consuming from a timestamp starts at the first later record"
              % label, res.stdout + res.stderr)
    res = kcat(["-b", boot, "-P", "-t", "orders", "-X", "acks=0"], input="unacknowledged\n")
    back = kcat(["-b", boot, "-C", "-t", "orders", "-o", "-1", "-e", "-q"])
    checks.ok(res.returncode == 0 and back.stdout.split() == ["unacknowledged"],
              "%s: a produce with acks=0 (no response) is stored" % label, res.stderr + back.stdout)
    raw_checks(port, label)
    client_check(port, label)


def section_kraft():
    c = name("kraft")
    port = start_kraft(c)
    if not checks.ok(wait_log(c, KRAFT_READY), "kraft: \"%s\" on stdout" % KRAFT_READY, logs(c)):
        return
    common_broker_checks(port, "kraft")
    started = time.monotonic()
    docker("stop", c, timeout=30)
    checks.ok(time.monotonic() - started < 3, "kraft: docker stop ends the container at once")

    # A match network: the DOCKER listener is advertised under the container name, the start script written
    # atomically (temporary name, then rename) as the layer does.
    net = network("net-kraft")
    c = name("kraft-net")
    port = start_kraft(c, net=net, atomic=True)
    if checks.ok(wait_log(c, KRAFT_READY), "kraft with network: \"%s\"" % KRAFT_READY, logs(c)):
        res = kcat(["-b", "127.0.0.1:%d" % port, "-L", "-J"])
        checks.ok(brokers_of(res) == ["127.0.0.1:%d" % port], "kraft with network: the host sees 127.0.0.1:%d" % port,
                  res.stdout)
        res = kcat_in(net, ["-b", "%s:29092" % c, "-L", "-J"])
        checks.ok(brokers_of(res) == ["%s:29092" % c], "kraft with network: a container on it sees %s:29092" % c,
                  res.stdout + res.stderr)
        round_trip(lambda args, input=None: kcat_in(net, args, input), "%s:29092" % c, "net-topic",
                   "kraft with network, from a container")
        res = docker("exec", c, "bash", "-c", "grep ADVERTISED %s" % SCRIPT)
        checks.ok(res.stdout.strip().endswith(",DOCKER://%s:29092" % c), "kraft with network: the script got the "
                  "DOCKER listener appended", res.stdout)

    # Auto-creation off by the broker's setting: even a client that asks for it gets no topic.
    c = name("kraft-noauto")
    port = start_kraft(c, extra_env={"KAFKA_AUTO_CREATE_TOPICS_ENABLE": "false"})
    if checks.ok(wait_log(c, KRAFT_READY), "kraft with auto-creation off: starts", logs(c)):
        produce_fails(kcat, "127.0.0.1:%d" % port, "wanted", "kraft with KAFKA_AUTO_CREATE_TOPICS_ENABLE=false: "
                      "producing to a missing topic fails although the client allows auto-creation")

    # The start script advertising a port nobody listens on: clients are sent there and fail.
    c = name("kraft-wrong")
    port = start_kraft(c, advertise_port=1)
    if checks.ok(wait_log(c, KRAFT_READY), "kraft with a wrong advertised port: still starts", logs(c)):
        res = kcat(["-b", "127.0.0.1:%d" % port, "-L", "-J"])
        checks.ok(brokers_of(res) == ["127.0.0.1:1"], "kraft with a wrong advertised port: metadata says 127.0.0.1:1",
                  res.stdout)
        produce_fails(kcat, "127.0.0.1:%d" % port, "t", "kraft with a wrong advertised port: producing fails")


def section_cp_kraft():
    c = name("cpk")
    port = start_cp_kraft(c)
    if not checks.ok(wait_log(c, KRAFT_READY), "cp-kraft: \"%s\" on stdout" % KRAFT_READY, logs(c)):
        return
    common_broker_checks(port, "cp-kraft")
    res = docker("exec", c, "bash", "-c", "command -v zookeeper-server-start; ls /usr/share/java | grep -ci zookeeper")
    checks.ok(res.stdout.strip() == "0", "cp-kraft: the image holds no ZooKeeper", res.stdout)
    res = docker("exec", c, "cat", "/etc/kafka/kafka.properties")
    checks.ok("transaction.state.log.min.isr=1" in res.stdout and "controller.quorum.voters=1@localhost:9094" in res.stdout,
              "cp-kraft: the KAFKA_* settings are written generically", res.stdout)

    net = network("net-cpk")
    c = name("cpk-net")
    port = start_cp_kraft(c, net=net)
    if checks.ok(wait_log(c, KRAFT_READY), "cp-kraft with network: \"%s\"" % KRAFT_READY, logs(c)):
        res = kcat(["-b", "127.0.0.1:%d" % port, "-L", "-J"])
        checks.ok(brokers_of(res) == ["127.0.0.1:%d" % port], "cp-kraft with network: the host sees 127.0.0.1:%d"
                  % port, res.stdout)
        res = kcat_in(net, ["-b", "%s:29092" % c, "-L", "-J"])
        checks.ok(brokers_of(res) == ["%s:29092" % c], "cp-kraft with network: a container on it sees %s:29092" % c,
                  res.stdout + res.stderr)
        round_trip(lambda args, input=None: kcat_in(net, args, input), "%s:29092" % c, "net-topic",
                   "cp-kraft with network, from a container")


def section_zookeeper():
    c = name("zk")
    port = start_zookeeper(c)
    common_broker_checks(port, "zookeeper")
    res = docker("exec", c, "bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/2181; echo srvr >&3; cat <&3")
    checks.ok("Zookeeper version" in res.stdout, "zookeeper: a real ZooKeeper serves 2181 in the container",
              res.stdout + res.stderr)
    res = kafka_configs(c, "PLAINTEXT://127.0.0.1:%d" % port)
    checks.ok(res.returncode != 0, "zookeeper: kafka-configs dropping the inter-broker listener fails", res.stderr)
    res = kafka_configs(c, "PLAINTEXT://127.0.0.1:%d,BROKER://localhost:9092,NOPE://x:1" % port)
    checks.ok(res.returncode != 0, "zookeeper: kafka-configs with an unknown listener name fails", res.stderr)
    started = time.monotonic()
    docker("stop", c, timeout=30)
    code = docker("inspect", "-f", "{{.State.ExitCode}}", c).stdout.strip()
    checks.ok(time.monotonic() - started < 5, "zookeeper: docker stop (SIGTERM) ends the container promptly (exit %s)" % code)

    # Without the kafka-configs step the broker advertises localhost:9093, not the published port.
    c = name("zk-noconfigs")
    port = start_zookeeper(c, configs=False)
    res = kcat(["-b", "127.0.0.1:%d" % port, "-L", "-J"])
    checks.ok(brokers_of(res) == ["localhost:9093"], "zookeeper without kafka-configs: metadata says localhost:9093",
              res.stdout)
    if port_free(9093):
        produce_fails(kcat, "127.0.0.1:%d" % port, "t", "zookeeper without kafka-configs: producing fails")
    checks.ok(not wait_log(c, ZK_AFTER_CONFIGS, 2), "zookeeper without kafka-configs: no \"%s\"" % ZK_AFTER_CONFIGS)
    # The controller's leader-balancing check comes on its timer, with or without a change, and only once
    # within the first minutes.
    checks.ok(wait_log(c, ZK_BALANCING, 15), "zookeeper without kafka-configs: \"%s\" on the controller's timer"
              % ZK_BALANCING, logs(c))
    checks.ok(not wait_log(c, ZK_BALANCING, 3, count=2), "zookeeper: the balancing check is not repeated within "
              "seconds")

    # A match network: kafka-configs as written in the image definition drops the DOCKER listener, so a
    # container on the network finds no broker; keeping it (",DOCKER://<name>:29092") works.
    net = network("net-zk")
    c = name("zk-net")
    port = start_zookeeper(c, net=net)
    res = kcat_in(net, ["-b", "%s:29092" % c, "-L", "-J", "-m", "3"])
    checks.ok(brokers_of(res) in ([], None), "zookeeper with network, DOCKER listener dropped by kafka-configs: "
              "metadata names no broker for a container on the network", res.stdout + res.stderr)
    produce_fails(lambda args, input=None, timeout=40: kcat_in(net, args, input, timeout), "%s:29092" % c, "t",
                  "zookeeper with network, DOCKER listener dropped: producing from a container fails")
    res = kafka_configs(c, "PLAINTEXT://127.0.0.1:%d,BROKER://localhost:9092,DOCKER://%s:29092" % (port, c))
    checks.ok(res.returncode == 0, "zookeeper with network: kafka-configs keeping DOCKER exits 0", res.stderr)
    res = kcat_in(net, ["-b", "%s:29092" % c, "-L", "-J"])
    checks.ok(brokers_of(res) == ["%s:29092" % c], "zookeeper with network: then a container sees %s:29092" % c,
              res.stdout + res.stderr)
    round_trip(lambda args, input=None: kcat_in(net, args, input), "%s:29092" % c, "net-topic",
               "zookeeper with network, from a container")
    round_trip(kcat, "127.0.0.1:%d" % port, "host-topic", "zookeeper with network, from the host")


def port_free(port):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def refused(image, env, expect, label, command=None, timeout=40):
    cname = name("refuse-%d" % len(containers))
    containers.append(cname)
    args = ["run", "--name", cname]
    for k, v in env.items():
        args += ["-e", "%s=%s" % (k, v)]
    args.append(image)
    args += command or []
    res = docker(*args, timeout=timeout)
    out = res.stdout + res.stderr
    checks.ok(res.returncode not in (0, 124) and expect in out and KRAFT_READY not in out,
              "refused: %s" % label, "exit %d\n%s" % (res.returncode, out[-600:]))


def section_refusals():
    fixed = dict(APACHE_ENV, KAFKA_ADVERTISED_LISTENERS="PLAINTEXT://127.0.0.1:9092,BROKER://localhost:9093")
    table = [
        ("an advertised listener name missing from the listeners",
         {"KAFKA_ADVERTISED_LISTENERS": "PLAINTEXT://127.0.0.1:9092,OTHER://localhost:9093"}, "subset"),
        ("the meta-address 0.0.0.0 advertised", {"KAFKA_ADVERTISED_LISTENERS": "PLAINTEXT://0.0.0.0:9092,BROKER://localhost:9093"},
         "0.0.0.0"),
        ("the controller listener advertised",
         {"KAFKA_ADVERTISED_LISTENERS": "PLAINTEXT://127.0.0.1:9092,BROKER://localhost:9093,CONTROLLER://localhost:9094"},
         "controller listeners"),
        ("the inter-broker listener not advertised", {"KAFKA_ADVERTISED_LISTENERS": "PLAINTEXT://127.0.0.1:9092"},
         "inter.broker.listener.name"),
        ("a listener without a security protocol",
         {"KAFKA_LISTENER_SECURITY_PROTOCOL_MAP": "PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT"}, "No security protocol"),
        ("an SSL listener", {"KAFKA_LISTENER_SECURITY_PROTOCOL_MAP": "BROKER:PLAINTEXT,PLAINTEXT:SSL,CONTROLLER:PLAINTEXT"},
         "PLAINTEXT listeners only"),
        ("two listeners on one port",
         {"KAFKA_LISTENERS": "PLAINTEXT://0.0.0.0:9092,BROKER://0.0.0.0:9092,CONTROLLER://0.0.0.0:9094"}, "different port"),
        ("a cluster id that is no UUID", {"CLUSTER_ID": "not-a-cluster-id"}, "valid UUID"),
        ("quorum voters pointing at the broker port", {"KAFKA_CONTROLLER_QUORUM_VOTERS": "1@localhost:9093"},
         "no controller listener"),
        ("no process roles", {"KAFKA_PROCESS_ROLES": ""}, "process.roles"),
    ]
    for label, change, expect in table:
        refused(KRAFT, dict(fixed, **change), expect, "kraft with " + label)

    # The image's own start, without any KAFKA_* setting: a single-node default broker; SIGTERM stops it.
    c = name("kraft-default")
    containers.append(c)
    docker("run", "-d", "--name", c, KRAFT)
    if checks.ok(wait_log(c, KRAFT_READY, 15), "kraft default start (no settings) gets ready", logs(c)):
        started = time.monotonic()
        docker("kill", "-s", "TERM", c)
        for _ in range(50):
            if not running(c):
                break
            time.sleep(0.1)
        code = docker("inspect", "-f", "{{.State.ExitCode}}", c).stdout.strip()
        checks.ok(not running(c) and code == "0" and time.monotonic() - started < 5,
                  "kraft default start: SIGTERM ends the broker at once with status 0 (status %s)" % code)

    cmd = ["/bin/bash", "-c", CONFLUENT_COMMAND]
    refused(ZOOKEEPER, {k: v for k, v in CONFLUENT_ENV.items() if k != "KAFKA_ZOOKEEPER_CONNECT"},
            "KAFKA_ZOOKEEPER_CONNECT", "zookeeper without KAFKA_ZOOKEEPER_CONNECT", cmd)
    refused(ZOOKEEPER, dict(CONFLUENT_ENV, KAFKA_ZOOKEEPER_CONNECT="localhost:2182",
                            KAFKA_ZOOKEEPER_CONNECTION_TIMEOUT_MS="3000"),
            "Timed out waiting for connection", "zookeeper pointed at a port without ZooKeeper", cmd)
    refused(ZOOKEEPER, dict(CONFLUENT_ENV, KAFKA_PROCESS_ROLES="broker,controller"), "ZooKeeper mode",
            "zookeeper flavour with KRaft roles", cmd)

    # Confluent Platform 8 has no ZooKeeper mode: the ZooKeeper start ends at once with a clear line, and the
    # KRaft start needs CLUSTER_ID.
    refused(CP_KRAFT, CONFLUENT_ENV, "KRaft mode only", "cp-kafka 8 started in ZooKeeper mode", cmd, timeout=20)
    refused(CP_KRAFT, dict({k: v for k, v in CP_KRAFT_ENV.items() if k != "CLUSTER_ID"},
                           KAFKA_ADVERTISED_LISTENERS="PLAINTEXT://127.0.0.1:9093,BROKER://localhost:9092"),
            "CLUSTER_ID is required", "cp-kafka 8 without CLUSTER_ID", timeout=20)
    refused(CP_KRAFT, CP_KRAFT_ENV, "KAFKA_ADVERTISED_LISTENERS is required",
            "cp-kafka 8 without advertised listeners", timeout=20)


def section_faults():
    for fault in ("silent", "blackhole", "crash", "late", "createfail", "clearfail", "trace", "nobalance"):
        for image in (KRAFT, CP_KRAFT, ZOOKEEPER):
            ids = [docker("image", "inspect", "-f", "{{.Id}}", ref).stdout.strip()
                   for ref in ("%s-%s" % (image, fault), "kelvo-test/kafka-%s:%s" % (fault, image.rsplit(":", 1)[1]))]
            checks.ok(ids[0] and ids[0] == ids[1], "%s-%s is also kelvo-test/kafka-%s:%s"
                      % (image, fault, fault, image.rsplit(":", 1)[1]), ids)
    # The controller whose balancing check is not due during a start.
    cname = name("zookeeper-nobalance")
    start_zookeeper(cname, image="%s-nobalance" % ZOOKEEPER)
    checks.ok(not wait_log(cname, ZK_BALANCING, 8), "zookeeper-nobalance: no \"%s\" within seconds" % ZK_BALANCING)
    for image, kind in ((KRAFT, "kraft"), (CP_KRAFT, "cp-kraft"), (ZOOKEEPER, "zookeeper")):
        def start(variant, **kw):
            cname = name("%s-%s" % (kind, variant))
            if kind in ("kraft", "cp-kraft"):
                starter = start_kraft if kind == "kraft" else start_cp_kraft
                port = starter(cname, image="%s-%s" % (image, variant))
                checks.ok(wait_log(cname, KRAFT_READY), "%s-%s: \"%s\"" % (kind, variant, KRAFT_READY), logs(cname))
            else:
                port = start_zookeeper(cname, image="%s-%s" % (image, variant))
            return cname, port

        _c, port = start("silent")
        res = kcat(["-b", "127.0.0.1:%d" % port, "-L", "-m", "3"], timeout=30)
        checks.ok("ERROR" in res.stderr and "brokers:" not in res.stdout,
                  "%s-silent: the client listener accepts and never answers" % kind, res.stdout + res.stderr[-300:])

        _c, port = start("blackhole")
        boot = "127.0.0.1:%d" % port
        res = kcat(["-b", boot, "-P", "-t", "lost"], input="a\nb\n")
        checks.ok(res.returncode == 0, "%s-blackhole: producing is acknowledged" % kind, res.stderr)
        res = kcat(["-b", boot, "-C", "-t", "lost", "-o", "beginning", "-e", "-q"])
        checks.ok(res.stdout.strip() == "", "%s-blackhole: nothing is ever read back" % kind, res.stdout)

        cname = name("%s-crash" % kind)
        if kind in ("kraft", "cp-kraft"):
            (start_kraft if kind == "kraft" else start_cp_kraft)(cname, image="%s-crash" % image)
            ready = wait_log(cname, KRAFT_READY, 10)
        else:
            create(cname, "%s-crash" % image, CONFLUENT_ENV, ["/bin/bash", "-c", CONFLUENT_COMMAND], publish=9093)
            docker("start", cname)
            ready = wait_log(cname, "started (kafka.server.KafkaServer)", 10)
        for _ in range(100):
            if not running(cname):
                break
            time.sleep(0.1)
        code = docker("inspect", "-f", "{{.State.ExitCode}}", cname).stdout.strip()
        checks.ok(not ready and not running(cname) and code not in ("", "0"),
                  "%s-crash: exits with status %s before it is ready" % (kind, code), logs(cname))

        cname, port = start("late")
        t0 = time.monotonic()
        early = api_versions_ok(port)
        while time.monotonic() - t0 < 5 and not api_versions_ok(port):
            time.sleep(0.1)
        checks.ok(not early and api_versions_ok(port), "%s-late: the client listener answers only some time after "
                  "the start line" % kind)

        if CLIENT_CHECK:
            _c, port = start("createfail")
            code = client_op(port, "create", "refused-topic")
            checks.ok(code == 29, "%s-createfail: CreateTopics -> TOPIC_AUTHORIZATION_FAILED (29)" % kind, code)
            _c, port = start("clearfail")
            kcat(["-b", "127.0.0.1:%d" % port, "-P", "-t", "kept"], input="a\n")
            code = client_op(port, "delete-records", "kept", "1")
            checks.ok(code == 29, "%s-clearfail: DeleteRecords -> TOPIC_AUTHORIZATION_FAILED (29)" % kind, code)


def api_versions_ok(port):
    try:
        r = Raw(port)
        r.sock.settimeout(1)
        return struct.unpack_from(">h", r.request(18, 0, b""))[0] == 0
    except (OSError, ConnectionError, RuntimeError, struct.error):
        return False


SECTIONS = {"kraft": section_kraft, "cp-kraft": section_cp_kraft, "zookeeper": section_zookeeper, "refusals": section_refusals,
            "faults": section_faults}


def cleanup():
    for c in containers:
        docker("rm", "-f", c, timeout=60)
    for n in networks:
        docker("network", "rm", n, timeout=60)
    if CLIENT_CHECK:
        shutil.rmtree(os.path.dirname(CLIENT_CHECK), ignore_errors=True)


def stop_on_signal(signum, _frame):
    raise SystemExit("stopped by signal %d" % signum)


def main():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    wanted = sys.argv[1:] or list(SECTIONS)
    unknown = [w for w in wanted if w not in SECTIONS]
    if unknown:
        print("unknown sections: %s (known: %s)" % (", ".join(unknown), ", ".join(SECTIONS)), file=sys.stderr)
        return 2
    missing = [i for i in (KRAFT, CP_KRAFT, ZOOKEEPER, KCAT_IMAGE) if docker("image", "inspect", i).returncode != 0]
    if missing or not shutil.which("kcat"):
        print("needs the images (scripts/test-images kafka-standin) and kcat on the host; missing: %s"
              % ", ".join(missing + ([] if shutil.which("kcat") else ["kcat"])), file=sys.stderr)
        return 2
    try:
        build_client_check()
        for w in wanted:
            print("== %s" % w, flush=True)
            try:
                SECTIONS[w]()
            except Exception as e:
                checks.ok(False, "%s stopped early: %r" % (w, e))
    finally:
        cleanup()
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
