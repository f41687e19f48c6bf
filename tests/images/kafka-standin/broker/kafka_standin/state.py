"""Topics and partition logs, kept in memory (a container starts empty)."""

import asyncio
import bisect
import re

from . import errors, records

MAX_TOPIC_LENGTH = 249
_LEGAL = re.compile(r"^[a-zA-Z0-9._\-]+$")
LEADER_EPOCH = 0
MAX_PARTITIONS = 1000

# Topic settings a client may give at creation; other names are refused as Kafka refuses unknown ones.
TOPIC_CONFIGS = {
    "cleanup.policy", "compression.type", "delete.retention.ms", "file.delete.delay.ms", "flush.messages",
    "flush.ms", "index.interval.bytes", "max.compaction.lag.ms", "max.message.bytes",
    "message.timestamp.type", "min.cleanable.dirty.ratio", "min.compaction.lag.ms", "min.insync.replicas",
    "preallocate", "retention.bytes", "retention.ms", "segment.bytes", "segment.index.bytes",
    "segment.jitter.ms", "segment.ms", "unclean.leader.election.enable",
    "message.timestamp.before.max.ms", "message.timestamp.after.max.ms",
}


def topic_name_error(name):
    """Kafka's rules for a topic name: the message of the refusal, or None for a legal name."""
    if name is None or len(name) == 0:
        return "Topic name is illegal, it can't be empty"
    if name in (".", ".."):
        return "Topic name cannot be \".\" or \"..\""
    if len(name) > MAX_TOPIC_LENGTH:
        return ("Topic name is illegal, it can't be longer than %d characters, topic name: %s"
                % (MAX_TOPIC_LENGTH, name))
    if not _LEGAL.match(name):
        return ("Topic name \"%s\" is illegal, it contains a character other than ASCII alphanumerics, '.', '_' "
                "and '-'" % name)
    return None


class PartitionLog:
    def __init__(self):
        self.batches = []       # (base offset, last offset, Batch), in offset order
        self.bases = []         # base offsets, for bisect
        self.log_start = 0
        self.end = 0            # log end offset, which is also the high watermark (one replica)

    def append(self, batch):
        base = self.end
        records.assign(batch, base, LEADER_EPOCH)
        self.batches.append((base, base + batch.count - 1, batch))
        self.bases.append(base)
        self.end += batch.count
        return base

    def delete_before(self, offset):
        self.log_start = max(self.log_start, offset)
        keep = 0
        while keep < len(self.batches) and self.batches[keep][1] < self.log_start:
            keep += 1
        if keep:
            del self.batches[:keep]
            del self.bases[:keep]

    def read(self, offset, limit, first):
        """Whole batches from the one holding offset, up to limit bytes; the first batch of a response is
        returned even when larger than the limit, so a consumer always makes progress."""
        out = []
        size = 0
        i = max(0, bisect.bisect_right(self.bases, offset) - 1)
        while i < len(self.batches):
            _, last, batch = self.batches[i]
            if last >= offset:
                n = len(batch.data)
                if size + n > limit and not (first and not out):
                    break
                out.append(bytes(batch.data))
                size += n
            i += 1
        return b"".join(out)

    def offset_for_timestamp(self, ts):
        for base, _last, batch in self.batches:
            if batch.max_timestamp < ts:
                continue
            if batch.timestamps is None:
                return max(base, self.log_start), batch.max_timestamp
            for i, t in enumerate(batch.timestamps):
                if t >= ts and base + i >= self.log_start:
                    return base + i, t
        return -1, -1


class Topic:
    def __init__(self, name, partitions, configs):
        self.name = name
        self.partitions = [PartitionLog() for _ in range(partitions)]
        self.configs = dict(configs)

    @property
    def compacted(self):
        return "compact" in self.configs.get("cleanup.policy", "delete").split(",")


class Cluster:
    def __init__(self):
        self.topics = {}
        self.changed = asyncio.Condition()

    def collision(self, name):
        folded = name.replace(".", "_")
        for other in self.topics:
            if other != name and other.replace(".", "_") == folded:
                return other
        return None

    def check_new_topic(self, name, partitions, replication, assignments, configs, default_partitions,
                        default_replication, broker_count=1, broker_ids=(1,)):
        """Validates a new topic; returns (partition count, None) or (None, (error code, message))."""
        msg = topic_name_error(name)
        if msg:
            return None, (errors.INVALID_TOPIC_EXCEPTION, msg)
        if name in self.topics:
            return None, (errors.TOPIC_ALREADY_EXISTS, "Topic '%s' already exists." % name)
        other = self.collision(name)
        if other:
            return None, (errors.INVALID_TOPIC_EXCEPTION, "Topic '%s' collides with existing topic: %s" % (name, other))
        if assignments:
            if partitions != -1 or replication != -1:
                return None, (errors.INVALID_REQUEST, "Both numPartitions or replicationFactor and replicasAssignments "
                                                      "were set. Both cannot be used at the same time.")
            indexes = sorted(a[0] for a in assignments)
            if indexes != list(range(len(assignments))):
                return None, (errors.INVALID_REPLICA_ASSIGNMENT,
                              "Partitions should be a consecutive 0-based integer sequence, but got %s" % indexes)
            for index, brokers in assignments:
                if not brokers:
                    return None, (errors.INVALID_REPLICA_ASSIGNMENT, "Empty replica assignment for partition %d" % index)
                if len(set(brokers)) != len(brokers):
                    return None, (errors.INVALID_REPLICA_ASSIGNMENT,
                                  "Duplicate brokers not allowed in replica assignment: %s for partition id %d"
                                  % (", ".join(map(str, brokers)), index))
                unknown = [b for b in brokers if b not in broker_ids]
                if unknown:
                    return None, (errors.INVALID_REPLICA_ASSIGNMENT,
                                  "Unknown broker ids in replica assignment: %s" % unknown)
            count = len(assignments)
        else:
            count = default_partitions if partitions == -1 else partitions
            if count <= 0:
                return None, (errors.INVALID_PARTITIONS, "Number of partitions was set to an invalid non-positive value.")
            rf = default_replication if replication == -1 else replication
            if rf <= 0:
                return None, (errors.INVALID_REPLICATION_FACTOR,
                              "Replication factor must be larger than 0, or -1 to use the default value.")
            if rf > broker_count:
                return None, (errors.INVALID_REPLICATION_FACTOR,
                              "Unable to replicate the partition %d time(s): The target replication factor of %d "
                              "cannot be reached because only %d broker(s) are registered." % (rf, rf, broker_count))
        if count > MAX_PARTITIONS:
            return None, (errors.INVALID_PARTITIONS,
                          "This broker keeps at most %d partitions per topic, %d were asked for" % (MAX_PARTITIONS, count))
        for key, value in configs:
            if key not in TOPIC_CONFIGS:
                return None, (errors.INVALID_CONFIG, "Unknown topic config name: %s" % key)
            if value is None:
                return None, (errors.INVALID_REQUEST, "Null value not supported for topic configs: %s" % key)
            if key == "cleanup.policy" and not set(value.split(",")) <= {"delete", "compact"}:
                return None, (errors.INVALID_CONFIG, "Invalid value %s for configuration cleanup.policy: String must "
                                                     "be one of: compact, delete" % value)
        return count, None

    def create(self, name, partitions, configs):
        self.topics[name] = Topic(name, partitions, configs)

    def partition(self, topic, index):
        t = self.topics.get(topic)
        if t is None or index < 0 or index >= len(t.partitions):
            return None
        return t.partitions[index]

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()
