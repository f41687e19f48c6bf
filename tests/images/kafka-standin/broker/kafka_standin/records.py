"""Record batches (magic 2) as a producer sends them: structure, CRC32C, offsets, records.

Layout of a batch: baseOffset int64, batchLength int32, partitionLeaderEpoch int32, magic int8, crc uint32,
attributes int16, lastOffsetDelta int32, baseTimestamp int64, maxTimestamp int64, producerId int64,
producerEpoch int16, baseSequence int32, record count int32, records. The CRC covers attributes to the end,
so the broker may rewrite baseOffset and partitionLeaderEpoch without recomputing it."""

import struct
import zlib

from . import errors
from .wire import Malformed, Reader, crc32c

HEADER_SIZE = 61
LENGTH_OFFSET = 8
EPOCH_OFFSET = 12
MAGIC_OFFSET = 16
CRC_OFFSET = 17
ATTRIBUTES_OFFSET = 21

COMPRESSION_NAMES = {0: "none", 1: "gzip", 2: "snappy", 3: "lz4", 4: "zstd"}
TRANSACTIONAL = 0x10
CONTROL = 0x20


class Rejected(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class Batch:
    """A validated batch ready to append: the bytes, its record count and the timestamps of its records
    (None for codecs this broker does not decompress)."""

    def __init__(self, data, count, max_timestamp, timestamps):
        self.data = bytearray(data)
        self.count = count
        self.max_timestamp = max_timestamp
        self.timestamps = timestamps


def validate_produce(records, max_message_bytes, require_keys=False):
    """Checks the record set of one partition of a Produce request (v3 and later): exactly one batch of
    magic 2 with a correct CRC32C. Raises Rejected with the error code a v3-v7 client expects."""
    if records is None or len(records) == 0:
        raise Rejected(errors.CORRUPT_MESSAGE, "Produce requests of version 3 and later must contain exactly one record batch")
    if len(records) < LENGTH_OFFSET + 4 + 5:
        raise Rejected(errors.CORRUPT_MESSAGE, "Record batch is too short: %d bytes" % len(records))
    batch_length = struct.unpack_from(">i", records, LENGTH_OFFSET)[0]
    magic = records[MAGIC_OFFSET]
    if magic != 2:
        raise Rejected(errors.CORRUPT_MESSAGE,
                       "Produce requests of version 3 and later only carry record batches of magic 2, got magic %d" % magic)
    total = LENGTH_OFFSET + 4 + batch_length
    if batch_length < HEADER_SIZE - LENGTH_OFFSET - 4 or total > len(records):
        raise Rejected(errors.CORRUPT_MESSAGE, "Record batch length %d does not fit the %d bytes sent" % (batch_length, len(records)))
    if total != len(records):
        raise Rejected(errors.CORRUPT_MESSAGE, "Produce requests of version 3 and later must contain exactly one record batch")
    if total > max_message_bytes:
        raise Rejected(errors.MESSAGE_TOO_LARGE,
                       "The record batch is %d bytes, larger than the maximum of %d" % (total, max_message_bytes))
    stored_crc = struct.unpack_from(">I", records, CRC_OFFSET)[0]
    actual_crc = crc32c(memoryview(records)[ATTRIBUTES_OFFSET:total])
    if stored_crc != actual_crc:
        raise Rejected(errors.CORRUPT_MESSAGE,
                       "Record batch is corrupt (stored crc = %d, computed crc = %d)" % (stored_crc, actual_crc))

    (attributes, last_offset_delta, base_timestamp, max_timestamp, _producer_id, _producer_epoch,
     _base_sequence, count) = struct.unpack_from(">hiqqqhii", records, ATTRIBUTES_OFFSET)
    if attributes & CONTROL:
        raise Rejected(errors.CORRUPT_MESSAGE, "Clients are not allowed to write control records")
    if attributes & TRANSACTIONAL:
        raise Rejected(errors.INVALID_TXN_STATE, "This broker serves no transactions")
    if count <= 0:
        raise Rejected(errors.CORRUPT_MESSAGE, "Invalid reported count for record batch: %d" % count)
    if last_offset_delta + 1 != count:
        raise Rejected(errors.CORRUPT_MESSAGE,
                       "Inconsistent batch offset range: last offset delta %d for %d records" % (last_offset_delta, count))
    codec = attributes & 0x07
    if codec not in COMPRESSION_NAMES:
        raise Rejected(errors.CORRUPT_MESSAGE, "Unknown compression type id %d" % codec)

    body = memoryview(records)[HEADER_SIZE:total]
    timestamps = None
    if codec == 0:
        timestamps = _parse_records(bytes(body), count, base_timestamp, require_keys)
    elif codec == 1:
        try:
            inflated = zlib.decompress(bytes(body), 16 + zlib.MAX_WBITS)
        except zlib.error as e:
            raise Rejected(errors.CORRUPT_MESSAGE, "Record batch cannot be decompressed: %s" % e)
        timestamps = _parse_records(inflated, count, base_timestamp, require_keys)
    # snappy, lz4 and zstd batches are stored as sent: structure and CRC checked, records not looked into.
    return Batch(records, count, max_timestamp, timestamps)


def _parse_records(data, count, base_timestamp, require_keys):
    r = Reader(data)
    timestamps = []
    try:
        for i in range(count):
            length = r.varint()
            if length <= 0 or length > r.remaining():
                raise Rejected(errors.CORRUPT_MESSAGE, "Record %d has invalid length %d" % (i, length))
            end = r.pos + length
            rec = Reader(data, r.pos, end)
            rec.int8()  # attributes, unused
            timestamp_delta = rec.varint()
            offset_delta = rec.varint()
            if offset_delta != i:
                raise Rejected(errors.CORRUPT_MESSAGE, "Record %d has offset delta %d" % (i, offset_delta))
            key_length = rec.varint()
            if key_length >= 0:
                rec.raw(key_length)
            elif key_length != -1:
                raise Rejected(errors.CORRUPT_MESSAGE, "Record %d has invalid key length %d" % (i, key_length))
            elif require_keys:
                raise Rejected(errors.CORRUPT_MESSAGE, "Compacted topic cannot accept message without key")
            value_length = rec.varint()
            if value_length >= 0:
                rec.raw(value_length)
            elif value_length != -1:
                raise Rejected(errors.CORRUPT_MESSAGE, "Record %d has invalid value length %d" % (i, value_length))
            headers = rec.varint()
            if headers < 0:
                raise Rejected(errors.CORRUPT_MESSAGE, "Record %d has invalid header count %d" % (i, headers))
            for _ in range(headers):
                hk = rec.varint()
                if hk < 0:
                    raise Rejected(errors.CORRUPT_MESSAGE, "Record %d has a header with a null key" % i)
                rec.raw(hk)
                hv = rec.varint()
                if hv >= 0:
                    rec.raw(hv)
                elif hv != -1:
                    raise Rejected(errors.CORRUPT_MESSAGE, "Record %d has invalid header value length" % i)
            if rec.pos != end:
                raise Rejected(errors.CORRUPT_MESSAGE, "Record %d is %d bytes longer than its fields" % (i, end - rec.pos))
            r.pos = end
            timestamps.append(base_timestamp + timestamp_delta)
    except Malformed as e:
        raise Rejected(errors.CORRUPT_MESSAGE, "Record batch is malformed: %s" % e)
    if r.remaining():
        raise Rejected(errors.CORRUPT_MESSAGE, "Record batch has %d bytes after its %d records" % (r.remaining(), count))
    return timestamps


def assign(batch, base_offset, leader_epoch):
    struct.pack_into(">q", batch.data, 0, base_offset)
    struct.pack_into(">i", batch.data, EPOCH_OFFSET, leader_epoch)
