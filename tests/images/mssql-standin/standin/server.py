"""The stand-in server: start-up checks like the SQL Server container's, the TDS listener and one thread pair per
client connection (a reader that notices ATTENTION at once, a worker that runs the requests)."""
import datetime
import hashlib
import os
import queue
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from . import tds
from .engine import Engine
from .session import Session, AttentionSig, KilledSig, DONE_ERROR
from .tsql import SqlError

PRODUCT = 'Microsoft SQL Server'
VERSION = (17, 0, 0x0F, 0xB9)           # 17.0.4025
PRELOGIN_VERSION = bytes([17, 0, 0x0F, 0xB9, 0, 0])
TDS_VERSIONS = {0x71000001: '7.1', 0x72090002: '7.2', 0x730A0003: '7.3A', 0x730B0003: '7.3B',
                0x74000004: '7.4'}

ENC_OFF, ENC_ON, ENC_NOT_SUP, ENC_REQ = 0x00, 0x01, 0x02, 0x03

_print_lock = threading.Lock()


def log(source, text):
    now = datetime.datetime.now()
    stamp = now.strftime('%Y-%m-%d %H:%M:%S.') + '%02d' % (now.microsecond // 10000)
    with _print_lock:
        sys.stdout.write('%s %-12s%s\n' % (stamp, source, text))
        sys.stdout.flush()


def fail_start(lines):
    with _print_lock:
        for line in lines:
            sys.stdout.write(line + '\n')
        sys.stdout.flush()
    sys.exit(1)


def password_problem(pw):
    if len(pw) < 8:
        return 'because it is too short. The password must be at least 8 characters.'
    if len(pw) > 128:
        return 'because it is too long. The password must be at most 128 characters.'
    classes = sum([any(c.isupper() for c in pw), any(c.islower() for c in pw), any(c.isdigit() for c in pw),
                   any(not c.isalnum() for c in pw)])
    if classes < 3:
        return ('because it is not complex enough. The password must be at least 8 characters long and contain '
                'characters from three of the following four sets: Uppercase letters, Lowercase letters, Base 10 '
                'digits, and Symbols.')
    return None


EDITIONS = {'evaluation', 'developer', 'express', 'web', 'standard', 'enterprise', 'enterprisecore',
            'standarddeveloper', 'enterprisedeveloper'}


class Config:
    def __init__(self, env):
        eula = env.get('ACCEPT_EULA', '')
        if eula.upper() not in ('Y', 'YES'):
            fail_start([
                'The SQL Server End-User License Agreement (EULA) must be accepted before SQL',
                'Server can start. The license terms for this product can be found in',
                '/usr/share/doc/mssql-server or downloaded from the vendor.',
                '',
                'You can accept the EULA by specifying the --accept-eula command line option or',
                'setting the ACCEPT_EULA environment variable.'])
        pw = env.get('MSSQL_SA_PASSWORD') or env.get('SA_PASSWORD')
        if not pw:
            fail_start(['ERROR: The system administrator password is not set. Set it with the MSSQL_SA_PASSWORD '
                        'environment variable.'])
        problem = password_problem(pw)
        if problem:
            fail_start(['ERROR: Unable to set system administrator password: Password validation failed. The password '
                        'does not meet SQL Server password policy requirements ' + problem])
        self.password = pw
        pid = env.get('MSSQL_PID', 'Developer')
        key_ok = len(pid) == 29 and all(len(p) == 5 and p.isalnum() for p in pid.split('-')) and pid.count('-') == 4
        if pid.casefold() not in EDITIONS and not key_ok:
            fail_start(["ERROR: The edition or product key '%s' given in MSSQL_PID is not valid." % pid])
        self.edition = pid
        try:
            self.port = int(env.get('MSSQL_TCP_PORT', '1433'))
            if not 1 <= self.port <= 65535:
                raise ValueError()
        except ValueError:
            fail_start(["ERROR: MSSQL_TCP_PORT '%s' is not a valid TCP port." % env.get('MSSQL_TCP_PORT')])
        self.fault = env.get('STANDIN_FAULT', '').strip().lower()
        if self.fault not in ('', 'silent', 'slowlogin', 'closing', 'noready', 'crash'):
            fail_start(["ERROR: STANDIN_FAULT '%s' is not one of silent, slowlogin, closing, noready, crash."
                        % self.fault])
        self.login_delay = float(env.get('STANDIN_LOGIN_DELAY_SECONDS', '5'))
        self.force_encryption = env.get('STANDIN_FORCE_ENCRYPTION', '0') in ('1', 'true', 'yes', 'on')
        self.log_sql = env.get('STANDIN_LOG_SQL', '0') in ('1', 'true', 'yes', 'on')


def make_tls_context(workdir):
    key = os.path.join(workdir, 'key.pem')
    cert = os.path.join(workdir, 'cert.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                    '-days', '365', '-subj', '/CN=SSL_Self_Signed_Fallback'],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.options |= ssl.OP_NO_TICKET
    ctx.load_cert_chain(cert, key)
    with open(cert, 'rb') as f:
        pem = f.read()
    der = ssl.PEM_cert_to_DER_cert(pem.decode())
    return ctx, hashlib.sha1(der).hexdigest().upper()


class Server:
    def __init__(self, cfg):
        self.cfg = cfg
        self.name = socket.gethostname()[:128] or 'localhost'
        self.engine = Engine(self.name, lambda text: log('spid%ds' % 20, text))
        self.workdir = tempfile.mkdtemp(prefix='standin-')
        self.tls, self.cert_hash = make_tls_context(self.workdir)
        self.logins_open_at = 0.0
        self.threads = []

    def listen(self):
        socks = []
        try:
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s6.bind(('::', self.cfg.port))
            s6.listen(128)
            socks.append(s6)
            log('Server', "Server is listening on [ 'any' <ipv6> %d]." % self.cfg.port)
            log('Server', "Server is listening on [ 'any' <ipv4> %d]." % self.cfg.port)
        except OSError:
            s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s4.bind(('0.0.0.0', self.cfg.port))
            s4.listen(128)
            socks.append(s4)
            log('Server', "Server is listening on [ 'any' <ipv4> %d]." % self.cfg.port)
        return socks

    def run(self):
        cfg = self.cfg
        log('Server', '%s 2025 (RTM-CU7) - 17.0.4025.3 (X64) - TDS stand-in for tests, not SQL Server' % PRODUCT)
        log('Server', 'Developer Edition (64-bit) on Linux' if cfg.edition.casefold() == 'developer'
            else '%s Edition (64-bit) on Linux' % cfg.edition)
        log('Server', 'The stand-in speaks TDS 7.1 to 7.4; the data lives in memory for the life of the container.')
        log('spid8s', "Starting up database 'master'.")
        if cfg.fault == 'crash':
            log('spid8s', 'SQL Server is terminating because of fatal exception c0000005 (stand-in crash variant).')
            sys.exit(1)
        socks = self.listen()
        log('Server', 'The certificate [Cert Hash(sha1) "%s"] was successfully loaded for encryption.'
            % self.cert_hash)
        if cfg.force_encryption:
            log('Server', 'Encryption is required for every connection (force encryption is on).')
        for s in socks:
            t = threading.Thread(target=self.accept_loop, args=(s,), daemon=True)
            t.start()
        log('spid27s', 'SQL Server is now ready for client connections. This is an informational message; no user '
            'action is required.')
        log('spid20s', "Starting up database 'msdb'.")
        log('spid20s', "Starting up database 'tempdb'.")
        if cfg.fault == 'slowlogin':
            self.logins_open_at = time.monotonic() + cfg.login_delay
            log('spid20s', 'Logins are refused for %.1f s (stand-in slowlogin variant).' % cfg.login_delay)
        if cfg.fault != 'noready':
            log('spid27s', 'Recovery is complete. This is an informational message only. No user action is '
                'required.')
        while True:
            time.sleep(3600)

    def accept_loop(self, lsock):
        while True:
            try:
                sock, addr = lsock.accept()
            except OSError:
                time.sleep(0.05)
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.cfg.fault == 'closing':
                try:
                    sock.close()
                except OSError:
                    pass
                continue
            threading.Thread(target=self.handle, args=(sock, addr), daemon=True).start()

    def handle(self, sock, addr):
        client = addr[0]
        if client.startswith('::ffff:'):
            client = client[7:]
        if self.cfg.fault == 'silent':
            sock.settimeout(600)
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            finally:
                sock.close()
            return
        conn = Connection(self, sock, client)
        try:
            conn.run()
        except (tds.Closed, tds.ProtocolError, OSError, ssl.SSLError, UnicodeDecodeError, struct.error):
            pass
        except Exception as e:  # a bug in the stand-in: say so in the log, drop the connection
            log('spid%ds' % (conn.session.spid if conn.session else 0), 'stand-in internal error: %r' % (e,))
            import traceback
            traceback.print_exc()
        finally:
            conn.cleanup()


class Connection:
    def __init__(self, server, sock, client):
        self.server = server
        self.sock = sock
        self.client = client
        self.session = None
        self.packet_size = 4096
        self.tds72 = True
        self.tds_version = 0x74000004
        self.queue = queue.Queue()
        self.attn = threading.Event()
        self.attn_acked = False
        self.closed = False
        self.reader = None
        self.transport = None
        self.encryption = 'none'    # none, login (TLS for the login only), full
        # response state
        self.buf = bytearray()
        self.pending_done = None
        self.packet_id = 1

    # --- io interface used by the session ------------------------------------------------------------
    def attention(self):
        return self.attn.is_set()

    def kill(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def emit(self, toks):
        s = self.session
        for tok in toks:
            kind = tok[0]
            if kind == 'done':
                self._flush_done(more=True)
                self.pending_done = tok
                continue
            self._flush_done(more=True)
            if kind == 'meta':
                data, self.codecs = tds.colmetadata(tok[1], self.tds72, s.textsize if s else -1)
                self.buf += data
            elif kind == 'row':
                self.buf += tds.row(self.codecs, tok[1])
            elif kind in ('error', 'info'):
                _, number, state, cls, text, line = tok
                self.buf += tds.message(kind, number, state, cls, text, self.server.name, line, self.tds72)
            elif kind == 'envdb':
                self.buf += tds.env_string(1, tok[1], tok[2])
            elif kind == 'envtran':
                desc = struct.pack('<Q', tok[2])
                if tok[1] == 'begin':
                    self.buf += tds.env_bytes(8, desc, b'')
                else:
                    self.buf += tds.env_bytes(9 if tok[1] == 'commit' else 10, b'', desc)
            self._send_full()

    def _flush_done(self, more):
        d = self.pending_done
        if d is None:
            return
        self.pending_done = None
        status = d[1] | (tds.DONE_MORE if more else 0)
        self.buf += tds.done(status, d[2], d[3], self.tds72)

    def _packet(self, data, eom):
        hdr = struct.pack('>BBHHBB', tds.PKT_REPLY, tds.ST_EOM if eom else 0, len(data) + 8,
                          self.session.spid if self.session else 0, self.packet_id & 0xFF, 0)
        self.packet_id += 1
        return hdr + data

    def _send_full(self):
        step = self.packet_size - 8
        if len(self.buf) < step:
            return
        out = bytearray()
        while len(self.buf) > step:
            out += self._packet(bytes(self.buf[:step]), False)
            del self.buf[:step]
        self.transport.send(bytes(out))

    def flush_partial(self):
        self._flush_done(more=True)
        self._send_full()
        if self.buf:
            self.transport.send(self._packet(bytes(self.buf), False))
            self.buf = bytearray()

    def finish(self, attn=False, error=False):
        if attn:
            self._flush_done(more=True)
            self.buf += tds.done(tds.DONE_ATTN, 0, 0, self.tds72)
        elif self.pending_done is not None:
            self._flush_done(more=False)
        else:
            self.buf += tds.done(tds.DONE_ERROR if error else 0, 0, 0, self.tds72)
        step = self.packet_size - 8
        out = bytearray()
        while len(self.buf) > step:
            out += self._packet(bytes(self.buf[:step]), False)
            del self.buf[:step]
        out += self._packet(bytes(self.buf), True)
        self.buf = bytearray()
        self.packet_id = 1
        self.transport.send(bytes(out))

    # --- connection phases ---------------------------------------------------------------------------
    def run(self):
        self.sock.settimeout(60)
        plain = tds.PlainTransport(self.sock)
        preader = tds.PacketReader(plain)
        typ, status, payload = preader.read_message()
        if typ != tds.PKT_PRELOGIN:
            # Pre-TDS 7 logins (TDS 4.2, 5.0) and logins without PRELOGIN are not accepted.
            return
        opts = tds.parse_prelogin(payload)
        client_enc = opts.get(0x01, bytes([ENC_NOT_SUP]))[:1]
        client_enc = client_enc[0] if client_enc else ENC_NOT_SUP
        force = self.server.cfg.force_encryption
        if client_enc == ENC_NOT_SUP:
            answer = ENC_REQ if force else ENC_NOT_SUP
        elif client_enc == ENC_OFF:
            answer = ENC_ON if force else ENC_OFF
        else:
            answer = ENC_ON
        reply = tds.build_prelogin([(0x00, PRELOGIN_VERSION), (0x01, bytes([answer])), (0x02, b'\x00'),
                                    (0x03, b''), (0x04, b'\x00')])
        tds.send_message(plain, tds.PKT_REPLY, reply)
        if answer == ENC_REQ:
            return          # the client cannot encrypt and the server insists: the connection ends here
        if answer == ENC_NOT_SUP:
            self.transport = plain
            lreader = preader
        else:
            self.encryption = 'login' if answer == ENC_OFF else 'full'
            tls = tds.TlsTransport(self.sock, self.server.tls)

            def read_payload():
                t, st_, p = preader.read_packet()
                if t != tds.PKT_PRELOGIN:
                    raise tds.ProtocolError('expected TLS handshake in PRELOGIN packets, got type %d' % t)
                return p
            tls.handshake(read_payload, lambda data: tds.send_message(plain, tds.PKT_PRELOGIN, data))
            lreader = tds.PacketReader(tls)
            self.transport = tls
        typ, status, payload = lreader.read_message()
        if typ != tds.PKT_LOGIN7:
            return
        if answer == ENC_OFF:
            # Only the login travelled encrypted: everything after it is plain again.
            self.transport = plain
            lreader = preader
        if not self.login(payload):
            return
        self.sock.settimeout(None)
        self.reader = threading.Thread(target=self.read_loop, args=(lreader,), daemon=True)
        self.reader.start()
        self.serve()

    def login_error(self, user, number, state, cls, text, reason, extra=()):
        toks = []
        for num, st_, c, t in extra:
            toks.append(tds.message('error', num, st_, c, t, self.server.name, 1, self.tds72))
        toks.append(tds.message('error', number, state, cls, text, self.server.name, 1, self.tds72))
        toks.append(tds.done(tds.DONE_ERROR, 0, 0, self.tds72))
        tds.send_message(self.transport, tds.PKT_REPLY, b''.join(toks), self.packet_size)
        log('Logon', 'Error: %d, Severity: %d, State: %d.' % (number, cls, state))
        log('Logon', "%s Reason: %s [CLIENT: %s]" % (text, reason, self.client) if reason else
            '%s [CLIENT: %s]' % (text, self.client))
        return False

    def login(self, p):
        if len(p) < 94:
            raise tds.ProtocolError('short LOGIN7')
        length, tdsver, pktsize = struct.unpack_from('<III', p, 0)
        flags2 = p[25]
        flags3 = p[27]

        def field(off, raw=False):
            ib, cch = struct.unpack_from('<HH', p, off)
            data = p[ib:ib + 2 * cch]
            return data if raw else data.decode('utf-16-le', 'replace')
        if tdsver < 0x71000000:
            return False
        self.tds_version = min(tdsver, 0x74000004) if tdsver in TDS_VERSIONS else 0x74000004
        self.tds72 = self.tds_version >= 0x72090002
        host = field(36)
        user = field(40)
        pw_raw = field(44, raw=True)
        app = field(48)
        database = field(68)
        password = bytes(((b ^ 0xA5) & 0x0F) << 4 | ((b ^ 0xA5) >> 4) for b in pw_raw).decode('utf-16-le', 'replace')
        if pktsize == 0:
            pktsize = 4096
        if not 512 <= pktsize <= 32767:
            pktsize = 4096
        if flags2 & 0x80:
            return self.login_error(user, 18452, 1, 14, 'Login failed. The login is from an untrusted domain and '
                                    'cannot be used with Integrated authentication.', '')
        failed = "Login failed for user '%s'." % user
        if time.monotonic() < self.server.logins_open_at:
            return self.login_error(user, 18401, 1, 14, "Login failed for user '%s'. Reason: Server is in script "
                                    "upgrade mode. Only administrator can connect at this time." % user, '')
        if user.casefold() != 'sa':
            return self.login_error(user, 18456, 1, 14, failed,
                                    'Could not find a login matching the name provided.')
        if password != self.server.cfg.password:
            return self.login_error(user, 18456, 1, 14, failed,
                                    'Password did not match that for the login provided.')
        eng = self.server.engine
        with eng.mu:
            if database:
                db = eng.db(database)
                if db is None:
                    return self.login_error(user, 18456, 1, 14, failed,
                                            'Failed to open the explicitly specified database \'%s\'.' % database,
                                            extra=[(4060, 1, 11, 'Cannot open database "%s" requested by the login. '
                                                    'The login failed.' % database)])
                if db.access == 'SINGLE_USER' and eng.users_of(db):
                    return self.login_error(user, 18456, 1, 14, failed,
                                            'Failed to open the explicitly specified database \'%s\'.' % database,
                                            extra=[(924, 1, 14, "Database '%s' is already open and can only have "
                                                    "one user at a time." % db.name)])
            else:
                db = eng.db('master')
            self.session = Session(eng, self, db, host, app, self.tds72)
            eng.sessions.add(self.session)
        self.packet_size = pktsize
        toks = [tds.env_string(1, db.name, 'master'),
                tds.message('info', 5701, 2, 0, "Changed database context to '%s'." % db.name, self.server.name, 1,
                            self.tds72)]
        if self.tds_version >= 0x71000001:
            toks.append(tds.env_bytes(7, tds.COLLATION, b''))
        toks += [tds.env_string(2, 'us_english', ''),
                 tds.message('info', 5703, 1, 0, 'Changed language setting to us_english.', self.server.name, 1,
                             self.tds72),
                 tds.loginack(self.tds_version, PRODUCT, VERSION),
                 tds.env_string(4, str(pktsize), '4096')]
        if flags3 & 0x10:
            toks.append(b'\xAE\xFF')      # FEATUREEXTACK: no feature acknowledged
        toks.append(tds.done(0, 0, 0, self.tds72))
        tds.send_message(self.transport, tds.PKT_REPLY, b''.join(toks), 4096, self.session.spid)
        return True

    def read_loop(self, reader):
        buf = []
        first = None
        try:
            while True:
                typ, status, payload = reader.read_packet()
                if typ == tds.PKT_ATTENTION:
                    self.queue.put(('attn', None, None))
                    self.attn.set()
                    continue
                if first is None:
                    first = (typ, status)
                buf.append(payload)
                if status & tds.ST_EOM:
                    self.queue.put(('msg', first, b''.join(buf)))
                    buf, first = [], None
        except Exception:
            pass
        finally:
            # The client is gone: a statement still running or waiting for a lock ends, its locks go.
            self.closed = True
            if self.session is not None:
                self.session.killed = True
                with self.server.engine.mu:
                    self.server.engine.cond.notify_all()
            self.queue.put(('eof', None, None))

    def serve(self):
        s = self.session
        while True:
            try:
                kind, head, payload = self.queue.get(timeout=1.0)
            except queue.Empty:
                if s.killed or self.closed:
                    return
                continue
            if kind == 'eof' or s.killed:
                return
            if kind == 'attn':
                if self.server.cfg.log_sql:
                    log('spid%d' % s.spid, 'attention (acknowledged %s)' % ('with the cancelled batch'
                                                                           if self.attn_acked else 'now'))
                self.attn.clear()
                if self.attn_acked:
                    self.attn_acked = False
                    continue
                self.finish(attn=True)
                continue
            typ, status = head
            try:
                if typ == tds.PKT_SQL_BATCH:
                    self.sql_batch(payload)
                elif typ == tds.PKT_TM:
                    self.tm_request(payload)
                elif typ == tds.PKT_RPC:
                    self.unsupported_request('RPC requests (stored procedure calls and parameterized queries)')
                else:
                    return
            except AttentionSig:
                self.finish(attn=True)
                self.attn_acked = True
            except KilledSig:
                return

    def strip_headers(self, p):
        if not self.tds72:
            return p
        if len(p) < 4:
            raise tds.ProtocolError('short request')
        total = struct.unpack_from('<I', p, 0)[0]
        if total < 4 or total > len(p):
            raise tds.ProtocolError('bad ALL_HEADERS')
        return p[total:]

    def sql_batch(self, payload):
        text = self.strip_headers(payload).decode('utf-16-le', 'replace')
        if self.server.cfg.log_sql:
            log('spid%d' % self.session.spid, 'batch: %s' % text.replace('\n', '\\n')[:2000])
        self.session.run_batch(text)
        self.session.flush()
        self.finish()

    def tm_request(self, payload):
        p = self.strip_headers(payload)
        (rtype,) = struct.unpack_from('<H', p, 0)
        s = self.session
        try:
            if rtype == 5:
                s.tm_request('begin')
            elif rtype in (7, 8):
                ln = p[2] if len(p) > 2 else 0
                pos = 3 + 2 * ln
                flags = p[pos] if len(p) > pos else 0
                s.tm_request('commit' if rtype == 7 else 'rollback', begin_new=bool(flags & 0x01))
            else:
                raise SqlError(40517, "Keyword or statement option 'transaction manager request %d' is not supported "
                               "in this version of SQL Server." % rtype, 16, 1)
        except SqlError as e:
            s.emit_error(e)
            s.out.append(('done', DONE_ERROR, 0, 0))
            s.flush()
        self.finish()

    def unsupported_request(self, what):
        s = self.session
        s.emit_error(SqlError(40517, "Keyword or statement option '%s' is not supported in this version of SQL "
                              "Server." % what, 16, 1))
        s.out.append(('done', DONE_ERROR, 0, 0))
        s.flush()
        self.finish()

    def cleanup(self):
        if self.session is not None:
            self.session.close()
        try:
            self.sock.close()
        except OSError:
            pass


def main():
    signal.signal(signal.SIGTERM, lambda *a: _stop())
    signal.signal(signal.SIGINT, lambda *a: _stop())
    cfg = Config(os.environ)
    Server(cfg).run()


def _stop():
    log('spid27s', "SQL Server is terminating in response to a 'stop' request from Service Control Manager. This is "
        "an informational message only. No user action is required.")
    os._exit(0)


if __name__ == '__main__':
    main()
