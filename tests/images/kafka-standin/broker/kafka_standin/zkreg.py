"""The broker's registration in ZooKeeper, as a ZooKeeper-mode broker makes it: the cluster id, its own
ephemeral node under /brokers/ids and the /controller node. Blocking calls; the broker runs them on a thread."""

import base64
import json
import logging
import socket
import time
import uuid

from kazoo.client import KazooClient
from kazoo.exceptions import NodeExistsError
from kazoo.handlers.threading import KazooTimeoutError

# Its reconnect chatter while ZooKeeper is still starting is not worth showing; failures are reported here.
logging.getLogger("kazoo").setLevel(logging.ERROR)


class ZkError(Exception):
    pass


class ZkRegistration:
    def __init__(self, connect, session_timeout_ms, connection_timeout_ms, broker_id, protocol_map):
        self.connect = connect
        self.session_timeout_ms = session_timeout_ms
        self.connection_timeout_ms = connection_timeout_ms
        self.broker_id = broker_id
        self.protocol_map = protocol_map
        self.zk = None

    def _servers(self):
        hosts = self.connect.split("/", 1)[0]
        result = []
        for part in (p.strip() for p in hosts.split(",") if p.strip()):
            host, _, port = part.rpartition(":")
            if not host or not port.isdigit():
                host, port = part, "2181"
            result.append((host.strip("[]"), int(port)))
        return result

    def _serving(self):
        """True once a server answers the `srvr` command as serving (or cannot say, the command being off)."""
        for host, port in self._servers():
            try:
                with socket.create_connection((host, port), timeout=1.0) as sock:
                    sock.sendall(b"srvr")
                    data = b""
                    while len(data) < 65536:
                        chunk = sock.recv(4096)
                        if not chunk:
                            break
                        data += chunk
            except OSError:
                continue
            if b"not currently serving" in data:
                continue
            if b"Zookeeper version" in data or b"whitelist" in data:
                return True
        return False

    def start(self, endpoints):
        """Connects, registers the broker and returns the cluster id. A client that connects while the server
        is still starting may never recover its first session, so the server is asked first whether it
        serves, and a connect that times out is retried with a new client until the deadline."""
        deadline = time.monotonic() + self.connection_timeout_ms / 1000.0
        while not self._serving():
            if time.monotonic() >= deadline:
                raise ZkError("Timed out waiting for connection to ZooKeeper at %s while in state: CONNECTING"
                              % self.connect)
            time.sleep(0.1)
        while True:
            self.zk = KazooClient(hosts=self.connect, timeout=self.session_timeout_ms / 1000.0,
                                  connection_retry={"max_tries": -1, "delay": 0.1, "backoff": 1.5, "max_delay": 1.0})
            try:
                self.zk.start(timeout=max(0.5, min(5.0, deadline - time.monotonic())))
                break
            except KazooTimeoutError:
                self.zk.stop()
                self.zk.close()
                if time.monotonic() >= deadline:
                    raise ZkError("Timed out waiting for connection to ZooKeeper at %s while in state: CONNECTING"
                                  % self.connect)
        for path in ("/brokers/ids", "/brokers/topics", "/config/brokers", "/config/topics", "/cluster"):
            self.zk.ensure_path(path)
        new_id = base64.urlsafe_b64encode(uuid.uuid4().bytes).decode("ascii").rstrip("=")
        try:
            self.zk.create("/cluster/id", json.dumps({"version": "1", "id": new_id}).encode())
            cluster_id = new_id
        except NodeExistsError:
            cluster_id = json.loads(self.zk.get("/cluster/id")[0].decode())["id"]
        try:
            self.zk.create("/brokers/ids/%d" % self.broker_id, self._registration(endpoints), ephemeral=True)
        except NodeExistsError:
            raise ZkError("Error while creating ephemeral at /brokers/ids/%d, node already exists and owner does "
                          "not match current session" % self.broker_id)
        try:
            self.zk.create("/controller", json.dumps({"version": 1, "brokerid": self.broker_id,
                                                      "timestamp": str(int(time.time() * 1000))}).encode(),
                           ephemeral=True)
        except NodeExistsError:
            pass
        return cluster_id

    def _registration(self, endpoints):
        return json.dumps({
            "features": {},
            "listener_security_protocol_map": {e.name: self.protocol_map[e.name] for e in endpoints},
            "endpoints": [repr(e) for e in endpoints],
            "jmx_port": -1, "port": -1, "host": None, "version": 5,
            "timestamp": str(int(time.time() * 1000)),
        }).encode()

    def update(self, endpoints, dynamic):
        self.zk.set("/brokers/ids/%d" % self.broker_id, self._registration(endpoints))
        path = "/config/brokers/%d" % self.broker_id
        data = json.dumps({"version": 1, "config": dynamic}).encode()
        if self.zk.exists(path):
            self.zk.set(path, data)
        else:
            self.zk.create(path, data, makepath=True)

    def stop(self):
        if self.zk is not None:
            try:
                self.zk.stop()
                self.zk.close()
            except Exception:
                pass
