"""Kafka wire primitives: big-endian integers, (compact) strings, bytes, arrays, varints, tagged fields,
and CRC32C, the checksum of record batches."""

import struct


class Malformed(Exception):
    """The bytes do not form the structure being read; the broker closes the connection."""


_I8 = struct.Struct(">b")
_I16 = struct.Struct(">h")
_I32 = struct.Struct(">i")
_U32 = struct.Struct(">I")
_I64 = struct.Struct(">q")


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else end

    def remaining(self):
        return self.end - self.pos

    def _take(self, n):
        if n < 0 or self.pos + n > self.end:
            raise Malformed("need %d bytes at %d, have %d" % (n, self.pos, self.end - self.pos))
        start = self.pos
        self.pos += n
        return start

    def _unpack(self, st):
        start = self._take(st.size)
        return st.unpack_from(self.data, start)[0]

    def int8(self):
        return self._unpack(_I8)

    def int16(self):
        return self._unpack(_I16)

    def int32(self):
        return self._unpack(_I32)

    def uint32(self):
        return self._unpack(_U32)

    def int64(self):
        return self._unpack(_I64)

    def boolean(self):
        return self.int8() != 0

    def raw(self, n):
        start = self._take(n)
        return bytes(self.data[start:start + n])

    def uvarint(self):
        shift = 0
        value = 0
        for _ in range(10):
            start = self._take(1)
            b = self.data[start]
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                return value
            shift += 7
        raise Malformed("varint too long")

    def varint(self):
        v = self.uvarint()
        return (v >> 1) ^ -(v & 1)

    def string(self):
        n = self.int16()
        if n < 0:
            raise Malformed("null where a string is required")
        return self._text(n)

    def nullable_string(self):
        n = self.int16()
        return None if n < 0 else self._text(n)

    def compact_string(self):
        n = self.uvarint() - 1
        if n < 0:
            raise Malformed("null where a compact string is required")
        return self._text(n)

    def compact_nullable_string(self):
        n = self.uvarint() - 1
        return None if n < 0 else self._text(n)

    def _text(self, n):
        try:
            return self.raw(n).decode("utf-8")
        except UnicodeDecodeError as e:
            raise Malformed("string is not UTF-8: %s" % e)

    def nullable_bytes(self):
        n = self.int32()
        return None if n < 0 else self.raw(n)

    def array(self, item, nullable=False):
        n = self.int32()
        if n < 0:
            if nullable:
                return None
            raise Malformed("null where an array is required")
        if n > self.remaining():
            raise Malformed("array count %d beyond the request" % n)
        return [item(self) for _ in range(n)]

    def compact_array(self, item):
        n = self.uvarint() - 1
        if n < 0:
            return None
        if n > self.remaining():
            raise Malformed("array count %d beyond the request" % n)
        return [item(self) for _ in range(n)]

    def tagged_fields(self):
        for _ in range(self.uvarint()):
            self.uvarint()
            self._take(self.uvarint())


class Writer:
    def __init__(self):
        self.parts = []

    def getvalue(self):
        return b"".join(self.parts)

    def int8(self, v):
        self.parts.append(_I8.pack(v))
        return self

    def int16(self, v):
        self.parts.append(_I16.pack(v))
        return self

    def int32(self, v):
        self.parts.append(_I32.pack(v))
        return self

    def uint32(self, v):
        self.parts.append(_U32.pack(v))
        return self

    def int64(self, v):
        self.parts.append(_I64.pack(v))
        return self

    def boolean(self, v):
        return self.int8(1 if v else 0)

    def raw(self, b):
        self.parts.append(bytes(b))
        return self

    def uvarint(self, v):
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            if v:
                out.append(b | 0x80)
            else:
                out.append(b)
                break
        self.parts.append(bytes(out))
        return self

    def varint(self, v):
        return self.uvarint((v << 1) ^ (v >> 63))

    def string(self, s):
        b = s.encode("utf-8")
        self.int16(len(b))
        self.parts.append(b)
        return self

    def nullable_string(self, s):
        if s is None:
            return self.int16(-1)
        return self.string(s)

    def compact_string(self, s):
        b = s.encode("utf-8")
        self.uvarint(len(b) + 1)
        self.parts.append(b)
        return self

    def compact_nullable_string(self, s):
        if s is None:
            return self.uvarint(0)
        return self.compact_string(s)

    def nullable_bytes(self, b):
        if b is None:
            return self.int32(-1)
        self.int32(len(b))
        self.parts.append(bytes(b))
        return self

    def array(self, items, write):
        if items is None:
            return self.int32(-1)
        self.int32(len(items))
        for it in items:
            write(self, it)
        return self

    def compact_array(self, items, write):
        if items is None:
            return self.uvarint(0)
        self.uvarint(len(items) + 1)
        for it in items:
            write(self, it)
        return self

    def empty_tagged_fields(self):
        return self.uvarint(0)


def _crc32c_table():
    poly = 0x82F63B78  # Castagnoli, reflected
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
        table.append(c)
    return tuple(table)


_CRC32C = _crc32c_table()


def crc32c(data, crc=0):
    """CRC-32C (Castagnoli) of data, continuing from crc."""
    table = _CRC32C
    crc ^= 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF
