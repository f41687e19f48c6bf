"""kafka-configs for this image: changes a running broker's dynamic config over the Kafka protocol.

  kafka-configs --alter --bootstrap-server HOST:PORT --entity-type brokers --entity-name ID
                --add-config 'advertised.listeners=[PLAINTEXT://127.0.0.1:32768,BROKER://localhost:9092]'
  kafka-configs --alter ... --delete-config advertised.listeners

Like the real tool it reads the cluster metadata from the bootstrap server and sends the change
(IncrementalAlterConfigs) to the broker named by --entity-name at the address that broker advertises on
that listener, so a broker advertising a wrong address fails the command. Exits 0 on success, 1 otherwise."""

import argparse
import socket
import sys
import time

from .wire import Reader, Writer

API_VERSIONS, METADATA, INCREMENTAL_ALTER_CONFIGS = 18, 3, 44
CONNECT_DEADLINE_S = 30.0
REQUEST_TIMEOUT_S = 15.0


class ToolError(Exception):
    pass


def split_config(text):
    """k1=v1,k2=[a,b],k3=v3 -> [(k1, v1), (k2, "a,b"), (k3, v3)]."""
    items, depth, cur = [], 0, ""
    for ch in text:
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        if ch == "," and depth == 0:
            items.append(cur)
            cur = ""
        else:
            cur += ch
    if depth != 0:
        raise ToolError("Invalid entity config: unbalanced brackets in %s" % text)
    items.append(cur)
    result = []
    for item in (i for i in items if i.strip()):
        if "=" not in item:
            raise ToolError("Invalid entity config: all configs to be added must be in the format \"key=val\".")
        key, value = item.split("=", 1)
        value = value.strip()
        if value.startswith("[") and value.endswith("]"):
            value = value[1:-1]
        result.append((key.strip(), value))
    return result


class Connection:
    def __init__(self, host, port, deadline):
        last = None
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=2.0)
                break
            except OSError as e:
                last = e
                if time.monotonic() >= deadline:
                    raise ToolError("Connection to %s:%d could not be established: %s" % (host, port, last))
                time.sleep(0.2)
        self.sock.settimeout(REQUEST_TIMEOUT_S)
        self.correlation = 0

    def request(self, key, version, body):
        self.correlation += 1
        w = Writer()
        w.int16(key).int16(version).int32(self.correlation).nullable_string("kafka-configs")
        frame = w.getvalue() + body
        self.sock.sendall(len(frame).to_bytes(4, "big") + frame)
        size = int.from_bytes(self._read(4), "big")
        data = self._read(size)
        r = Reader(data)
        if r.int32() != self.correlation:
            raise ToolError("response out of order")
        return r

    def _read(self, n):
        out = b""
        while len(out) < n:
            try:
                chunk = self.sock.recv(n - len(out))
            except socket.timeout:
                raise ToolError("Timed out waiting for a node assignment / response from the broker")
            if not chunk:
                raise ToolError("The broker closed the connection")
            out += chunk
        return out

    def close(self):
        self.sock.close()


def parse_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise ToolError("Invalid bootstrap server %s" % text)
    return host.strip("[]"), int(port)


def check_api(conn, key, version):
    r = conn.request(API_VERSIONS, 0, b"")
    err = r.int16()
    if err:
        raise ToolError("ApiVersions failed with error %d" % err)
    table = {k: (lo, hi) for k, lo, hi in r.array(lambda r: (r.int16(), r.int16(), r.int16()))}
    lo, hi = table.get(key, (1, 0))
    if not lo <= version <= hi:
        raise ToolError("The broker does not support INCREMENTAL_ALTER_CONFIGS")


def brokers(conn):
    r = conn.request(METADATA, 1, Writer().array([], None).getvalue())
    result = {}
    for node, host, port, _rack in r.array(lambda r: (r.int32(), r.string(), r.int32(), r.nullable_string())):
        result[node] = (host, port)
    return result


def alter(args):
    deadline = time.monotonic() + CONNECT_DEADLINE_S
    host, port = parse_address(args.bootstrap_server)
    boot = Connection(host, port, deadline)
    try:
        check_api(boot, INCREMENTAL_ALTER_CONFIGS, 0)
        nodes = brokers(boot)
    finally:
        boot.close()
    if args.entity_default:
        resource_name = ""
        target = next(iter(nodes.values()), None)
    else:
        resource_name = args.entity_name
        if not resource_name.lstrip("-").isdigit():
            raise ToolError("The entity name for brokers must be a valid integer broker id, but it is: %s" % resource_name)
        target = nodes.get(int(resource_name))
    if target is None:
        raise ToolError("Timed out waiting for a node assignment: broker %s is not in the cluster metadata (%s)"
                        % (resource_name, nodes))
    configs = [(k, 0, v) for k, v in split_config(args.add_config or "")]
    configs += [(k.strip(), 1, None) for k in (args.delete_config or "").split(",") if k.strip()]
    if not configs:
        raise ToolError("At least one of --add-config or --delete-config must be specified with --alter")
    conn = Connection(target[0], target[1], deadline)
    try:
        w = Writer()
        w.array([(4, resource_name, configs)], lambda w, res: (
            w.int8(res[0]).string(res[1]),
            w.array(res[2], lambda w, c: w.string(c[0]).int8(c[1]).nullable_string(c[2]))))
        w.boolean(False)
        r = conn.request(INCREMENTAL_ALTER_CONFIGS, 0, w.getvalue())
        r.int32()
        for err, message, _rtype, _rname in r.array(
                lambda r: (r.int16(), r.nullable_string(), r.int8(), r.string())):
            if err:
                raise ToolError("error %d: %s" % (err, message))
    finally:
        conn.close()
    if resource_name:
        print("Completed updating config for broker %s." % resource_name)
    else:
        print("Completed updating default config for brokers in the cluster.")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="kafka-configs")
    parser.add_argument("--bootstrap-server", required=True)
    parser.add_argument("--alter", action="store_true")
    parser.add_argument("--describe", action="store_true")
    parser.add_argument("--entity-type", required=True)
    parser.add_argument("--entity-name")
    parser.add_argument("--entity-default", action="store_true")
    parser.add_argument("--add-config")
    parser.add_argument("--delete-config")
    args = parser.parse_args(argv)
    try:
        if not args.alter or args.describe:
            raise ToolError("this kafka-configs changes configs only: give --alter")
        if args.entity_type != "brokers":
            raise ToolError("this kafka-configs changes broker configs only (--entity-type brokers)")
        if bool(args.entity_name) == bool(args.entity_default):
            raise ToolError("give exactly one of --entity-name and --entity-default")
        alter(args)
    except ToolError as e:
        print("Error while executing config command with args '%s'" % " ".join(sys.argv[1:]), file=sys.stderr)
        print(str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
