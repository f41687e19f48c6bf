"""TDS 7.x framing and token encoding (server side)."""
import datetime
import struct
import threading
import ssl
import uuid
from decimal import Decimal

PKT_SQL_BATCH = 0x01
PKT_PRE7_LOGIN = 0x02
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_BULK = 0x07
PKT_TM = 0x0E
PKT_LOGIN7 = 0x10
PKT_SSPI = 0x11
PKT_PRELOGIN = 0x12

ST_EOM = 0x01

DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTN = 0x20

# SQL_Latin1_General_CP1_CI_AS
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])


class ProtocolError(Exception):
    pass


class Closed(Exception):
    pass


# --- transports --------------------------------------------------------------------------------------

class PlainTransport:
    def __init__(self, sock):
        self.sock = sock

    def recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        return data

    def send(self, data):
        self.sock.sendall(data)


class TlsTransport:
    """TLS over the socket through memory BIOs: the handshake is carried inside PRELOGIN packets (as TDS 7 does),
    the records after it travel on the socket directly."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.inc = ssl.MemoryBIO()
        self.outg = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.outg, server_side=True)
        self.lock = threading.Lock()

    def handshake(self, read_payload, send_payload):
        while True:
            try:
                self.obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            out = self.outg.read()
            if out:
                send_payload(out)
            if done:
                return
            self.inc.write(read_payload())

    def recv(self):
        while True:
            with self.lock:
                try:
                    data = self.obj.read(65536)
                    if not data:
                        raise Closed()
                    return data
                except ssl.SSLWantReadError:
                    pass
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    raise Closed()
                pending = self.outg.read()
            if pending:
                self.sock.sendall(pending)
            raw = self.sock.recv(65536)
            if not raw:
                raise Closed()
            with self.lock:
                self.inc.write(raw)

    def send(self, data):
        with self.lock:
            self.obj.write(data)
            out = self.outg.read()
        self.sock.sendall(out)


class PacketReader:
    def __init__(self, transport):
        self.t = transport
        self.buf = bytearray()

    def _need(self, n):
        while len(self.buf) < n:
            self.buf += self.t.recv()

    def read_packet(self):
        self._need(8)
        typ, status, length = self.buf[0], self.buf[1], struct.unpack('>H', self.buf[2:4])[0]
        if length < 8:
            raise ProtocolError('packet length %d' % length)
        self._need(length)
        payload = bytes(self.buf[8:length])
        del self.buf[:length]
        return typ, status, payload

    def read_message(self):
        typ, status, payload = self.read_packet()
        parts = [payload]
        first_status = status
        while not status & ST_EOM:
            t2, status, payload = self.read_packet()
            if t2 == PKT_ATTENTION:
                raise ProtocolError('attention inside a message')
            parts.append(payload)
        return typ, first_status, b''.join(parts)


def send_message(transport, typ, payload, packet_size=4096, spid=0):
    step = packet_size - 8
    pid = 1
    chunks = [payload[i:i + step] for i in range(0, len(payload), step)] or [b'']
    out = bytearray()
    for i, ch in enumerate(chunks):
        status = ST_EOM if i == len(chunks) - 1 else 0
        out += struct.pack('>BBHHBB', typ, status, len(ch) + 8, spid, pid & 0xFF, 0) + ch
        pid += 1
    transport.send(bytes(out))


# --- PRELOGIN ----------------------------------------------------------------------------------------

def parse_prelogin(p):
    opts = {}
    i = 0
    while True:
        if i >= len(p):
            raise ProtocolError('prelogin without terminator')
        tok = p[i]
        if tok == 0xFF:
            break
        if i + 5 > len(p):
            raise ProtocolError('short prelogin option')
        off, ln = struct.unpack('>HH', p[i + 1:i + 5])
        if off + ln > len(p):
            raise ProtocolError('prelogin option out of range')
        opts[tok] = p[off:off + ln]
        i += 5
    return opts


def build_prelogin(options):
    """options: list of (token, bytes)."""
    head_len = 5 * len(options) + 1
    head = bytearray()
    body = bytearray()
    for tok, data in options:
        head += struct.pack('>BHH', tok, head_len + len(body), len(data))
        body += data
    head.append(0xFF)
    return bytes(head + body)


# --- tokens ------------------------------------------------------------------------------------------

def _u16(s):
    return s.encode('utf-16-le', 'surrogatepass')


def b_varchar(s):
    e = _u16(s)
    return bytes([len(e) // 2]) + e


def us_varchar(s):
    e = _u16(s)
    return struct.pack('<H', len(e) // 2) + e


def env_string(kind, new, old):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return b'\xE3' + struct.pack('<H', len(body)) + body


def env_bytes(kind, new, old):
    body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
    return b'\xE3' + struct.pack('<H', len(body)) + body


def message(kind, number, state, cls, text, server, line, tds72=True):
    text = text[:4000]
    body = struct.pack('<iBB', number, state & 0xFF, min(cls, 255)) + us_varchar(text) + b_varchar(server[:128]) \
        + b_varchar('') + (struct.pack('<i', line) if tds72 else struct.pack('<H', line & 0xFFFF))
    return (b'\xAA' if kind == 'error' else b'\xAB') + struct.pack('<H', len(body)) + body


def loginack(tds_version, prog_name, version):
    body = bytes([1]) + struct.pack('>I', tds_version) + b_varchar(prog_name) + bytes(version)
    return b'\xAD' + struct.pack('<H', len(body)) + body


def done(status, curcmd, count, tds72=True, token=0xFD):
    if tds72:
        return struct.pack('<BHHQ', token, status, curcmd, count & 0xFFFFFFFFFFFFFFFF)
    return struct.pack('<BHHI', token, status, curcmd, count & 0xFFFFFFFF)


_EPOCH1 = datetime.date(1, 1, 1)
_EPOCH1900 = datetime.datetime(1900, 1, 1)


def _time_len(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


class ColumnCodec:
    """TYPE_INFO and value encoding of one result column."""

    def __init__(self, t, tds72=True, textsize=-1):
        if t.name == 'null':
            t = t.__class__('int', nullable=True)
        self.t = t
        n = t.name
        nullable = t.nullable
        self.plp = False
        if n in ('int', 'smallint', 'tinyint', 'bigint'):
            size, fixed, fmt = {'tinyint': (1, 0x30, '<B'), 'smallint': (2, 0x34, '<h'), 'int': (4, 0x38, '<i'),
                                'bigint': (8, 0x7F, '<q')}[n]
            self.fmt = fmt
            if nullable:
                self.info = bytes([0x26, size])
                self.enc = lambda v, size=size, fmt=fmt: b'\x00' if v is None else bytes([size]) + struct.pack(fmt, v)
            else:
                self.info = bytes([fixed])
                self.enc = lambda v, fmt=fmt: struct.pack(fmt, v)
        elif n == 'bit':
            if nullable:
                self.info = bytes([0x68, 1])
                self.enc = lambda v: b'\x00' if v is None else b'\x01' + bytes([1 if v else 0])
            else:
                self.info = bytes([0x32])
                self.enc = lambda v: bytes([1 if v else 0])
        elif n in ('float', 'real'):
            size, fixed, fmt = (8, 0x3E, '<d') if n == 'float' else (4, 0x3B, '<f')
            if nullable:
                self.info = bytes([0x6D, size])
                self.enc = lambda v, size=size, fmt=fmt: b'\x00' if v is None else bytes([size]) + struct.pack(fmt, v)
            else:
                self.info = bytes([fixed])
                self.enc = lambda v, fmt=fmt: struct.pack(fmt, v)
        elif n == 'decimal':
            p, s = t.precision, t.scale
            size = 5 if p <= 9 else 9 if p <= 19 else 13 if p <= 28 else 17
            self.info = bytes([0x6A, size, p, s])

            def enc_dec(v, size=size, s=s):
                if v is None:
                    return b'\x00'
                d = Decimal(v).scaleb(s).to_integral_value()
                i = int(d)
                return bytes([size, 1 if i >= 0 else 0]) + abs(i).to_bytes(size - 1, 'little')
            self.enc = enc_dec
        elif n in ('nvarchar', 'nchar', 'varchar', 'char'):
            uni = n in ('nvarchar', 'nchar')
            code = {'nvarchar': 0xE7, 'nchar': 0xEF, 'varchar': 0xA7, 'char': 0xAF}[n]
            if t.length == -1 and tds72:
                self.info = bytes([code]) + b'\xFF\xFF' + COLLATION
                self.plp = True
            else:
                chars = t.length if t.length not in (None, -1) else (4000 if uni else 8000)
                maxlen = chars * 2 if uni else chars
                self.info = bytes([code]) + struct.pack('<H', min(maxlen, 8000)) + COLLATION

            def to_bytes(v, uni=uni):
                return v.encode('utf-16-le', 'surrogatepass') if uni else v.encode('cp1252', 'replace')
            if self.plp:
                def enc_plp(v):
                    if v is None:
                        return b'\xFF' * 8
                    b = to_bytes(v)
                    if textsize is not None and textsize > 0:
                        b = b[:textsize]
                    out = struct.pack('<Q', len(b))
                    if b:
                        out += struct.pack('<I', len(b)) + b
                    return out + b'\x00\x00\x00\x00'
                self.enc = enc_plp
            else:
                self.enc = lambda v: b'\xFF\xFF' if v is None else struct.pack('<H', len(to_bytes(v))) + to_bytes(v)
        elif n == 'varbinary':
            if t.length == -1 and tds72:
                self.info = b'\xA5\xFF\xFF'

                def enc_vb(v):
                    if v is None:
                        return b'\xFF' * 8
                    out = struct.pack('<Q', len(v))
                    if v:
                        out += struct.pack('<I', len(v)) + v
                    return out + b'\x00\x00\x00\x00'
                self.enc = enc_vb
            else:
                self.info = b'\xA5' + struct.pack('<H', min(t.length or 8000, 8000))
                self.enc = lambda v: b'\xFF\xFF' if v is None else struct.pack('<H', len(v)) + v
        elif n == 'uniqueidentifier':
            self.info = bytes([0x24, 16])
            self.enc = lambda v: b'\x00' if v is None else b'\x10' + (v if isinstance(v, uuid.UUID)
                                                                        else uuid.UUID(str(v))).bytes_le
        elif n == 'date':
            self.info = bytes([0x28])
            self.enc = lambda v: b'\x00' if v is None else b'\x03' + (v - _EPOCH1).days.to_bytes(3, 'little')
        elif n == 'datetime':
            self.info = bytes([0x6F, 8]) if nullable else bytes([0x3D])

            def enc_dt(v, nullable=nullable):
                if v is None:
                    return b'\x00'
                delta = v - _EPOCH1900
                days = delta.days
                secs = delta.seconds + delta.microseconds / 1e6
                ticks = int(round(secs * 300))
                data = struct.pack('<iI', days, ticks)
                return (b'\x08' + data) if nullable else data
            self.enc = enc_dt
        elif n == 'datetime2':
            scale = t.scale if t.scale is not None else 7
            self.info = bytes([0x2A, scale])
            tl = _time_len(scale)

            def enc_dt2(v, scale=scale, tl=tl):
                if v is None:
                    return b'\x00'
                if not isinstance(v, datetime.datetime):
                    v = datetime.datetime(v.year, v.month, v.day)
                units = (v.hour * 3600 + v.minute * 60 + v.second) * 10 ** scale + \
                    (v.microsecond * 10 ** scale) // 1000000
                days = (v.date() - _EPOCH1).days
                return bytes([tl + 3]) + units.to_bytes(tl, 'little') + days.to_bytes(3, 'little')
            self.enc = enc_dt2
        else:
            raise ProtocolError('no TDS type for %s' % n)


def colmetadata(cols, tds72=True, textsize=-1):
    codecs = []
    out = bytearray(b'\x81' + struct.pack('<H', len(cols)))
    for name, t in cols:
        c = ColumnCodec(t, tds72, textsize)
        codecs.append(c)
        flags = 0x0001 if t.nullable else 0x0000
        out += (struct.pack('<I', 0) if tds72 else struct.pack('<H', 0)) + struct.pack('<H', flags) + c.info
        out += b_varchar((name or '')[:128])
    return bytes(out), codecs


def row(codecs, values):
    out = bytearray(b'\xD1')
    for c, v in zip(codecs, values):
        out += c.enc(v)
    return bytes(out)
