"""The broker process: one socket server per listener, the request loop of each connection, the start order
of the two modes, fault variants and a prompt stop on SIGTERM."""

import asyncio
import datetime
import os
import signal
import sys
import traceback

from . import apis, errors, state
from .apis import Context, HANDLERS
from .wire import Malformed, Reader

MAX_REQUEST_BYTES = 100 * 1024 * 1024


def log_line(level, message, logger):
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S,%f")[:-3]
    sys.stdout.write("[%s] %s %s (%s)\n" % (now, level, message, logger))
    sys.stdout.flush()


class Fatal(Exception):
    pass


class Close(Exception):
    """The connection is closed, as Kafka closes it for a request it does not serve (already logged)."""


def parse_injected_errors(text):
    """STANDIN_ERRORS: comma-separated `ApiName=code` entries, e.g. "CreateTopics=29,DeleteRecords=29"."""
    result = {}
    for part in (p.strip() for p in (text or "").split(",")):
        if not part:
            continue
        name, _, code = part.partition("=")
        if name not in apis.NAMES or not code.strip().lstrip("-").isdigit():
            raise Fatal("STANDIN_ERRORS entry %r is not ApiName=code with ApiName one of %s"
                        % (part, ", ".join(sorted(apis.NAMES))))
        result[apis.NAMES[name]] = int(code)
    return result


class Broker:
    def __init__(self, config, env):
        self.config = config
        self.mode = config.mode
        self.cluster = state.Cluster()
        self.cluster_id = config.cluster_id
        self.dynamic_advertised = None
        self.fault = env.get("STANDIN_FAULT", "").strip() or None
        if self.fault not in (None, "silent", "blackhole", "crash"):
            raise Fatal("STANDIN_FAULT must be silent, blackhole or crash, not %r" % self.fault)
        delay = env.get("STANDIN_LISTEN_DELAY_MS", "").strip() or "0"
        if not delay.isdigit():
            raise Fatal("STANDIN_LISTEN_DELAY_MS must be a number of milliseconds, not %r" % delay)
        self.listen_delay_ms = int(delay)
        balancing = env.get("STANDIN_BALANCING_DELAY_MS", "").strip() or "5000"
        if not balancing.isdigit():
            raise Fatal("STANDIN_BALANCING_DELAY_MS must be a number of milliseconds, not %r" % balancing)
        self.balancing_delay_ms = int(balancing)
        self.injected_errors = parse_injected_errors(env.get("STANDIN_ERRORS"))
        self.trace = env.get("STANDIN_TRACE", "") not in ("", "0", "false")
        self.internal_listeners = {config.inter_broker_listener} | set(config.controller_listeners)
        self.generation = 0
        self.changed = asyncio.Condition()
        self.servers = []
        self.connections = set()
        self.stopping = False
        self.stop_event = asyncio.Event()
        self.zk = None
        self.pending_late = []
        self.registered = asyncio.Event()
        self.server_logger = "kafka.server.KafkaRaftServer" if self.mode == "kraft" else "kafka.server.KafkaServer"
        self.server_name = ("[KafkaRaftServer nodeId=%d]" if self.mode == "kraft" else "[KafkaServer id=%d]") % config.node_id

    # ------------------------------------------------------------ state used by the handlers

    def log(self, level, message, logger="kafka.server.KafkaApis"):
        log_line(level, message, logger)

    def versions_for(self, listener):
        return apis.CONTROLLER_VERSIONS if listener in self.config.controller_listeners else apis.VERSIONS

    @property
    def advertised(self):
        return self.dynamic_advertised if self.dynamic_advertised is not None else self.config.static_advertised

    def advertised_endpoint(self, listener):
        for e in self.advertised:
            if e.name == listener:
                return e
        return None

    def create_topic(self, name, partitions, configs, why):
        self.cluster.create(name, partitions, configs)
        self.log("INFO", "Created topic %s with %d partition(s) and replication factor 1 (%s)"
                 % (name, partitions, why), "kafka.controller.ReplicationControlManager")

    def delete_topic(self, name, why):
        del self.cluster.topics[name]
        self.log("INFO", "Deleted topic %s (%s)" % (name, why), "kafka.controller.ReplicationControlManager")

    async def cluster_changed(self):
        self.generation += 1
        async with self.changed:
            self.changed.notify_all()

    async def wait_for_change(self, generation, timeout):
        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(lambda: self.generation != generation or self.stopping),
                                       timeout)
        except asyncio.TimeoutError:
            pass

    async def set_dynamic_advertised(self, endpoints):
        self.dynamic_advertised = endpoints
        shown = ",".join(repr(e) for e in self.advertised)
        self.log("INFO", "[DynamicConfigManager broker=%d] Processing override for entityPath: brokers/%d with "
                 "config: HashMap(advertised.listeners -> %s)" % (self.config.node_id, self.config.node_id, shown),
                 "kafka.server.DynamicConfigManager")
        if self.mode == "zookeeper":
            # A change that arrives while the broker is still registering waits for its registration node.
            try:
                await asyncio.wait_for(self.registered.wait(), 30)
                dynamic = {} if endpoints is None else {"advertised.listeners": shown}
                await asyncio.get_running_loop().run_in_executor(None, self.zk.update, self.advertised, dynamic)
            except Exception as e:
                self.log("ERROR", "Updating the broker registration in ZooKeeper failed: %r" % e,
                         "kafka.zk.KafkaZkClient")
        if self.mode == "zookeeper" and self.pending_late:
            # The override line above is the last one the container layer waits for: a late client listener
            # comes up only after it.
            late, self.pending_late = self.pending_late, []
            asyncio.get_running_loop().create_task(self._bind_late(late))
        await self.cluster_changed()

    async def _leader_balancing(self):
        """The controller's auto leader balancing check, on a timer as Kafka's controller schedules it: first
        5 s after it became controller (STANDIN_BALANCING_DELAY_MS), then every
        leader.imbalance.check.interval.seconds (300 s by default). A configuration change does not bring it
        forward."""
        await asyncio.sleep(self.balancing_delay_ms / 1000.0)
        while not self.stopping:
            self.log("INFO", "[Controller id=%d] Checking need to trigger auto leader balancing" % self.config.node_id,
                     "kafka.controller.KafkaController")
            await asyncio.sleep(self.config.leader_imbalance_check_interval_seconds)

    # ------------------------------------------------------------ connections

    async def _serve(self, reader, writer, listener):
        task = asyncio.current_task()
        self.connections.add(task)
        peer = writer.get_extra_info("peername")
        ctx = Context(self, listener, peer)
        try:
            if self.fault == "silent" and ctx.client_facing:
                # Accepts and reads, never answers.
                while await reader.read(65536):
                    pass
                return
            while not self.stopping:
                head = await reader.readexactly(4)
                size = int.from_bytes(head, "big", signed=True)
                if size < 8 or size > MAX_REQUEST_BYTES:
                    self.log("WARN", "Closing connection from %s on %s: request size %d out of range"
                             % (peer, listener, size), "kafka.network.Processor")
                    return
                data = await reader.readexactly(size)
                try:
                    answer = await self._dispatch(ctx, data)
                except Close:
                    return
                except Malformed as e:
                    self.log("ERROR", "Closing socket for %s on %s because of error: Error reading request: %s"
                             % (peer, listener, e), "kafka.network.Processor")
                    return
                except Exception:
                    self.log("ERROR", "Closing socket for %s on %s after an error in the broker:\n%s"
                             % (peer, listener, traceback.format_exc()), "kafka.server.KafkaApis")
                    return
                if answer is None:
                    continue
                correlation, body = answer
                if body is None:
                    continue
                writer.write((len(body) + 4).to_bytes(4, "big") + correlation.to_bytes(4, "big", signed=True) + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        except asyncio.CancelledError:
            pass
        finally:
            self.connections.discard(task)
            writer.close()

    async def _dispatch(self, ctx, data):
        r = Reader(data)
        api_key = r.int16()
        version = r.int16()
        correlation = r.int32()
        table = self.versions_for(ctx.listener)
        name = apis.KEY_NAMES.get(api_key, "api key %d" % api_key)
        if api_key not in table:
            self.log("WARN", "Closing connection from %s on listener %s: received request %s which is not "
                     "enabled on this listener" % (ctx.peer, ctx.listener, name), "kafka.network.Processor")
            raise Close()
        ctx.client_id = r.nullable_string()
        low, high = table[api_key]
        if api_key == apis.API_VERSIONS:
            if version > high:
                # A newer client: answer in version 0 with the range it can fall back to.
                return correlation, apis.api_versions_response(0, errors.UNSUPPORTED_VERSION,
                                                               {apis.API_VERSIONS: (low, high)})
            if version >= 3:
                r.tagged_fields()
        if not low <= version <= high:
            self.log("WARN", "Closing connection from %s: unsupported version %d of %s (this broker serves %d to %d)"
                     % (ctx.peer, version, name, low, high), "kafka.network.Processor")
            raise Close()
        if self.trace:
            self.log("INFO", "request %s v%d correlation %d from client %s at %s on listener %s"
                     % (name, version, correlation, ctx.client_id, ctx.peer, ctx.listener), "kafka.request.logger")
        body = await HANDLERS[api_key](ctx, version, r)
        if r.remaining():
            raise Malformed("%d bytes left after %s v%d" % (r.remaining(), name, version))
        return correlation, body

    # ------------------------------------------------------------ start and stop

    async def _bind(self, endpoint):
        host = endpoint.host or None

        async def accept(reader, writer):
            await self._serve(reader, writer, endpoint.name)
        try:
            server = await asyncio.start_server(accept, host=host, port=endpoint.port, reuse_address=True,
                                                backlog=128)
        except OSError as e:
            raise Fatal("Socket server failed to bind to %s:%d: %s." % (endpoint.host or "0.0.0.0", endpoint.port,
                                                                         e.strerror or e))
        self.servers.append(server)
        self.log("INFO", "Awaiting socket connections on %s:%d (listener %s)."
                 % (endpoint.host or "0.0.0.0", endpoint.port, endpoint.name), "kafka.network.DataPlaneAcceptor")

    async def _await_quorum(self):
        """Combined mode: the node's own voter address must lead to its controller listener."""
        if len(self.config.voters) > 1:
            raise Fatal("controller.quorum.voters names %d voters; this broker runs a single-node quorum"
                        % len(self.config.voters))
        if not self.config.voters:
            return
        host, port = self.config.voters[self.config.node_id]
        controller_ports = {e.port for e in self.config.listeners if e.name in self.config.controller_listeners}
        if port not in controller_ports:
            raise Fatal("controller.quorum.voters points node %d at port %d, where no controller listener (%s) listens"
                        % (self.config.node_id, port, ",".join(self.config.controller_listeners)))
        for attempt in range(600):
            try:
                _r, w = await asyncio.wait_for(asyncio.open_connection(host, port), 1.0)
                w.close()
                return
            except (OSError, asyncio.TimeoutError) as e:
                if attempt % 10 == 0:
                    self.log("WARN", "[RaftManager id=%d] Connection to node %d (%s:%d) could not be established. "
                             "Node may not be available. (%s)" % (self.config.node_id, self.config.node_id, host,
                                                                  port, e), "org.apache.kafka.raft.KafkaRaftClient")
                if self.stopping:
                    return
                await asyncio.sleep(0.1)
        raise Fatal("the controller quorum could not be reached at %s:%d" % (host, port))

    async def _bind_late(self, endpoints):
        await asyncio.sleep(self.listen_delay_ms / 1000.0)
        if self.stopping:
            return
        try:
            for e in endpoints:
                await self._bind(e)
        except Fatal as e:
            self.log("ERROR", str(e), "kafka.network.SocketServer")
            self.stop()

    def stop(self):
        if not self.stopping:
            self.stopping = True
            self.stop_event.set()

    async def run(self):
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, self.stop)
        loop.add_signal_handler(signal.SIGINT, self.stop)
        cfg = self.config
        self.log("INFO", "KafkaConfig values:\n" + "".join("\t%s = %s\n" % kv for kv in sorted(cfg.props.items())),
                 "kafka.server.KafkaConfig")
        for w in cfg.warnings:
            self.log("WARN", w, "kafka.server.KafkaConfig")
        if self.fault == "crash":
            raise Fatal("the broker was told to fail at start (STANDIN_FAULT=crash)")
        internal = [e for e in cfg.listeners if e.name in self.internal_listeners]
        client = [e for e in cfg.listeners if e.name not in self.internal_listeners]
        late = client if self.listen_delay_ms > 0 else []
        try:
            if self.mode == "kraft":
                for e in internal:
                    if e.name in cfg.controller_listeners:
                        await self._bind(e)
                await self._await_quorum()
                for e in internal:
                    if e.name not in cfg.controller_listeners:
                        await self._bind(e)
                for e in client:
                    if e not in late:
                        await self._bind(e)
            else:
                for e in internal + [e for e in client if e not in late]:
                    await self._bind(e)
                from .zkreg import ZkRegistration, ZkError
                self.zk = ZkRegistration(cfg.zookeeper_connect, cfg.zookeeper_session_timeout_ms,
                                         cfg.zookeeper_connection_timeout_ms, cfg.node_id, cfg.protocol_map)
                self.log("INFO", "Connecting to zookeeper on %s" % cfg.zookeeper_connect, "kafka.server.KafkaServer")
                try:
                    self.cluster_id = await loop.run_in_executor(None, self.zk.start, self.advertised)
                except ZkError as e:
                    self.zk = None
                    raise Fatal(str(e))
                self.log("INFO", "Cluster ID = %s" % self.cluster_id, "kafka.server.KafkaServer")
                self.log("INFO", "Registered broker %d at path /brokers/ids/%d with addresses: %s"
                         % (cfg.node_id, cfg.node_id, ",".join(repr(e) for e in self.advertised)), "kafka.zk.KafkaZkClient")
                self.registered.set()
                loop.create_task(self._leader_balancing())
            if self.stopping:
                return await self._shutdown(0)
            if self.mode == "kraft":
                self.log("INFO", "%s Kafka Server started" % self.server_name, self.server_logger)
            else:
                self.log("INFO", "%s started" % self.server_name, self.server_logger)
            if late and self.mode == "kraft":
                loop.create_task(self._bind_late(late))
            elif late:
                self.pending_late = late
            await self.stop_event.wait()
            return await self._shutdown(0)
        except Fatal as e:
            self.log("ERROR", "Exiting Kafka due to fatal exception: %s" % e, "kafka.Kafka$")
            await self._shutdown(1)
            return 1

    async def _shutdown(self, code):
        self.stopping = True
        self.log("INFO", "%s shutting down" % self.server_name, self.server_logger)
        for s in self.servers:
            s.close()
        for t in list(self.connections):
            t.cancel()
        async with self.changed:
            self.changed.notify_all()
        if self.zk is not None:
            try:
                await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, self.zk.stop), 2.0)
            except asyncio.TimeoutError:
                pass
        self.log("INFO", "%s shut down completed" % self.server_name, self.server_logger)
        return code


def main(config, env=None):
    env = os.environ if env is None else env

    async def go():
        try:
            broker = Broker(config, env)
        except Fatal as e:
            log_line("ERROR", "Exiting Kafka due to fatal exception: %s" % e, "kafka.Kafka$")
            return 1
        return await broker.run()
    code = asyncio.run(go())
    sys.stdout.flush()
    # ZooKeeper client threads must not hold the process once the broker is down.
    os._exit(code)
