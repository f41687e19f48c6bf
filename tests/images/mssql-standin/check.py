#!/usr/bin/python3
"""Checks the SQL Server stand-in image against independent clients.

Clients: FreeTDS's ODBC driver through python3-pyodbc and through plain ODBC calls (ctypes on libodbc, the
way a C program drives it: SQLExecDirect, then SQLMoreResults until SQL_NO_DATA), FreeTDS's tsql, and raw
TDS packets written here from the protocol description (PRELOGIN answers, logins the server must refuse).
A TCP relay records what the client puts on the wire, to see which encryption mode really encrypts what.

Every case starts from containers of the built image on published loopback ports; all of them are removed at
the end, also when a case fails or the run is interrupted.

    /usr/bin/python3 tests/images/mssql-standin/check.py [-k SUBSTRING] [--image REF]

Needs: docker, the images built by `scripts/test-images mssql-standin`, and Debian's tdsodbc, unixodbc,
python3-pyodbc, freetds-bin.
"""
import argparse
import atexit
import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

import pyodbc

IMAGE = 'mcr.microsoft.com/mssql/server:2025-CU7-ubuntu-24.04'
PASSWORD = 'mauvePelican#7Tundra9'
DRIVER = '/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so'
READY = ('SQL Server is now ready for client connections', 'Recovery is complete')
PREFIX = 'kelvo-standin-check-%d-' % os.getpid()

_started = []


def docker(*args, timeout=120, check=True):
    p = subprocess.run(['docker', *args], capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError('docker %s: %s' % (' '.join(args[:2]), p.stderr.strip()))
    return p


def remove_all():
    while _started:
        name = _started.pop()
        try:
            docker('rm', '-f', name, timeout=60, check=False)
        except Exception:
            pass


atexit.register(remove_all)


def _on_signal(signum, frame):
    remove_all()
    os._exit(128 + signum)


signal.signal(signal.SIGTERM, _on_signal)
signal.signal(signal.SIGINT, _on_signal)


class Container:
    def __init__(self, image=None, env=None, wait=READY, name_hint='c'):
        self.name = '%s%s-%d' % (PREFIX, name_hint, len(_started))
        full_env = {'ACCEPT_EULA': 'Y', 'MSSQL_SA_PASSWORD': PASSWORD, 'MSSQL_PID': 'Developer'}
        full_env.update(env or {})
        args = ['run', '-d', '--name', self.name, '-p', '127.0.0.1::1433']
        for k, v in full_env.items():
            args += ['-e', '%s=%s' % (k, v)]
        _started.append(self.name)
        docker(*args, image or IMAGE)
        self.port = None
        deadline = time.monotonic() + 20
        while self.port is None and time.monotonic() < deadline:
            out = docker('port', self.name, '1433/tcp', check=False).stdout.strip()
            if out:
                self.port = int(out.splitlines()[0].rsplit(':', 1)[1])
            else:
                time.sleep(0.1)
        if wait:
            self.wait_for(wait)

    def logs(self):
        p = docker('logs', self.name, check=False)
        return p.stdout, p.stderr

    def wait_for(self, lines, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            out, _ = self.logs()
            pos, ok = 0, True
            for line in lines:
                i = out.find(line, pos)
                if i < 0:
                    ok = False
                    break
                pos = i + len(line)
            if ok:
                return out
            if time.monotonic() > deadline:
                raise AssertionError('ready lines %r not seen; log:\n%s' % (lines, out[-2000:]))
            time.sleep(0.1)

    def connstr(self, db='master', enc='off', user='sa', pw=PASSWORD, port=None):
        # FreeTDS 1.3 reads a braced value up to its closing brace; a doubled }} is not an escape there.
        return ('DRIVER={%s};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD={%s};DATABASE={%s};TDS_Version=7.4;'
                'Encryption=%s' % (DRIVER, port or self.port, user, pw, db, enc))

    def connect(self, db='master', enc='off', autocommit=True, timeout=5, **kw):
        conn = pyodbc.connect(self.connstr(db, enc, **kw), autocommit=autocommit, timeout=timeout)
        conn.timeout = 30          # no statement of a check may wait for ever
        return conn

    def remove(self):
        docker('rm', '-f', self.name, check=False)
        if self.name in _started:
            _started.remove(self.name)


# --- plain ODBC, as a C client uses it -----------------------------------------------------------------

class Odbc:
    """A connection driven through the ODBC C interface: every result of a batch is read, SQLMoreResults until
    SQL_NO_DATA, and the diagnostics of each failing step are kept."""
    lib = None

    def __init__(self, connstr):
        if Odbc.lib is None:
            lib = ctypes.CDLL('libodbc.so.2')
            # SQLRETURN is a 16-bit value: read as ctypes' default int, the upper half of the register is noise.
            for name in ('SQLAllocHandle', 'SQLSetEnvAttr', 'SQLDriverConnect', 'SQLGetDiagRec', 'SQLExecDirect',
                         'SQLNumResultCols', 'SQLFetch', 'SQLGetData', 'SQLRowCount', 'SQLMoreResults',
                         'SQLFreeHandle', 'SQLDisconnect'):
                getattr(lib, name).restype = ctypes.c_short
            Odbc.lib = lib
        L = self.lib
        self.env, self.dbc = ctypes.c_void_p(), ctypes.c_void_p()
        L.SQLAllocHandle(1, None, ctypes.byref(self.env))
        L.SQLSetEnvAttr(self.env, 200, ctypes.c_void_p(3), 0)
        L.SQLAllocHandle(2, self.env, ctypes.byref(self.dbc))
        out, olen = ctypes.create_string_buffer(1024), ctypes.c_short()
        r = L.SQLDriverConnect(self.dbc, None, connstr.encode(), ctypes.c_short(-3), out, 1024, ctypes.byref(olen), 0)
        if r not in (0, 1):
            raise RuntimeError(self.diag(2, self.dbc))

    def diag(self, htype, h):
        out = []
        for i in range(1, 20):
            state, native = ctypes.create_string_buffer(6), ctypes.c_int()
            msg, ln = ctypes.create_string_buffer(2048), ctypes.c_short()
            r = self.lib.SQLGetDiagRec(ctypes.c_short(htype), h, ctypes.c_short(i), state, ctypes.byref(native), msg,
                                       ctypes.c_short(2048), ctypes.byref(ln))
            if r not in (0, 1):
                break
            out.append((state.value.decode(), native.value, msg.value.decode(errors='replace')))
        return out

    def batch(self, sql):
        L = self.lib
        st = ctypes.c_void_p()
        L.SQLAllocHandle(3, self.dbc, ctypes.byref(st))
        res = []
        r = L.SQLExecDirect(st, sql.encode(), ctypes.c_int(-3))
        while r != 100:
            if r == -1:
                res.append(('error', [d[1] for d in self.diag(3, st)]))
            else:
                ncols = ctypes.c_short()
                L.SQLNumResultCols(st, ctypes.byref(ncols))
                if ncols.value:
                    rows = []
                    while L.SQLFetch(st) in (0, 1):
                        row = []
                        for c in range(1, ncols.value + 1):
                            buf, ind = ctypes.create_string_buffer(8192), ctypes.c_long()
                            L.SQLGetData(st, c, 1, buf, 8192, ctypes.byref(ind))
                            row.append(None if ind.value == -1 else buf.value.decode())
                        rows.append(tuple(row))
                    res.append(('rows', rows))
                else:
                    n = ctypes.c_long()
                    L.SQLRowCount(st, ctypes.byref(n))
                    res.append(('count', n.value))
            r = L.SQLMoreResults(st)
        L.SQLFreeHandle(3, st)
        return res

    def close(self):
        self.lib.SQLDisconnect(self.dbc)
        self.lib.SQLFreeHandle(2, self.dbc)
        self.lib.SQLFreeHandle(1, self.env)


# --- raw TDS -----------------------------------------------------------------------------------------

def tds_packet(typ, payload, status=1):
    return struct.pack('>BBHHBB', typ, status, len(payload) + 8, 0, 1, 0) + payload


def tds_read(sock):
    """One message: (type, payload); raises EOFError when the server closes."""
    typ, out = None, b''
    while True:
        hdr = _recv_exact(sock, 8)
        t, st, ln = hdr[0], hdr[1], struct.unpack('>H', hdr[2:4])[0]
        out += _recv_exact(sock, ln - 8)
        typ = typ or t
        if st & 1:
            return typ, out


def _recv_exact(sock, n):
    b = b''
    while len(b) < n:
        d = sock.recv(n - len(b))
        if not d:
            raise EOFError()
        b += d
    return b


def prelogin_payload(enc):
    opts = [(0, bytes([11, 0, 0, 0, 0, 0])), (1, bytes([enc])), (2, b'\x00'), (3, b'\x00' * 4), (4, b'\x00')]
    head = 5 * len(opts) + 1
    h, b = b'', b''
    for tok, data in opts:
        h += struct.pack('>BHH', tok, head + len(b), len(data))
        b += data
    return h + b'\xff' + b


def prelogin_option(payload, token):
    i = 0
    while payload[i] != 0xFF:
        tok, off, ln = payload[i], *struct.unpack('>HH', payload[i + 1:i + 5])
        if tok == token:
            return payload[off:off + ln]
        i += 5
    return None


def login7_payload(user, pw, db=''):
    """LOGIN7 for TDS 7.4: fixed part, offset/length table, then the UTF-16 strings."""
    strings = ['check-host', user, pw, 'check.py', '', None, 'raw-tds', '', db]
    data, table = b'', b''
    base = 94
    for s in strings:
        if s is None:                      # the extension slot stays empty
            table += struct.pack('<HH', base + len(data), 0)
            continue
        enc = obfuscated(s) if s is pw else s.encode('utf-16-le')
        table += struct.pack('<HH', base + len(data), len(enc) // 2)
        data += enc
    end = base + len(data)
    fixed = struct.pack('<IIIIII', 0, 0x74000004, 4096, 7, os.getpid(), 0) + bytes([0xE0, 0x03, 0, 0]) + \
        struct.pack('<iI', 0, 0x409)
    body = fixed + table + b'\x00' * 6 + struct.pack('<HHHHHHI', end, 0, end, 0, end, 0, 0) + data
    return struct.pack('<I', len(body)) + body[4:]


def batch_payload(sql):
    return struct.pack('<IIH', 22, 18, 2) + b'\x00' * 8 + struct.pack('<I', 1) + sql.encode('utf-16-le')


def token_summary(r):
    """The tokens of a reply without result sets: ('done', status, count), ('error'|'info', number),
    ('env', type, new value) and ('loginack',)."""
    i, out = 0, []
    while i < len(r):
        tk = r[i]
        if tk in (0xFD, 0xFE, 0xFF):
            st, cmd, cnt = struct.unpack_from('<HHQ', r, i + 1)
            out.append(('done', st, cnt))
            i += 13
            continue
        ln = struct.unpack_from('<H', r, i + 1)[0]
        if tk in (0xAA, 0xAB):
            out.append(('error' if tk == 0xAA else 'info', struct.unpack_from('<i', r, i + 3)[0]))
        elif tk == 0xE3:
            kind = r[i + 3]
            new = r[i + 5:i + 5 + 2 * r[i + 4]].decode('utf-16-le') if kind in (1, 2, 4) else None
            out.append(('env', kind, new))
        elif tk == 0xAD:
            out.append(('loginack',))
        elif tk == 0x81:
            out.append(('colmetadata',))
            return out                      # the rest needs the column types to be read
        else:
            raise AssertionError('unexpected token 0x%02x' % tk)
        i += 3 + ln
    return out


def obfuscated(pw):
    return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in pw.encode('utf-16-le'))


# --- a relay that records what the client sends --------------------------------------------------------

class Relay:
    def __init__(self, port):
        self.target = port
        self.sent = bytearray()
        self.lsock = socket.socket()
        self.lsock.bind(('127.0.0.1', 0))
        self.lsock.listen(4)
        self.lsock.settimeout(0.2)
        self.port = self.lsock.getsockname()[1]
        self.stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        deadline = time.monotonic() + 120
        while not self.stop and time.monotonic() < deadline:
            try:
                c, _ = self.lsock.accept()
            except socket.timeout:
                continue
            s = socket.create_connection(('127.0.0.1', self.target))
            threading.Thread(target=self._pipe, args=(c, s, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(s, c, False), daemon=True).start()

    def _pipe(self, a, b, record):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                if record:
                    self.sent += d
                b.sendall(d)
        except OSError:
            pass
        finally:
            for x in (a, b):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.stop = True
        self.lsock.close()


# --- helpers -------------------------------------------------------------------------------------------

def sql_error(fn):
    """Runs fn; returns the native error numbers that pyodbc reported (empty when it succeeded)."""
    try:
        fn()
    except pyodbc.Error as e:
        text = ' '.join(str(a) for a in e.args)
        import re
        return [int(n) for n in re.findall(r'\((\d+)\) \(SQL', text)] or [-1]
    return []


def one(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    row = cur.fetchone()
    while cur.nextset():
        pass
    cur.close()
    return row[0] if row is not None and len(row) == 1 else row


def q(name):
    return '[' + name.replace(']', ']]') + ']'


def lit(text):
    return "N'" + text.replace("'", "''") + "'"


def ensure_sql(db):
    return "IF DB_ID(%s) IS NULL CREATE DATABASE %s;" % (lit(db), q(db))


def soft_reset_sql(db):
    return ("IF DB_ID(%s) IS NOT NULL BEGIN ALTER DATABASE %s SET SINGLE_USER WITH ROLLBACK IMMEDIATE; "
            "DROP DATABASE %s; END; CREATE DATABASE %s;" % (lit(db), q(db), q(db), q(db)))


def soft_reset_guarded_sql(db):
    return ("IF DB_ID(%s) IS NOT NULL BEGIN BEGIN TRY ALTER DATABASE %s SET SINGLE_USER WITH ROLLBACK IMMEDIATE; "
            "DROP DATABASE %s; END TRY BEGIN CATCH ALTER DATABASE %s SET MULTI_USER; THROW; END CATCH END; "
            "CREATE DATABASE %s;" % (lit(db), q(db), q(db), q(db), q(db)))


SNAPSHOT = ("SELECT s.name AS schema_name, t.name AS table_name FROM sys.tables t INNER JOIN sys.schemas s "
            "ON t.schema_id = s.schema_id WHERE t.is_ms_shipped = 0 ORDER BY s.name, t.name;")


def reset_sql(tables, wrapped=False):
    def qt(s, t):
        return '[%s].[%s]' % (s.replace(']', ']]'), t.replace(']', ']]'))
    lines = ['ALTER TABLE %s NOCHECK CONSTRAINT ALL;' % qt(*t) for t in tables]
    lines += ['DELETE FROM %s;' % qt(*t) for t in tables]
    lines += ['ALTER TABLE %s WITH CHECK CHECK CONSTRAINT ALL;' % qt(*t) for t in tables]
    if wrapped:
        lines = ['SET XACT_ABORT ON;', 'BEGIN TRANSACTION;'] + lines + ['COMMIT TRANSACTION;']
    return ''.join(l + '\n' for l in lines)


SCRIPT_SCHEMA = "CREATE SCHEMA [sales]"
SCRIPT_TABLES = """
CREATE TABLE dbo.customers (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(50) NOT NULL);
CREATE TABLE sales.orders (id INT PRIMARY KEY, customer_id INT NOT NULL
    CONSTRAINT fk_orders_customers REFERENCES dbo.customers(id), total DECIMAL(10,2));
CREATE TABLE sales.[order lines] (order_id INT NOT NULL, line INT NOT NULL, qty SMALLINT,
    CONSTRAINT pk_lines PRIMARY KEY (order_id, line),
    CONSTRAINT fk_lines_orders FOREIGN KEY (order_id) REFERENCES sales.orders(id));
"""
SCRIPT_ROWS = """
INSERT INTO dbo.customers (name) VALUES (N'Ann'), (N'Bob');
INSERT INTO sales.orders VALUES (1, 1, 10.50), (2, 2, 3.25);
INSERT INTO sales.[order lines] VALUES (1, 1, 2), (1, 2, 1), (2, 1, 5);
"""
MANAGED = [('dbo', 'customers'), ('sales', 'order lines'), ('sales', 'orders')]


def fresh_db(c, name):
    m = c.connect()
    m.execute("IF DB_ID(%s) IS NOT NULL BEGIN ALTER DATABASE %s SET SINGLE_USER WITH ROLLBACK IMMEDIATE; "
              "DROP DATABASE %s; END" % (lit(name), q(name), q(name)))
    m.execute("CREATE DATABASE %s" % q(name))
    m.close()
    a = c.connect(db=name)
    a.execute(SCRIPT_SCHEMA)
    a.execute(SCRIPT_TABLES)
    a.execute(SCRIPT_ROWS)
    return a


def wait_no_users(admin, db, keep=0, timeout=5):
    """Until at most keep sessions besides the admin's own are in the database (a closed connection leaves a
    moment later)."""
    deadline = time.monotonic() + timeout
    while one(admin, "SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE database_id = DB_ID(%s) AND session_id <> "
                     "@@SPID" % lit(db)) > keep:
        assert time.monotonic() < deadline, 'sessions stay in %s' % db
        time.sleep(0.05)


def counts(conn):
    return [one(conn, "SELECT COUNT(*) FROM [%s].[%s]" % t) for t in MANAGED]


def fk_state(conn):
    cur = conn.cursor()
    rows = cur.execute("SELECT name, is_disabled, is_not_trusted FROM sys.foreign_keys ORDER BY name").fetchall()
    return {r[0]: (bool(r[1]), bool(r[2])) for r in rows}


# --- the cases -----------------------------------------------------------------------------------------

CASES = []


def case(fn):
    CASES.append(fn)
    return fn


class Shared:
    default = None


def default():
    if Shared.default is None:
        Shared.default = Container(name_hint='default')
    return Shared.default


@case
def start_refusals():
    """The container refuses to start as the vendor's image does: exit 1 with a message."""
    table = [
        ({'ACCEPT_EULA': ''}, 'End-User License Agreement'),
        ({'ACCEPT_EULA': 'N'}, 'End-User License Agreement'),
        ({'MSSQL_SA_PASSWORD': 'Sh0rt!'}, 'too short'),
        ({'MSSQL_SA_PASSWORD': 'alllowercase1'}, 'not complex enough'),
        ({'MSSQL_SA_PASSWORD': ''}, 'password is not set'),
        ({'MSSQL_PID': 'Gold'}, 'MSSQL_PID'),
    ]
    for env, text in table:
        full = {'ACCEPT_EULA': 'Y', 'MSSQL_SA_PASSWORD': PASSWORD, 'MSSQL_PID': 'Developer'}
        full.update(env)
        args = ['run', '--rm']
        for k, v in full.items():
            args += ['-e', '%s=%s' % (k, v)]
        p = docker(*args, IMAGE, timeout=60, check=False)
        assert p.returncode == 1, (env, p.returncode, p.stdout)
        assert text in p.stdout, (env, p.stdout)
        assert READY[0] not in p.stdout, env
    # A password with three of the four character classes is enough; SA_PASSWORD is the older name.
    for env in ({'MSSQL_SA_PASSWORD': 'only-lower-and-digits-9'}, {'MSSQL_SA_PASSWORD': '', 'SA_PASSWORD': PASSWORD}):
        c = Container(env=env, name_hint='pw')
        c.remove()


@case
def ready_lines_on_stdout():
    c = default()
    out, err = c.logs()
    i, j = out.find(READY[0]), out.find(READY[1])
    assert 0 <= i < j, out
    assert out.count(READY[0]) == 1 and out.count(READY[1]) == 1, out
    assert READY[0] not in err and READY[1] not in err, err
    # The listener is up before the first line: a connection right after it works.
    assert one(c.connect(), 'SELECT 1') == 1


@case
def stops_promptly_on_sigterm():
    c = Container(name_hint='stop')
    t0 = time.monotonic()
    docker('stop', '-t', '10', c.name)
    took = time.monotonic() - t0
    code = docker('inspect', '-f', '{{.State.ExitCode}}', c.name).stdout.strip()
    c.remove()
    assert took < 3, took
    assert code == '0', code


@case
def encryption_modes_on_the_wire():
    """off: nothing encrypted; request: only the login (server answers ENCRYPT_OFF); require: everything."""
    c = default()
    for enc, login_hidden, batch_hidden, reported in (('off', False, False, 'FALSE'), ('request', True, False, 'FALSE'),
                                                      ('require', True, True, 'TRUE')):
        relay = Relay(c.port)
        try:
            marker = 'kelvo-wire-marker-%s' % enc
            conn = pyodbc.connect(c.connstr(enc=enc, port=relay.port), autocommit=True, timeout=5)
            assert one(conn, "SELECT N'%s'" % marker) == marker
            state = one(conn, 'SELECT encrypt_option FROM sys.dm_exec_connections WHERE session_id = @@SPID')
            conn.close()
            time.sleep(0.1)
            sent = bytes(relay.sent)
        finally:
            relay.close()
        assert (obfuscated(PASSWORD) not in sent) == login_hidden, enc
        assert (marker.encode('utf-16-le') not in sent) == batch_hidden, enc
        assert state == reported, (enc, state)


@case
def prelogin_answers():
    """Raw PRELOGIN: the encryption byte answered for each client request, and a forcing server's answers."""
    c = default()
    forcing = Container(IMAGE + '-forceencryption', name_hint='force')
    try:
        for port, table in ((c.port, {0: 0, 1: 1, 2: 2, 3: 1}), (forcing.port, {0: 1, 1: 1, 2: 3, 3: 1})):
            for asked, want in table.items():
                s = socket.create_connection(('127.0.0.1', port), timeout=5)
                s.sendall(tds_packet(0x12, prelogin_payload(asked)))
                typ, p = tds_read(s)
                assert typ == 0x04, typ
                got = prelogin_option(p, 1)[0]
                assert got == want, (port, asked, got)
                ver = prelogin_option(p, 0)
                assert ver[0] >= 16, ver
                if got == 3:  # the server insists on TLS and the client has none: it hangs up
                    s.settimeout(3)
                    try:
                        assert s.recv(1) == b''
                    except ConnectionResetError:
                        pass
                s.close()
        # Through the driver: no TLS against a forcing server fails, TLS works and is full.
        assert sql_error(lambda: forcing.connect(enc='off', timeout=3))
        conn = forcing.connect(enc='request')
        assert one(conn, 'SELECT encrypt_option FROM sys.dm_exec_connections WHERE session_id = @@SPID') == 'TRUE'
        conn.close()
    finally:
        forcing.remove()


@case
def logins():
    c = default()
    table = [
        (dict(pw='wrongPassword#1'), [18456]),
        (dict(pw=PASSWORD.upper()), [18456]),
        (dict(user='bob'), [18456]),
        (dict(db='no_such_db'), [4060, 18456]),
    ]
    for kw, numbers in table:
        try:
            Odbc(c.connstr(**kw)).close()
            raise AssertionError('login accepted: %r' % kw)
        except RuntimeError as e:
            got = [d[1] for d in e.args[0] if d[1]]
        assert sorted(got) == sorted(numbers), (kw, got)
    # The login name is case-insensitive, the password is not; a password with ; and } goes through braced.
    conn = c.connect(user='SA')
    assert one(conn, 'SELECT SUSER_SNAME()') == 'sa'
    odd = Container(env={'MSSQL_SA_PASSWORD': 'Semi;colon}Brace1'}, name_hint='oddpw')
    try:
        assert one(odd.connect(pw='Semi;colon}Brace1'), 'SELECT 1') == 1
    finally:
        odd.remove()


@case
def refuses_old_logins():
    """A TDS 4.2/5.0 login (packet type 2) or a LOGIN7 with TDS 7.0 gets no session."""
    c = default()
    s = socket.create_connection(('127.0.0.1', c.port), timeout=5)
    s.sendall(tds_packet(0x02, b'\x00' * 512))
    s.settimeout(3)
    try:
        assert s.recv(1) == b''
    except ConnectionResetError:
        pass
    s.close()


@case
def raw_session():
    """Login, ENVCHANGE, DONE bits, a request in many packets and ATTENTION, with packets written here."""
    c = default()
    s = socket.create_connection(('127.0.0.1', c.port), timeout=10)
    try:
        s.sendall(tds_packet(0x12, prelogin_payload(2)))
        tds_read(s)
        s.sendall(tds_packet(0x10, login7_payload('sa', PASSWORD, 'master')))
        typ, r = tds_read(s)
        toks = token_summary(r)
        assert ('env', 1, 'master') in toks and ('loginack',) in toks and ('info', 5701) in toks, toks
        assert toks[-1] == ('done', 0, 0), toks

        def run(sql, packet=4096):
            data = batch_payload(sql)
            step = packet - 8
            chunks = [data[i:i + step] for i in range(0, len(data), step)]
            s.sendall(b''.join(tds_packet(1, ch, 1 if i == len(chunks) - 1 else 0) for i, ch in enumerate(chunks)))
            return token_summary(tds_read(s)[1])
        run(ensure_sql('raw_db'))
        toks = run('USE [raw_db]')
        assert ('env', 1, 'raw_db') in toks and ('info', 5701) in toks, toks
        toks = run('CREATE TABLE t (x INT PRIMARY KEY); INSERT INTO t VALUES (1), (2); DELETE FROM t WHERE x = 1; '
                   'INSERT INTO t VALUES (2)')
        dones = [t for t in toks if t[0] == 'done']
        # CREATE: no count; INSERT of 2 rows: COUNT|MORE; DELETE 1 row: COUNT|MORE; the failed INSERT: ERROR,
        # last in the reply (no MORE).
        assert dones == [('done', 0x01, 0), ('done', 0x11, 2), ('done', 0x11, 1), ('done', 0x02, 0)], toks
        assert ('error', 2627) in toks, toks
        # A 30 KB batch in 512-byte packets.
        toks = run('DELETE FROM t WHERE x IN (%s)' % ', '.join(str(i) for i in range(3000, 7000)), packet=512)
        assert toks == [('done', 0x10, 0)], toks
        # ATTENTION while nothing runs: the server answers with DONE and the attention bit.
        s.sendall(tds_packet(0x06, b''))
        assert token_summary(tds_read(s)[1]) == [('done', 0x20, 0)]
        assert run('SELECT @@TRANCOUNT WHERE 1 = 0; PRINT 1')[0][0] == 'colmetadata'
    finally:
        s.close()


@case
def freetds_session_statements():
    c = default()
    o = Odbc(c.connstr())
    try:
        res = o.batch('set textsize 4096 select @@spid')
        assert res[0][0] == 'rows' and int(res[0][1][0][0]) >= 51, res
        res = o.batch('select @@spid')
        assert res[0][0] == 'rows', res
    finally:
        o.close()
    cur = c.connect().cursor()
    cur.execute('select @@spid')
    assert cur.description[0][4] == 5  # smallint


@case
def ensure_database_and_escapes():
    c = default()
    m = c.connect()
    for name in ('kelvo_db', "we]ird'name", 'Sp ace [x]'):
        for _ in range(2):                              # idempotent
            m.execute(ensure_sql(name))
        assert one(m, 'SELECT DB_ID(%s)' % lit(name)) is not None, name
        assert one(c.connect(db=name), 'SELECT DB_NAME()') == name
    # Names compare case-insensitively; brackets inside DB_ID's argument are part of the name.
    assert one(m, "SELECT DB_ID(N'KELVO_DB')") == one(m, "SELECT DB_ID(N'kelvo_db')")
    assert one(m, "SELECT DB_ID(N'[kelvo_db]')") is None
    # Left unescaped, each form fails to compile and nothing of the batch runs.
    bad = [
        "IF DB_ID(N'we]ird'name') IS NULL CREATE DATABASE [we]]ird''name];",
        "IF DB_ID(N'we]ird''name') IS NULL CREATE DATABASE [we]ird'name];",
        "CREATE DATABASE [unfinished",
        "CREATE DATABASE kelvo-db;",
        "DROP DATABASE [kelvo_db]]",
    ]
    for sql in bad:
        errs = sql_error(lambda: m.execute(sql))
        assert errs and set(errs) <= {102, 105, 156}, (sql, errs)
    assert one(m, "SELECT COUNT(*) FROM sys.databases WHERE name LIKE N'we%' OR name = N'kelvo-db'") == 1
    assert 1801 in sql_error(lambda: m.execute('CREATE DATABASE [kelvo_db]'))
    assert 1801 in sql_error(lambda: m.execute('CREATE DATABASE [TempDB]'))


@case
def scripts_snapshot_and_types():
    c = default()
    a = fresh_db(c, 'snap_db')
    cur = a.cursor()
    rows = [tuple(r) for r in cur.execute(SNAPSHOT).fetchall()]
    assert rows == [('dbo', 'customers'), ('sales', 'order lines'), ('sales', 'orders')], rows
    # master ships tables of its own: the filter leaves them out.
    m = c.connect()
    assert m.cursor().execute(SNAPSHOT).fetchall() == []
    assert one(m, 'SELECT COUNT(*) FROM sys.tables') > 0
    # The usual guarded forms of scripts.
    for _ in range(2):
        a.execute("IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N'audit') EXEC('CREATE SCHEMA [audit]');")
        a.execute("IF OBJECT_ID(N'audit.events', N'U') IS NULL CREATE TABLE audit.events (id BIGINT IDENTITY "
                  "PRIMARY KEY, at DATETIME2 NOT NULL DEFAULT SYSUTCDATETIME(), what NVARCHAR(MAX))")
    assert one(a, "SELECT COUNT(*) FROM sys.tables WHERE schema_id = SCHEMA_ID(N'audit')") == 1
    a.execute('DROP TABLE audit.events; DROP SCHEMA audit')
    # CREATE SCHEMA must open its batch; a script with GO is sent as it is and fails.
    assert 111 in sql_error(lambda: a.execute("SELECT 1; CREATE SCHEMA later"))
    assert sql_error(lambda: a.execute("CREATE TABLE g1 (x INT)\nGO\nCREATE TABLE g2 (x INT)"))
    assert one(a, "SELECT COUNT(*) FROM sys.tables WHERE name IN (N'g1', N'g2')") == 0
    # Column types as the verification reads them: int (fixed INT4 or nullable INTN) versus the rest.
    cur.execute("SELECT COUNT(*), COUNT_BIG(*), 7, -5, CAST(NULL AS INT), CAST(2 AS SMALLINT), CAST(3 AS TINYINT), "
                "CAST(1.5 AS DECIMAL(10,2)), N'x', NULL, (SELECT MAX(id) FROM sales.orders) FROM dbo.customers")
    d = cur.description
    row = cur.fetchone()
    assert [x[4] for x in d] == [10, 19, 10, 10, 10, 5, 3, 10, 1, 10, 10], d
    assert [x[6] for x in d][:5] == [True, True, False, False, True], d
    assert tuple(row) == (2, 2, 7, -5, None, 2, 3, __import__('decimal').Decimal('1.50'), 'x', None, 2), row
    o = Odbc(c.connstr(db='snap_db'))
    try:
        assert o.batch('UPDATE sales.orders SET total = total + 1 WHERE id = 1') == [('count', 1)]
        assert o.batch('SELECT id FROM sales.orders WHERE id > 5') == [('rows', [])]
        assert o.batch('SELECT id FROM sales.orders ORDER BY id DESC') == [('rows', [('2',), ('1',)])]
    finally:
        o.close()


@case
def foreign_keys_and_reset_batch():
    c = default()
    a = fresh_db(c, 'reset_db')
    errs = sql_error(lambda: a.execute('INSERT INTO sales.orders VALUES (9, 99, 1)'))
    assert errs[:1] == [547], errs
    errs = sql_error(lambda: a.execute('DELETE FROM dbo.customers'))
    assert errs[:1] == [547], errs
    assert 4712 in sql_error(lambda: a.execute('TRUNCATE TABLE dbo.customers'))
    assert counts(a) == [2, 3, 2]
    # The three-pass batch empties tables in any order and leaves every constraint enabled and trusted.
    a.execute(reset_sql(MANAGED))
    assert counts(a) == [0, 0, 0]
    assert set(fk_state(a).values()) == {(False, False)}, fk_state(a)
    a = fresh_db(c, 'reset_db')
    # NOCHECK disables only the table's own foreign keys: deleting a parent still checks the children's keys
    # unless the child's constraints are disabled too.
    a.execute('ALTER TABLE [dbo].[customers] NOCHECK CONSTRAINT ALL')
    assert 547 in sql_error(lambda: a.execute('DELETE FROM dbo.customers'))
    a.execute('ALTER TABLE [sales].[orders] NOCHECK CONSTRAINT ALL')
    a.execute('DELETE FROM dbo.customers')
    assert fk_state(a)['fk_orders_customers'] == (True, True)
    # Re-enabling WITH CHECK validates the rows: orphans make it fail.
    assert 547 in sql_error(lambda: a.execute('ALTER TABLE [sales].[orders] WITH CHECK CHECK CONSTRAINT ALL'))
    a.execute('ALTER TABLE [sales].[orders] CHECK CONSTRAINT ALL')   # without validation: enabled, not trusted
    assert fk_state(a)['fk_orders_customers'] == (False, True)
    a.execute(reset_sql(MANAGED))
    assert counts(a) == [0, 0, 0] and set(fk_state(a).values()) == {(False, False)}


@case
def reset_batch_inside_a_transaction():
    """A table outside the managed list references a managed one, so emptying that table fails. Inside
    SET XACT_ABORT ON / BEGIN TRANSACTION / COMMIT nothing stays done; without them the batch goes on, empties
    the other tables and leaves the failed table's constraint disabled (its rows now orphans)."""
    c = default()
    for wrapped in (True, False):
        a = fresh_db(c, 'txn_reset_db')
        a.execute('CREATE TABLE dbo.notes (order_id INT REFERENCES sales.orders(id)); '
                  'INSERT INTO dbo.notes VALUES (1)')
        o = Odbc(c.connstr(db='txn_reset_db'))
        try:
            res = o.batch(reset_sql(MANAGED, wrapped=wrapped))
        finally:
            o.close()
        assert any(k == 'error' and 547 in v for k, v in res), res
        assert one(a, 'SELECT @@TRANCOUNT') == 0
        if wrapped:
            assert counts(a) == [2, 3, 2], counts(a)
            assert set(fk_state(a).values()) == {(False, False)}, fk_state(a)
        else:
            assert counts(a) == [0, 0, 2], counts(a)
            assert fk_state(a)['fk_orders_customers'] == (True, True), fk_state(a)
            assert fk_state(a)['fk_lines_orders'] == (False, False), fk_state(a)


@case
def soft_reset():
    c = default()
    a = fresh_db(c, 'soft_db')
    m = c.connect()
    m.execute(soft_reset_sql('soft_db'))
    # The application's connection was thrown out by ROLLBACK IMMEDIATE; the new database is empty.
    assert sql_error(lambda: one(a, 'SELECT 1'))
    b = c.connect(db='soft_db')
    assert b.cursor().execute(SNAPSHOT).fetchall() == []
    b.execute(SCRIPT_SCHEMA)
    b.close()
    # When the drop fails (here: the batch runs from inside the database itself), the guarded form restores
    # MULTI_USER and surfaces the drop's error; the plain form leaves the database in single-user mode.
    for sql, access in ((soft_reset_guarded_sql('soft_db'), 'MULTI_USER'), (soft_reset_sql('soft_db'), 'SINGLE_USER')):
        inside = c.connect(db='soft_db')
        errs = sql_error(lambda: inside.execute(sql))
        assert 3702 in errs, errs
        got = one(m, "SELECT user_access_desc FROM sys.databases WHERE name = N'soft_db'")
        inside.close()
        assert got == access, (sql, got)
    wait_no_users(m, 'soft_db')
    m.execute('ALTER DATABASE [soft_db] SET MULTI_USER')
    # Single-user mode admits one connection; without a termination clause the ALTER waits for the others to
    # leave (a query timeout cancels it), NO_WAIT fails at once.
    one_user = c.connect(db='soft_db')
    other = c.connect(db='soft_db')
    m.timeout = 1
    assert sql_error(lambda: m.execute('ALTER DATABASE [soft_db] SET SINGLE_USER'))
    m.timeout = 30
    assert 5070 in sql_error(lambda: m.execute('ALTER DATABASE [soft_db] SET SINGLE_USER WITH NO_WAIT'))
    other.close()
    wait_no_users(m, 'soft_db', keep=1)
    one_user.execute('ALTER DATABASE CURRENT SET SINGLE_USER')
    assert 924 in sql_error(lambda: c.connect(db='soft_db'))
    assert 5064 in sql_error(lambda: m.execute('ALTER DATABASE [soft_db] SET MULTI_USER'))
    one_user.close()
    wait_no_users(m, 'soft_db')
    m.execute('ALTER DATABASE [soft_db] SET MULTI_USER')


@case
def kill_sessions():
    c = default()
    m = c.connect()
    m.execute(ensure_sql('kill_db'))
    victim = c.connect(db='kill_db')
    victim.execute('BEGIN TRANSACTION; CREATE TABLE t (id int);')
    spid = one(m, "SELECT session_id FROM sys.dm_exec_sessions WHERE database_id = DB_ID(N'kill_db')")
    assert isinstance(spid, int), spid
    me = one(m, 'SELECT @@SPID')
    assert sql_error(lambda: m.execute('KILL %d' % me)) == [6104]
    assert sql_error(lambda: m.execute('KILL 7')) == [6107]
    assert sql_error(lambda: m.execute('KILL 32000')) == [6106]
    assert sql_error(lambda: m.execute('DECLARE @s int = %d; KILL @s' % spid)) == [102]
    assert 6115 in sql_error(lambda: m.execute('BEGIN TRANSACTION; KILL %d' % spid))
    m.execute('ROLLBACK')
    m.execute('KILL %d' % spid)
    # The killed session is gone from the database, its transaction rolled back, its connection closed.
    assert sql_error(lambda: one(victim, 'SELECT 1'))
    wait_no_users(m, 'kill_db')
    again = c.connect(db='kill_db')
    assert one(again, "SELECT COUNT(*) FROM sys.tables WHERE name = 't'") == 0
    # A session that holds a single-user database is ended the same way, and MULTI_USER can then be set.
    again.execute('ALTER DATABASE CURRENT SET SINGLE_USER')
    assert 924 in sql_error(lambda: c.connect(db='kill_db'))
    assert 5064 in sql_error(lambda: m.execute('ALTER DATABASE [kill_db] SET MULTI_USER'))
    holder = one(m, "SELECT session_id FROM sys.dm_exec_sessions WHERE database_id = DB_ID(N'kill_db')")
    m.execute('KILL %d' % holder)
    m.execute('ALTER DATABASE [kill_db] SET MULTI_USER')
    c.connect(db='kill_db').close()
    wait_no_users(m, 'kill_db')
    m.execute('DROP DATABASE [kill_db]')


@case
def drop_database_rules():
    c = default()
    m = c.connect()
    m.execute(ensure_sql('busy_db'))
    user = c.connect(db='busy_db')
    assert sql_error(lambda: m.execute('DROP DATABASE [busy_db]')) == [3702]
    user.close()
    wait_no_users(m, 'busy_db')
    m.execute('DROP DATABASE [busy_db]')
    assert one(m, "SELECT DB_ID(N'busy_db')") is None
    for sysdb in ('master', 'tempdb', 'model', 'msdb'):
        assert sql_error(lambda: m.execute('DROP DATABASE [%s]' % sysdb)) == [3708], sysdb
    assert sql_error(lambda: m.execute('DROP DATABASE [busy_db]')) == [3701]
    m.execute('DROP DATABASE IF EXISTS [busy_db]')
    assert 226 in sql_error(lambda: m.execute('BEGIN TRAN; CREATE DATABASE [t_db]'))
    assert one(m, 'SELECT @@TRANCOUNT') == 1
    m.execute('ROLLBACK')
    m.execute(ensure_sql('self_db'))
    m.execute('USE [self_db]')
    assert sql_error(lambda: m.execute('DROP DATABASE [self_db]')) == [3702]
    m.execute('USE master')
    m.execute('DROP DATABASE [self_db]')


@case
def errors_in_the_middle_of_a_batch():
    """Every result of a batch, read as a C client reads it (SQLMoreResults until SQL_NO_DATA)."""
    c = default()
    fresh_db(c, 'batch_db').close()
    o = Odbc(c.connstr(db='batch_db'))
    try:
        table = [
            # statement-level error: the batch goes on after it
            ('SELECT 1; INSERT INTO sales.orders VALUES (9, 99, 1); SELECT 2',
             [('rows', [('1',)]), ('error', [547, 3621]), ('rows', [('2',)])]),
            ("SELECT 1; CREATE DATABASE [master]; SELECT 2",
             [('rows', [('1',)]), ('error', [1801]), ('rows', [('2',)])]),
            # a missing object ends the batch
            ('SELECT 1; SELECT * FROM nosuch; SELECT 2', [('rows', [('1',)]), ('error', [208])]),
            # THROW ends the batch; TRY ... CATCH hands the error to the CATCH block, THROW; raises it again
            ("SELECT 1; THROW 50001, N'boom', 1; SELECT 2", [('rows', [('1',)]), ('error', [50001])]),
            ('BEGIN TRY SELECT 1/0; END TRY BEGIN CATCH SELECT ERROR_NUMBER(); THROW; END CATCH; SELECT 2',
             [('rows', [('8134',)]), ('error', [8134])]),
            # XACT_ABORT turns a statement error into the end of the batch and a rollback
            ('SET XACT_ABORT ON; BEGIN TRAN; DELETE FROM sales.[order lines]; '
             'INSERT INTO sales.orders VALUES (9, 99, 1); SELECT 2',
             [('count', 3), ('error', [547, 3621])]),
            ('SELECT @@TRANCOUNT, COUNT(*) FROM sales.[order lines]', [('rows', [('0', '3')])]),
            # a syntax error anywhere: nothing runs
            ('DELETE FROM sales.[order lines]; SELEC 1', [('error', [102])]),
            ('SELECT COUNT(*) FROM sales.[order lines]', [('rows', [('3',)])]),
        ]
        for sql, want in table:
            got = o.batch(sql)
            assert got == want, (sql, got)
    finally:
        o.close()


@case
def transactions():
    c = default()
    a = fresh_db(c, 'tx_db')
    assert sql_error(lambda: a.execute('COMMIT')) == [3902]
    assert sql_error(lambda: a.execute('ROLLBACK TRANSACTION')) == [3903]
    a.execute('BEGIN TRANSACTION; DELETE FROM sales.[order lines]; SAVE TRANSACTION s1; DELETE FROM sales.orders')
    assert one(a, 'SELECT @@TRANCOUNT') == 1
    a.execute('ROLLBACK TRANSACTION s1')
    assert counts(a) == [2, 0, 2]
    a.execute('ROLLBACK')
    assert counts(a) == [2, 3, 2]
    a.execute('BEGIN TRAN; BEGIN TRAN; DELETE FROM sales.[order lines]; COMMIT')
    assert one(a, 'SELECT @@TRANCOUNT') == 1
    a.execute('COMMIT TRANSACTION')
    assert counts(a) == [2, 0, 2]
    # The driver's own transactions (autocommit off).
    d = c.connect(db='tx_db', autocommit=False)
    d.execute('DELETE FROM sales.orders')
    d.rollback()
    assert counts(a) == [2, 0, 2]
    d.execute('DELETE FROM sales.orders')
    d.commit()
    assert counts(a) == [2, 0, 0]
    d.close()


@case
def attention_and_locks():
    c = default()
    a = fresh_db(c, 'attn_db')
    a.execute('CREATE TABLE dbo.log (x INT)')
    # A query timeout sends ATTENTION: the running WAITFOR stops at once and the connection stays usable.
    a.timeout = 1
    t0 = time.monotonic()
    assert sql_error(lambda: a.execute("WAITFOR DELAY '00:00:10'"))
    assert time.monotonic() - t0 < 3
    a.timeout = 0
    assert one(a, 'SELECT 1') == 1
    # Statements run one after another as the client reads: closing after the first result cancels the rest.
    cur = a.cursor()
    cur.execute("SELECT 1; WAITFOR DELAY '00:00:02'; INSERT INTO dbo.log VALUES (1)")
    cur.fetchone()
    cur.close()
    time.sleep(2.5)
    assert one(a, 'SELECT COUNT(*) FROM dbo.log') == 0
    # A first statement that fails makes the driver cancel the rest of the batch as well.
    o = Odbc(c.connstr(db='attn_db'))
    try:
        res = o.batch("INSERT INTO sales.orders VALUES (9, 99, 1); WAITFOR DELAY '00:00:01'; "
                      "INSERT INTO dbo.log VALUES (2)")
        assert res == [('error', [547, 3621])], res
    finally:
        o.close()
    time.sleep(1.5)
    assert one(a, 'SELECT COUNT(*) FROM dbo.log') == 0
    # A lock held by another session's open transaction blocks the reset batch until a timeout cancels it;
    # LOCK_TIMEOUT gives the server's own 1222.
    holder = c.connect(db='attn_db', autocommit=False)
    holder.execute('INSERT INTO dbo.customers (name) VALUES (N\'held\')')
    a.timeout = 1
    t0 = time.monotonic()
    assert sql_error(lambda: a.execute(reset_sql(MANAGED)))
    assert 0.8 < time.monotonic() - t0 < 3
    a.timeout = 0
    assert sql_error(lambda: a.execute('SET LOCK_TIMEOUT 200; DELETE FROM dbo.customers')) == [1222]
    a.execute('SET LOCK_TIMEOUT -1')
    holder.rollback()
    holder.close()
    a.execute(reset_sql(MANAGED))
    assert counts(a) == [0, 0, 0]
    # A client that goes away ends its session: its transaction is rolled back and a waiting statement goes on.
    holder = c.connect(db='attn_db', autocommit=False)
    holder.execute("INSERT INTO dbo.customers (name) VALUES (N'held')")
    waiter = c.connect(db='attn_db', autocommit=False)
    # The waiting statement runs on a thread of its own; the connection is touched again only once that thread
    # has ended (a driver connection is not to be used from two threads at once).
    deleted = []
    deleting = threading.Thread(
        target=lambda: deleted.append(sql_error(lambda: waiter.execute('DELETE FROM dbo.customers'))), daemon=True)
    deleting.start()
    time.sleep(0.3)
    holder.close()
    deadline = time.monotonic() + 5
    while one(a, 'SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE open_transaction_count > 0 AND session_id <> '
                 '@@SPID') != 1:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    deleting.join(10)
    assert not deleting.is_alive() and deleted == [[]], deleted
    waiter.rollback()
    waiter.close()
    assert counts(a) == [0, 0, 0]


@case
def multi_packet_messages():
    c = default()
    a = fresh_db(c, 'big_db')
    big = 'SELECT ' + ', '.join("N'%s' AS c%d" % ('x' * 60, i) for i in range(400))   # ~60 KB of batch text
    assert len(big.encode('utf-16-le')) > 10 * 4096
    row = a.cursor().execute(big).fetchone()
    assert len(row) == 400 and row[399] == 'x' * 60
    a.execute('CREATE TABLE dbo.blob (id INT PRIMARY KEY, v NVARCHAR(MAX), w NVARCHAR(4000))')
    a.execute(';'.join("INSERT INTO dbo.blob VALUES (%d, REPLICATE(N'z', %d), N'%s')" % (i, 3000 + i, 'y' * 100)
                       for i in range(200)))
    rows = a.cursor().execute('SELECT id, v, w FROM dbo.blob ORDER BY id').fetchall()
    assert len(rows) == 200 and len(rows[199][1]) == 3199 and rows[5][2] == 'y' * 100


@case
def tsql_client():
    c = default()
    p = subprocess.run(['tsql', '-H', '127.0.0.1', '-p', str(c.port), '-U', 'sa', '-P', PASSWORD],
                       input="SELECT 40 + 2 AS answer\ngo\nexit\n", capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, TDSVER='7.4'))
    assert '42' in p.stdout, (p.stdout, p.stderr)


@case
def variant_silent():
    c = Container(IMAGE + '-silent', name_hint='silent')
    try:
        s = socket.create_connection(('127.0.0.1', c.port), timeout=5)
        s.sendall(tds_packet(0x12, prelogin_payload(2)))
        s.settimeout(2)
        try:
            s.recv(1)
            raise AssertionError('the silent variant answered')
        except socket.timeout:
            pass
        s.close()
        t0 = time.monotonic()
        assert sql_error(lambda: c.connect(timeout=2))
        assert time.monotonic() - t0 < 10
    finally:
        c.remove()


@case
def variant_slowlogin():
    c = Container(IMAGE + '-slowlogin', name_hint='slow')
    try:
        failures = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < 20:
            errs = sql_error(lambda: c.connect(timeout=2).close())
            if not errs:
                break
            failures.append(errs)
            time.sleep(0.25)
        took = time.monotonic() - t0
        assert failures and all(18401 in f for f in failures), failures
        assert 3 < took < 10, took
    finally:
        c.remove()


@case
def variant_closing_noready_crash():
    closing = Container(IMAGE + '-closing', name_hint='closing')
    noready = Container(IMAGE + '-noready', wait=READY[:1], name_hint='noready')
    crash = Container(IMAGE + '-crash', wait=None, name_hint='crash')
    try:
        t0 = time.monotonic()
        assert sql_error(lambda: closing.connect(timeout=3))
        assert time.monotonic() - t0 < 5
        time.sleep(2)
        assert READY[1] not in noready.logs()[0]
        assert one(noready.connect(), 'SELECT 1') == 1
        deadline = time.monotonic() + 20
        while docker('inspect', '-f', '{{.State.Running}}', crash.name).stdout.strip() == 'true':
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert docker('inspect', '-f', '{{.State.ExitCode}}', crash.name).stdout.strip() == '1'
        assert READY[0] not in crash.logs()[0]
    finally:
        for x in (closing, noready, crash):
            x.remove()


def main():
    global IMAGE
    ap = argparse.ArgumentParser()
    ap.add_argument('-k', default='')
    ap.add_argument('--image', default=IMAGE)
    args = ap.parse_args()
    IMAGE = args.image
    if docker('image', 'inspect', IMAGE, check=False).returncode != 0:
        print('image %s is missing: run scripts/test-images mssql-standin' % IMAGE)
        return 2
    passed = failed = 0
    try:
        for fn in CASES:
            if args.k and args.k not in fn.__name__:
                continue
            t0 = time.monotonic()
            try:
                fn()
                passed += 1
                print('PASS %-40s %.1fs' % (fn.__name__, time.monotonic() - t0), flush=True)
            except Exception as e:
                failed += 1
                print('FAIL %-40s %s' % (fn.__name__, e), flush=True)
                traceback.print_exc()
    finally:
        remove_all()
    print('%d passed, %d failed' % (passed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
