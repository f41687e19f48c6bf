"""Request handlers: each reads a request body of its version and returns the response body (None when the
protocol sends no response). Versions are the ones a Kafka 4 broker would accept of what this broker knows."""

import re
import time

from . import errors, records, state
from .config import ConfigError, parse_endpoints
from .wire import Writer

PRODUCE, FETCH, LIST_OFFSETS, METADATA = 0, 1, 2, 3
API_VERSIONS, CREATE_TOPICS, DELETE_TOPICS, DELETE_RECORDS = 18, 19, 20, 21
INCREMENTAL_ALTER_CONFIGS = 44

# Kafka 4 dropped Fetch before v4 (no down-conversion to the old message formats), so does this broker.
VERSIONS = {
    PRODUCE: (3, 7),
    FETCH: (4, 11),
    LIST_OFFSETS: (0, 2),
    METADATA: (0, 4),
    API_VERSIONS: (0, 3),
    CREATE_TOPICS: (0, 4),
    DELETE_TOPICS: (0, 1),
    DELETE_RECORDS: (0, 1),
    INCREMENTAL_ALTER_CONFIGS: (0, 0),
}
CONTROLLER_VERSIONS = {API_VERSIONS: (0, 3)}

NAMES = {
    "Produce": PRODUCE, "Fetch": FETCH, "ListOffsets": LIST_OFFSETS, "Metadata": METADATA,
    "ApiVersions": API_VERSIONS, "CreateTopics": CREATE_TOPICS, "DeleteTopics": DELETE_TOPICS,
    "DeleteRecords": DELETE_RECORDS, "IncrementalAlterConfigs": INCREMENTAL_ALTER_CONFIGS,
}
KEY_NAMES = {v: k for k, v in NAMES.items()}

_SOFTWARE = re.compile(r"^[a-zA-Z0-9](?:[a-zA-Z0-9\-.]*[a-zA-Z0-9])?$")
MAX_INT32 = 0x7FFFFFFF


class Context:
    def __init__(self, broker, listener, peer):
        self.broker = broker
        self.listener = listener
        self.peer = peer
        self.client_id = None
        self.client_facing = listener not in broker.internal_listeners
        self.injected = broker.injected_errors if self.client_facing else {}

    def injected_error(self, api):
        return self.injected.get(api, errors.NONE)


# ---------------------------------------------------------------- ApiVersions

def api_versions_response(version, error=errors.NONE, table=None):
    table = VERSIONS if table is None else table
    keys = sorted(table.items())
    w = Writer()
    w.int16(error)
    if version >= 3:
        def item(w, kv):
            w.int16(kv[0]).int16(kv[1][0]).int16(kv[1][1]).empty_tagged_fields()
        w.compact_array(keys, item)
        w.int32(0)
        w.empty_tagged_fields()
    else:
        w.array(keys, lambda w, kv: w.int16(kv[0]).int16(kv[1][0]).int16(kv[1][1]))
        if version >= 1:
            w.int32(0)
    return w.getvalue()


async def api_versions(ctx, v, r):
    table = ctx.broker.versions_for(ctx.listener)
    if v >= 3:
        name = r.compact_string()
        software_version = r.compact_string()
        r.tagged_fields()
        if not _SOFTWARE.match(name) or not _SOFTWARE.match(software_version):
            return api_versions_response(v, errors.INVALID_REQUEST, {})
    return api_versions_response(v, table=table)


# ---------------------------------------------------------------- Metadata

async def metadata(ctx, v, r):
    b = ctx.broker
    if v == 0:
        names = r.array(lambda r: r.string())
        wanted = None if not names else names
    else:
        wanted = r.array(lambda r: r.string(), nullable=True)
    allow_auto = r.boolean() if v >= 4 else True

    endpoint = b.advertised_endpoint(ctx.listener)
    topics = []
    if wanted is None:
        for name in sorted(b.cluster.topics):
            topics.append(_topic_metadata(ctx, name, endpoint))
    else:
        seen = set()
        for name in wanted:
            if name in seen:
                continue
            seen.add(name)
            topic = b.cluster.topics.get(name)
            if topic is not None:
                topics.append(_topic_metadata(ctx, name, endpoint))
                continue
            if state.topic_name_error(name):
                topics.append((errors.INVALID_TOPIC_EXCEPTION, name, []))
            elif allow_auto and b.config.auto_create_topics:
                count, problem = b.cluster.check_new_topic(name, -1, -1, [], [], b.config.num_partitions,
                                                           b.config.default_replication_factor)
                if problem:
                    topics.append((problem[0], name, []))
                else:
                    b.create_topic(name, count, {}, "auto-created on metadata request from %s" % ctx.client_id)
                    topics.append((errors.LEADER_NOT_AVAILABLE, name, []))
            else:
                topics.append((errors.UNKNOWN_TOPIC_OR_PARTITION, name, []))

    w = Writer()
    if v >= 3:
        w.int32(0)
    brokers = [] if endpoint is None else [(b.config.node_id, endpoint.host, endpoint.port)]

    def broker_item(w, item):
        w.int32(item[0]).string(item[1]).int32(item[2])
        if v >= 1:
            w.nullable_string(b.config.rack)
    w.array(brokers, broker_item)
    if v >= 2:
        w.nullable_string(b.cluster_id)
    if v >= 1:
        w.int32(b.config.node_id if endpoint is not None else -1)

    def partition_item(w, p):
        err, index, leader, replicas = p
        w.int16(err).int32(index).int32(leader)
        w.array(replicas, lambda w, x: w.int32(x))
        w.array(replicas, lambda w, x: w.int32(x))

    def topic_item(w, t):
        err, name, partitions = t
        w.int16(err).string(name)
        if v >= 1:
            w.boolean(name.startswith("__"))
        w.array(partitions, partition_item)
    w.array(topics, topic_item)
    return w.getvalue()


def _topic_metadata(ctx, name, endpoint):
    b = ctx.broker
    topic = b.cluster.topics[name]
    err = ctx.injected_error(METADATA)
    if err:
        return (err, name, [])
    partitions = []
    for i in range(len(topic.partitions)):
        if endpoint is None:
            # The leader has no address on this listener: a client that came in here cannot reach it.
            partitions.append((errors.LEADER_NOT_AVAILABLE, i, -1, []))
        else:
            partitions.append((errors.NONE, i, b.config.node_id, [b.config.node_id]))
    return (errors.NONE, name, partitions)


# ---------------------------------------------------------------- CreateTopics / DeleteTopics

async def create_topics(ctx, v, r):
    b = ctx.broker

    def topic(r):
        name = r.string()
        partitions = r.int32()
        replication = r.int16()
        assignments = r.array(lambda r: (r.int32(), r.array(lambda r: r.int32())))
        configs = r.array(lambda r: (r.string(), r.nullable_string()))
        return name, partitions, replication, assignments, configs
    topics = r.array(topic)
    r.int32()  # timeout: creation is immediate here
    validate_only = r.boolean() if v >= 1 else False

    names = [t[0] for t in topics]
    duplicates = {n for n in names if names.count(n) > 1}
    results = []
    done = set()
    for name, partitions, replication, assignments, configs in topics:
        if name in done:
            continue
        done.add(name)
        if name in duplicates:
            results.append((name, errors.INVALID_REQUEST,
                            "Create topics request from client `%s` contains multiple entries for the following "
                            "topics: %s" % (ctx.client_id, ", ".join(sorted(duplicates)))))
            continue
        injected = ctx.injected_error(CREATE_TOPICS)
        if injected:
            results.append((name, injected, "Authorization failed." if injected == errors.TOPIC_AUTHORIZATION_FAILED
                            else "Refused by the broker (%s)" % errors.name(injected)))
            continue
        count, problem = b.cluster.check_new_topic(name, partitions, replication, assignments, configs,
                                                   b.config.num_partitions, b.config.default_replication_factor,
                                                   broker_ids=(b.config.node_id,))
        if problem:
            results.append((name, problem[0], problem[1]))
            continue
        if not validate_only:
            b.create_topic(name, count, dict(configs), "created by %s" % ctx.client_id)
        results.append((name, errors.NONE, None))

    w = Writer()
    if v >= 2:
        w.int32(0)

    def item(w, res):
        w.string(res[0]).int16(res[1])
        if v >= 1:
            w.nullable_string(res[2])
    w.array(results, item)
    return w.getvalue()


async def delete_topics(ctx, v, r):
    b = ctx.broker
    names = r.array(lambda r: r.string())
    r.int32()
    results = []
    seen = set()
    duplicates = {n for n in names if names.count(n) > 1}
    for name in names:
        if name in seen:
            continue
        seen.add(name)
        if name in duplicates:
            results.append((name, errors.INVALID_REQUEST))
        elif ctx.injected_error(DELETE_TOPICS):
            results.append((name, ctx.injected_error(DELETE_TOPICS)))
        elif not b.config.delete_topic_enable:
            results.append((name, errors.TOPIC_DELETION_DISABLED))
        elif name not in b.cluster.topics:
            results.append((name, errors.UNKNOWN_TOPIC_OR_PARTITION))
        else:
            b.delete_topic(name, "deleted by %s" % ctx.client_id)
            results.append((name, errors.NONE))
    await b.cluster_changed()
    w = Writer()
    if v >= 1:
        w.int32(0)
    w.array(results, lambda w, res: w.string(res[0]).int16(res[1]))
    return w.getvalue()


# ---------------------------------------------------------------- DeleteRecords / ListOffsets

async def delete_records(ctx, v, r):
    b = ctx.broker
    topics = r.array(lambda r: (r.string(), r.array(lambda r: (r.int32(), r.int64()))))
    r.int32()
    out = []
    for name, partitions in topics:
        results = []
        for index, offset in partitions:
            log = b.cluster.partition(name, index)
            injected = ctx.injected_error(DELETE_RECORDS)
            if injected:
                results.append((index, -1, injected))
            elif log is None:
                results.append((index, -1, errors.UNKNOWN_TOPIC_OR_PARTITION))
            else:
                target = log.end if offset == -1 else offset
                if target < 0 or target > log.end:
                    results.append((index, -1, errors.OFFSET_OUT_OF_RANGE))
                else:
                    log.delete_before(target)
                    results.append((index, log.log_start, errors.NONE))
        out.append((name, results))
    w = Writer()
    w.int32(0)
    w.array(out, lambda w, t: (w.string(t[0]), w.array(
        t[1], lambda w, p: w.int32(p[0]).int64(p[1]).int16(p[2]))))
    return w.getvalue()


async def list_offsets(ctx, v, r):
    b = ctx.broker
    r.int32()  # replica id
    if v >= 2:
        r.int8()  # isolation level: without transactions the stable offset is the high watermark

    def part(r):
        index = r.int32()
        ts = r.int64()
        max_offsets = r.int32() if v == 0 else 1
        return index, ts, max_offsets
    topics = r.array(lambda r: (r.string(), r.array(part)))
    out = []
    for name, partitions in topics:
        indexes = [p[0] for p in partitions]
        results = []
        for index, ts, max_offsets in partitions:
            log = b.cluster.partition(name, index)
            injected = ctx.injected_error(LIST_OFFSETS)
            if indexes.count(index) > 1:
                results.append((index, errors.INVALID_REQUEST, -1, -1))
            elif injected:
                results.append((index, injected, -1, -1))
            elif log is None:
                results.append((index, errors.UNKNOWN_TOPIC_OR_PARTITION, -1, -1))
            elif ts == -1:
                results.append((index, errors.NONE, -1, log.end))
            elif ts == -2:
                results.append((index, errors.NONE, -1, log.log_start))
            elif ts < 0:
                results.append((index, errors.NONE, -1, -1))
            else:
                offset, found_ts = log.offset_for_timestamp(ts)
                results.append((index, errors.NONE, found_ts, offset))
            if v == 0:
                index_, err, _ts, offset = results[-1]
                results[-1] = (index_, err, [offset] if offset >= 0 and max_offsets > 0 else [])
        out.append((name, results))
    w = Writer()
    if v >= 2:
        w.int32(0)

    def part_out(w, p):
        if v == 0:
            w.int32(p[0]).int16(p[1])
            w.array(p[2], lambda w, x: w.int64(x))
        else:
            w.int32(p[0]).int16(p[1]).int64(p[2]).int64(p[3])
    w.array(out, lambda w, t: (w.string(t[0]), w.array(t[1], part_out)))
    return w.getvalue()


# ---------------------------------------------------------------- Produce

async def produce(ctx, v, r):
    b = ctx.broker
    r.nullable_string()  # transactional id: no transaction coordinator here; transactional batches are refused
    acks = r.int16()
    r.int32()  # timeout: a single replica acknowledges at once
    topics = r.array(lambda r: (r.string(), r.array(lambda r: (r.int32(), r.nullable_bytes()))))
    out = []
    appended = False
    for name, partitions in topics:
        results = []
        for index, data in partitions:
            log = b.cluster.partition(name, index)
            topic = b.cluster.topics.get(name)
            injected = ctx.injected_error(PRODUCE)
            if acks not in (-1, 0, 1):
                results.append((index, errors.INVALID_REQUIRED_ACKS, -1, -1))
            elif injected:
                results.append((index, injected, -1, -1))
            elif log is None:
                results.append((index, errors.UNKNOWN_TOPIC_OR_PARTITION, -1, -1))
            else:
                try:
                    batch = records.validate_produce(data, b.config.message_max_bytes, topic.compacted)
                except records.Rejected as e:
                    b.log("ERROR", "[ReplicaManager broker=%d] Error processing append operation on partition "
                          "%s-%d: %s" % (b.config.node_id, name, index, e.message), "kafka.server.ReplicaManager")
                    results.append((index, e.code, -1, -1))
                    continue
                if b.fault == "blackhole" and ctx.client_facing:
                    # Acknowledged but never stored: readers never see the record.
                    results.append((index, errors.NONE, log.end, log.log_start))
                    continue
                base = log.append(batch)
                appended = True
                results.append((index, errors.NONE, base, log.log_start))
        out.append((name, results))
    if appended:
        await b.cluster_changed()
    if acks == 0:
        return None
    w = Writer()

    def part_out(w, p):
        w.int32(p[0]).int16(p[1]).int64(p[2]).int64(-1)
        if v >= 5:
            w.int64(p[3])
    w.array(out, lambda w, t: (w.string(t[0]), w.array(t[1], part_out)))
    w.int32(0)
    return w.getvalue()


# ---------------------------------------------------------------- Fetch

async def fetch(ctx, v, r):
    b = ctx.broker
    r.int32()  # replica id: only consumers fetch here
    max_wait_ms = r.int32()
    min_bytes = r.int32()
    max_bytes = r.int32() if v >= 3 else MAX_INT32
    isolation = r.int8() if v >= 4 else 0
    session_id, session_epoch = (r.int32(), r.int32()) if v >= 7 else (0, -1)

    def part(r):
        index = r.int32()
        leader_epoch = r.int32() if v >= 9 else -1
        offset = r.int64()
        if v >= 5:
            r.int64()  # the follower's log start offset
        limit = r.int32()
        return index, leader_epoch, offset, limit
    topics = r.array(lambda r: (r.string(), r.array(part)))
    if v >= 7:
        r.array(lambda r: (r.string(), r.array(lambda r: r.int32())))
    if v >= 11:
        r.string()

    top_error = errors.NONE
    if v >= 7 and session_epoch > 0:
        # This broker keeps no fetch sessions (it answers session id 0), so an incremental fetch has none.
        top_error = errors.FETCH_SESSION_ID_NOT_FOUND

    def collect():
        total = 0
        failed = False
        out = []
        for name, partitions in topics:
            results = []
            for index, leader_epoch, offset, limit in partitions:
                log = b.cluster.partition(name, index)
                err = ctx.injected_error(FETCH)
                if not err:
                    if log is None:
                        err = errors.UNKNOWN_TOPIC_OR_PARTITION
                    elif leader_epoch >= 0 and leader_epoch > state.LEADER_EPOCH:
                        err = errors.UNKNOWN_LEADER_EPOCH
                    elif offset < log.log_start or offset > log.end:
                        err = errors.OFFSET_OUT_OF_RANGE
                if err:
                    failed = True
                    results.append((index, err, -1, -1, -1, b""))
                    continue
                room = min(limit, max_bytes - total)
                data = log.read(offset, max(room, 0), total == 0) if room > 0 or total == 0 else b""
                total += len(data)
                results.append((index, errors.NONE, log.end, log.end, log.log_start, data))
            out.append((name, results))
        return out, total, failed

    deadline = time.monotonic() + max(max_wait_ms, 0) / 1000.0
    while True:
        generation = b.generation
        out, total, failed = collect()
        left = deadline - time.monotonic()
        if top_error or failed or total >= min_bytes or left <= 0 or b.stopping:
            break
        await b.wait_for_change(generation, left)

    w = Writer()
    w.int32(0)
    if v >= 7:
        w.int16(top_error).int32(0)
    if top_error:
        out = []

    def part_out(w, p):
        index, err, hw, lso, log_start, data = p
        w.int32(index).int16(err).int64(hw)
        w.int64(lso)
        if v >= 5:
            w.int64(log_start)
        w.array(None if isolation == 0 else [], lambda w, x: None)
        if v >= 11:
            w.int32(-1)
        w.nullable_bytes(data)
    w.array(out, lambda w, t: (w.string(t[0]), w.array(t[1], part_out)))
    return w.getvalue()


# ---------------------------------------------------------------- IncrementalAlterConfigs

BROKER_RESOURCE = 4
DYNAMIC_BROKER_CONFIGS = {"advertised.listeners"}


async def incremental_alter_configs(ctx, v, r):
    b = ctx.broker

    def resource(r):
        rtype = r.int8()
        rname = r.string()
        configs = r.array(lambda r: (r.string(), r.int8(), r.nullable_string()))
        return rtype, rname, configs
    resources = r.array(resource)
    validate_only = r.boolean()
    results = []
    for rtype, rname, configs in resources:
        err, msg = await _alter_broker(b, rtype, rname, configs, validate_only)
        results.append((err, msg, rtype, rname))
    w = Writer()
    w.int32(0)
    w.array(results, lambda w, x: w.int16(x[0]).nullable_string(x[1]).int8(x[2]).string(x[3]))
    return w.getvalue()


async def _alter_broker(b, rtype, rname, configs, validate_only):
    if rtype != BROKER_RESOURCE:
        return errors.INVALID_REQUEST, "This broker changes broker configs only (resource type %d)" % rtype
    if rname == "":
        names = sorted({c[0] for c in configs} & DYNAMIC_BROKER_CONFIGS)
        if names:
            return errors.INVALID_REQUEST, ("Cannot update these configs at default cluster level, broker id must "
                                            "be specified: Set(%s)" % ", ".join(names))
    elif rname != str(b.config.node_id):
        return errors.INVALID_REQUEST, "Unexpected broker id, expected %d or empty string, but received %s" % (
            b.config.node_id, rname)
    unknown = sorted({c[0] for c in configs} - DYNAMIC_BROKER_CONFIGS)
    if unknown:
        return errors.INVALID_REQUEST, "Cannot update these configs dynamically: Set(%s)" % ", ".join(unknown)
    names = [c[0] for c in configs]
    if len(names) != len(set(names)):
        return errors.INVALID_REQUEST, "Error due to duplicate config keys"
    new_advertised = None
    for name, op, value in configs:
        if op == 0:  # SET
            if value is None:
                return errors.INVALID_REQUEST, "Null value not supported for : %s" % name
            try:
                new_advertised = b.config.check_advertised(parse_endpoints(value, "advertised.listeners"))
            except ConfigError as e:
                return errors.INVALID_CONFIG, str(e)
        elif op == 1:  # DELETE
            new_advertised = "static"
        elif op in (2, 3):
            return errors.INVALID_REQUEST, "Config value append is not allowed for config key: %s" % name
        else:
            return errors.INVALID_REQUEST, "Unknown config operation %d" % op
    if validate_only or new_advertised is None:
        return errors.NONE, None
    await b.set_dynamic_advertised(None if new_advertised == "static" else new_advertised)
    return errors.NONE, None


HANDLERS = {
    PRODUCE: produce,
    FETCH: fetch,
    LIST_OFFSETS: list_offsets,
    METADATA: metadata,
    API_VERSIONS: api_versions,
    CREATE_TOPICS: create_topics,
    DELETE_TOPICS: delete_topics,
    DELETE_RECORDS: delete_records,
    INCREMENTAL_ALTER_CONFIGS: incremental_alter_configs,
}
