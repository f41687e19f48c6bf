"""One client session: runs batches statement by statement, with SQL Server's error, transaction and locking
rules, and hands the resulting tokens to its connection as each statement finishes."""
import datetime
import os
import re
import time
import uuid
from decimal import Decimal

from . import sqltypes as st
from .catalog import (Column, Constraint, Database, Index, Table, Schema, view)
from .query import (Binder, Bound, Env, EMPTY_ENV, Scope, Source, bind_query, arith, comparison, result_type)
from .sqltypes import SqlType, T, INT, BIGINT, SMALLINT, TINYINT, SYSNAME, convert, key
from .tsql import (SqlError, CompileErrors, Unsupported, Node, parse_batch, parse_multipart_name,
                   IMPLICIT_TXN_KINDS)

DONE_ERROR = 0x02
DONE_COUNT = 0x10

CMD_SELECT, CMD_INSERT, CMD_DELETE, CMD_UPDATE = 0xC1, 0xC3, 0xC4, 0xC5
CMD_CODES = {'select': CMD_SELECT, 'insert': CMD_INSERT, 'delete': CMD_DELETE, 'update': CMD_UPDATE}

VERSION_TEXT = ('Microsoft SQL Server 2025 (RTM-CU7) - 17.0.4025.3 (X64) - TDS stand-in for tests, not SQL Server\n'
                '\tDeveloper Edition (64-bit) on Linux (Ubuntu 24.04 LTS) <X64>')
PRODUCT_VERSION = '17.0.4025.3'


class BatchAbort(Exception):
    pass


class NestedAbort(Exception):
    pass


class Caught(Exception):
    def __init__(self, error):
        super().__init__(error.message)
        self.error = error


class AttentionSig(Exception):
    pass


class KilledSig(Exception):
    pass


class BreakSig(Exception):
    pass


class ContinueSig(Exception):
    pass


class ReturnSig(Exception):
    pass


def _hex(n):
    return os.urandom(n).hex().upper()


def terminated():
    return [(3621, 'The statement has been terminated.', 0)]


class Session:
    def __init__(self, engine, io, db, host_name='', app_name='', tds72=True):
        self.engine = engine
        self.io = io
        self.spid = next(engine.spids)
        self.login = 'sa'
        self.db = db
        self.host_name = host_name
        self.app_name = app_name
        self.tds72 = tds72
        self.trancount = 0
        self.txn_id = None
        self.doomed = False
        self.savepoints = {}
        self.undo = []
        self.hold_tables = set()
        self.opts = {'NOCOUNT': False, 'XACT_ABORT': False, 'IMPLICIT_TRANSACTIONS': False,
                     'QUOTED_IDENTIFIER': True, 'ANSI_NULLS': True}
        self.textsize = -1
        self.lock_timeout = -1
        self.rowcount_limit = 0
        self.isolation = 'READ COMMITTED'
        self.vars = {}
        self.last_rowcount = 0
        self.last_error = 0
        self.identity = None
        self.identity_insert = None
        self.catch_stack = []
        self.try_depth = 0
        self.frame_depth = 0
        self.name_catchable = False
        self.out = []
        self.killed = False
        self.waiting_for = None
        self.blocked_flushed = False

    # --- plumbing ------------------------------------------------------------------------------------
    def flush(self):
        if self.out:
            toks, self.out = self.out, []
            self.io.emit(toks)

    def before_wait(self):
        """About to block (lock wait, WAITFOR): what was produced so far goes to the client now."""
        self.io.flush_partial()

    def check_interrupt(self):
        if self.killed:
            raise KilledSig()
        if self.io.attention():
            raise AttentionSig()

    def emit_error(self, e, line=None):
        cls = e.severity
        kind = 'error' if cls > 10 else 'info'
        self.out.append((kind, e.number, e.state, cls, e.message, line or e.line or 1))
        for num, msg, c in e.extra:
            self.out.append(('error' if c > 10 else 'info', num, 1, c, msg, line or e.line or 1))

    def info(self, number, message, cls=0, state=1, line=1):
        self.out.append(('info', number, state, cls, message, line))

    # --- locks and undo ------------------------------------------------------------------------------
    def lock(self, table, mode, hold=False):
        if table is None or table.ms_shipped and mode == 'S':
            return
        self.engine.acquire(self, table, mode)
        if mode == 'S' and (hold or self.isolation in ('REPEATABLE READ', 'SERIALIZABLE')):
            self.hold_tables.add(table)

    def log_undo(self, fn):
        self.undo.append(fn)

    def save_rows(self, table):
        old = table.rows
        self.log_undo(lambda: setattr(table, 'rows', old))

    def set_attr(self, obj, name, value):
        old = getattr(obj, name)
        self.log_undo(lambda: setattr(obj, name, old))
        setattr(obj, name, value)

    def rollback_to(self, mark):
        while len(self.undo) > mark:
            self.undo.pop()()

    def end_statement(self):
        if self.trancount == 0:
            self.undo = []
            self.hold_tables.clear()
            self.engine.release(self)
        else:
            held = self.engine.held_by(self)
            drop = {t for t, m in held.items() if m == 'S' and t not in self.hold_tables}
            if drop:
                self.engine.release(self, drop)

    def begin_txn(self, out=True):
        if self.trancount == 0:
            self.txn_id = next(self.engine.txn_ids)
            self.doomed = False
            self.savepoints = {}
            if out and self.tds72:
                self.out.append(('envtran', 'begin', self.txn_id))
        self.trancount += 1

    def commit_all(self):
        self.undo = []
        self.trancount = 0
        self.savepoints = {}
        self.hold_tables.clear()
        self.engine.release(self)
        if self.tds72:
            self.out.append(('envtran', 'commit', self.txn_id))

    def rollback_all(self, silent=False):
        self.rollback_to(0)
        had = self.trancount > 0
        self.trancount = 0
        self.doomed = False
        self.savepoints = {}
        self.hold_tables.clear()
        self.engine.release(self)
        if had and not silent and self.tds72:
            self.out.append(('envtran', 'rollback', self.txn_id))

    def check_writable(self):
        if self.trancount and self.doomed:
            raise SqlError(3930, "The current transaction cannot be committed and cannot support operations that "
                           "write to the log file. Roll back the transaction.", 16, 1)

    def close(self):
        with self.engine.mu:
            self.rollback_all(silent=True)
            self.engine.sessions.discard(self)
            self.db = None
            self.engine.cond.notify_all()

    # --- batches -------------------------------------------------------------------------------------
    def run_batch(self, sql):
        """Runs one batch; raises AttentionSig or KilledSig when the client cancelled or the session was killed."""
        self.vars = {}
        self.try_depth = 0
        self.frame_depth = 0
        self.catch_stack = []
        try:
            stmts = parse_batch(sql, self.opts['QUOTED_IDENTIFIER'])
        except CompileErrors as ce:
            for e in ce.errors:
                self.emit_error(e)
            self.out.append(('done', DONE_ERROR, 0, 0))
            self.last_error = ce.errors[0].number
            self.flush()
            return
        try:
            self.run_list(stmts)
        except (BatchAbort, ReturnSig, BreakSig, ContinueSig, NestedAbort):
            pass
        finally:
            self.flush()
        if self.trancount and self.doomed:
            with self.engine.mu:
                self.rollback_all()
            e = SqlError(3998, "Uncommittable transaction is detected at the end of the batch. The transaction is "
                         "rolled back.", 16, 1)
            self.emit_error(e)
            self.out.append(('done', DONE_ERROR, 0, 0))
            self.flush()

    def run_list(self, stmts):
        for s in stmts:
            self.run(s)

    def run(self, s):
        self.check_interrupt()
        k = s.kind
        if k == 'block':
            self.run_list(s.body)
        elif k == 'if':
            ok, v = self.protected(lambda: self.eval_cond(s.cond), s)
            if not ok:
                return
            if v is True:
                self.run(s.then)
            elif s.other is not None:
                self.run(s.other)
        elif k == 'while':
            n = 0
            while True:
                ok, v = self.protected(lambda: self.eval_cond(s.cond), s)
                if not ok or v is not True:
                    break
                n += 1
                if n > 1000000:
                    self.handle_error(SqlError(50000, "WHILE loop ran more than a million times in the stand-in.",
                                               16, 1, 'batch'), s)
                try:
                    self.run(s.body)
                except BreakSig:
                    break
                except ContinueSig:
                    continue
        elif k == 'try':
            self.x_try(s)
        elif k == 'break':
            raise BreakSig()
        elif k == 'continue':
            raise ContinueSig()
        elif k == 'return':
            raise ReturnSig()
        elif k == 'exec_sql':
            self.x_exec_sql(s)
        elif k == 'waitfor':
            self.x_waitfor(s)
        else:
            self.run_leaf(s)

    def eval_cond(self, node):
        b = Binder(self)
        scope = Scope([], None)
        return b.cond(node, scope).fn(EMPTY_ENV)

    def protected(self, fn, s):
        """Runs fn under the engine lock as one statement; a failure is handled as that statement's error."""
        eng = self.engine
        pending = None
        result = None
        with eng.mu:
            mark = len(self.undo)
            try:
                self.check_interrupt()
                result = fn()
                self.end_statement()
            except SqlError as e:
                self.rollback_to(mark)
                if e.kind == 'deadlock':
                    self.rollback_all()
                self.end_statement()
                pending = e
            except (AttentionSig, KilledSig):
                self.rollback_to(mark)
                if self.opts['XACT_ABORT'] and self.trancount:
                    self.rollback_all()
                self.end_statement()
                raise
        self.flush()
        if pending is not None:
            self.handle_error(pending, s)
            return False, None
        return True, result

    def run_leaf(self, s):
        handler = getattr(self, 'x_' + s.kind)

        def go():
            if self.opts['IMPLICIT_TRANSACTIONS'] and self.trancount == 0 and self.implicit_kind(s):
                self.begin_txn()
            res = handler(s)
            cmd, count = res if res else (0, None)
            status = 0
            if count is not None and not self.opts['NOCOUNT']:
                status = DONE_COUNT
            self.out.append(('done', status, cmd, count or 0))
            self.last_rowcount = count or 0
            self.last_error = 0
        self.nowait = False
        ok, _ = self.protected(go, s)
        if self.nowait:
            self.io.flush_partial()
        return ok

    def implicit_kind(self, s):
        if s.kind == 'select':
            q = s.query
            return q.kind == 'query' and bool(q.sources)
        return s.kind in IMPLICIT_TXN_KINDS

    def handle_error(self, e, s):
        line = e.line or s.line
        e.line = line
        self.last_error = e.number
        self.last_rowcount = 0
        catchable = e.kind in ('stmt', 'batch', 'deadlock') or (e.kind == 'name' and self.name_catchable)
        xact = self.opts['XACT_ABORT'] and e.kind != 'name'
        if self.try_depth > 0 and catchable:
            if xact and self.trancount:
                self.doomed = True
            raise Caught(e)
        if xact and self.trancount:
            with self.engine.mu:
                self.rollback_all()
        self.emit_error(e, line)
        self.out.append(('done', DONE_ERROR, CMD_CODES.get(s.kind, 0), 0))
        self.flush()
        if e.kind == 'name' and self.frame_depth > 0:
            raise NestedAbort()
        if e.kind in ('batch', 'name', 'deadlock', 'compile') or xact:
            raise BatchAbort()

    def x_try(self, s):
        self.try_depth += 1
        caught = None
        try:
            self.run_list(s.body)
        except Caught as c:
            caught = c.error
        finally:
            self.try_depth -= 1
        if caught is not None:
            self.catch_stack.append(caught)
            try:
                self.run_list(s.handler)
            finally:
                self.catch_stack.pop()

    def x_exec_sql(self, s):
        ok, text = self.protected(lambda: self.eval_exec_text(s), s)
        if not ok:
            return
        saved = (self.vars, self.try_depth, self.frame_depth, self.name_catchable, self.db)
        outer_try = self.try_depth > 0 or self.name_catchable
        self.vars = {}
        self.frame_depth += 1
        self.name_catchable = outer_try
        try:
            try:
                stmts = parse_batch(text, self.opts['QUOTED_IDENTIFIER'])
            except CompileErrors as ce:
                first = ce.errors[0]
                if outer_try:
                    raise Caught(SqlError(first.number, first.message, first.severity, first.state, 'batch'))
                for e in ce.errors:
                    self.emit_error(e)
                self.out.append(('done', DONE_ERROR, 0, 0))
                self.flush()
                return
            try:
                self.run_list(stmts)
            except (NestedAbort, ReturnSig):
                pass
        finally:
            self.vars, self.try_depth, self.frame_depth, self.name_catchable, db = saved
            if self.db is not db and self.db is not None and db is not None and db.name.casefold() in \
                    self.engine.dbs:
                self.db = db

    def eval_exec_text(self, s):
        b = Binder(self)
        parts = []
        for p in s.parts:
            bv = b.value(p, Scope([], None))
            v = bv.fn(EMPTY_ENV)
            if v is not None:
                parts.append(convert(v, bv.t, SqlType('nvarchar', -1)))
        if s.params:
            raise Unsupported('sp_executesql parameters')
        return ''.join(parts)

    def x_waitfor(self, s):
        def delay():
            b = Binder(self).value(s.value, Scope([], None))
            v = b.fn(EMPTY_ENV)
            text = convert(v, b.t, SqlType('varchar', 100)) if v is not None else ''
            m = re.fullmatch(r'\s*(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.(\d{1,3}))?)?\s*', text)
            if not m:
                raise SqlError(148, "Incorrect time syntax in time string '%s' used with WAITFOR." % text, 15, 1,
                               'batch')
            h, mi, sec, ms = m.groups()
            return int(h) * 3600 + int(mi) * 60 + int(sec or 0) + int((ms or '0').ljust(3, '0')) / 1000.0
        ok, seconds = self.protected(delay, s)
        if not ok:
            return
        self.before_wait()
        end = time.monotonic() + seconds
        while True:
            self.check_interrupt()
            left = end - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(left, 0.05))
        self.out.append(('done', 0, 0, 0))
        self.flush()

    # --- names ---------------------------------------------------------------------------------------
    def split(self, parts, allow_server=False):
        """(database, schema name or None, object name) of a multi-part name."""
        n = len(parts)
        if n == 4:
            if parts[0] is not None and parts[0].casefold() != self.engine.server_name.casefold():
                raise SqlError(7202, "Could not find server '%s' in sys.servers. Verify that the correct server name "
                               "was specified. If necessary, execute the stored procedure sp_addlinkedserver to add "
                               "the server to sys.servers." % parts[0], 16, 1, 'name')
            parts = parts[1:]
            n = 3
        if n == 3:
            dbname = parts[0]
            db = self.engine.db(dbname) if dbname is not None else self.db
            if db is None:
                raise SqlError(208, "Invalid object name '%s'." % '.'.join(p or '' for p in parts), 16, 1, 'name')
            return db, parts[1], parts[2]
        if n == 2:
            return self.db, parts[0], parts[1]
        return self.db, None, parts[0]

    def find_table(self, parts):
        db, schema_name, name = self.split(parts)
        if name.startswith('#'):
            raise Unsupported('temporary tables')
        schema = db.schema(schema_name or 'dbo')
        if schema is None:
            return None
        obj = schema.objects.get(name.casefold())
        return obj if isinstance(obj, Table) else None

    def table_for_write(self, parts):
        db, schema_name, name = self.split(parts)
        if schema_name and schema_name.casefold() in ('sys', 'information_schema'):
            raise SqlError(259, "Ad hoc updates to system catalogs are not allowed.", 16, 1)
        t = self.find_table(parts)
        if t is None:
            raise SqlError(208, "Invalid object name '%s'." % '.'.join(p or '' for p in parts), 16, 1, 'name')
        return t

    def table_source(self, node):
        parts = node.name
        db, schema_name, name = self.split(parts)
        if schema_name is not None and schema_name.casefold() in ('sys', 'information_schema'):
            res = view(self.engine, db, schema_name, name, self)
            if res is None:
                raise SqlError(208, "Invalid object name '%s'." % '.'.join(p or '' for p in parts), 16, 1, 'name')
            cols, rows = res
            quals = [(node.alias.casefold(),)] if node.alias else [
                (name.casefold(),), (schema_name.casefold(), name.casefold()),
                (db.name.casefold(), schema_name.casefold(), name.casefold())]
            return Source(quals, cols, lambda: rows, display=node.alias or name)
        t = self.find_table(parts)
        if t is None:
            raise SqlError(208, "Invalid object name '%s'." % '.'.join(p or '' for p in parts), 16, 1, 'name')
        hints = node.hints
        if 'NOLOCK' in hints or 'READUNCOMMITTED' in hints or self.isolation == 'READ UNCOMMITTED':
            pass
        elif hints & {'TABLOCKX', 'XLOCK', 'UPDLOCK'}:
            self.lock(t, 'X')
        else:
            self.lock(t, 'S', hold=bool(hints & {'HOLDLOCK', 'SERIALIZABLE', 'REPEATABLEREAD'}))
        quals = [(node.alias.casefold(),)] if node.alias else [
            (t.name.casefold(),), (t.schema.name.casefold(), t.name.casefold()),
            (t.db.name.casefold(), t.schema.name.casefold(), t.name.casefold())]
        cols = [(c.name, c.type.with_null(c.nullable)) for c in t.columns]
        return Source(quals, cols, lambda: t.rows, table=t, display=node.alias or t.name)

    def table_scope(self, table):
        cols = [(c.name, c.type.with_null(c.nullable)) for c in table.columns]
        quals = [(table.name.casefold(),), (table.schema.name.casefold(), table.name.casefold()),
                 (table.db.name.casefold(), table.schema.name.casefold(), table.name.casefold())]
        return Scope([Source(quals, cols, lambda: table.rows, table=table, display=table.name)], None)

    # --- variables and globals -----------------------------------------------------------------------
    def x_declare(self, s):
        b = Binder(self)
        for name, ts, init in s.decls:
            t = st.resolve_type(ts)
            value = None
            if init is not None:
                bv = b.value(init, Scope([], None))
                value = convert(bv.fn(EMPTY_ENV), bv.t, t)
            self.vars[name.casefold()] = (t, value)
        return None

    def assign_var(self, name, op, b, env):
        k = name.casefold()
        entry = self.vars.get(k)
        t = entry[0] if entry else SqlType('int')
        if op != '=':
            cur = Bound(lambda e: self.vars.get(k, (t, None))[1], t)
            b = arith(op[0], cur, b)
        v = b.fn(env)
        self.vars[k] = (t, convert(v, b.t, t))

    def x_set_var(self, s):
        b = Binder(self).value(s.value, Scope([], None))
        self.assign_var(s.name, s.op, b, EMPTY_ENV)
        return (0, None)

    def global_var(self, name, line):
        n = name.upper()
        table = {
            '@@SPID': (SMALLINT.with_null(False), lambda: self.spid),
            '@@TRANCOUNT': (INT.with_null(False), lambda: self.trancount),
            '@@ROWCOUNT': (INT.with_null(False), lambda: self.last_rowcount),
            '@@ERROR': (INT.with_null(False), lambda: self.last_error),
            '@@IDENTITY': (T('decimal', 38, 0), lambda: None if self.identity is None else Decimal(self.identity)),
            '@@VERSION': (T('nvarchar', 300, nullable=False), lambda: VERSION_TEXT),
            '@@SERVERNAME': (T('nvarchar', 128), lambda: self.engine.server_name),
            '@@SERVICENAME': (T('nvarchar', 128), lambda: 'MSSQLSERVER'),
            '@@LANGUAGE': (T('nvarchar', 128, nullable=False), lambda: 'us_english'),
            '@@MAX_PRECISION': (TINYINT.with_null(False), lambda: 38),
            '@@DATEFIRST': (TINYINT.with_null(False), lambda: 7),
            '@@TEXTSIZE': (INT.with_null(False), lambda: self.textsize if self.textsize >= 0 else 4096),
            '@@LOCK_TIMEOUT': (INT.with_null(False), lambda: self.lock_timeout),
            '@@NESTLEVEL': (INT.with_null(False), lambda: 0),
            '@@PROCID': (INT.with_null(False), lambda: 0),
            '@@OPTIONS': (INT.with_null(False), lambda: 5496 | (512 if self.opts['NOCOUNT'] else 0)
                          | (16384 if self.opts['XACT_ABORT'] else 0)
                          | (2 if self.opts['IMPLICIT_TRANSACTIONS'] else 0)),
            '@@FETCH_STATUS': (INT.with_null(False), lambda: -1),
            '@@MICROSOFTVERSION': (INT.with_null(False), lambda: 0x11000FB9),
        }
        if n not in table:
            raise SqlError(137, 'Must declare the scalar variable "%s".' % name, 15, 2, 'batch', line)
        t, fn = table[n]
        return Bound(lambda env: fn(), t)

    # --- built-in functions --------------------------------------------------------------------------
    def function(self, binder, name, node, scope):
        args = node.args
        line = node.line

        def vals(n=None, lo=None):
            if n is not None and len(args) != n or lo is not None and len(args) < lo:
                raise SqlError(174, "The %s function requires %d argument(s)." % (name.lower(), n or lo), 15, 1,
                               'batch', line)
            return [binder.value(a, scope) for a in args]

        NV = SqlType('nvarchar', 128)

        def const(t, f):
            return Bound(lambda env: f(), t)
        if name in ('ISNULL',):
            a, b = vals(2)
            at, bt, af, bf = a.t, b.t, a.fn, b.fn
            if at.name == 'null':
                at = bt if bt.name != 'null' else INT

            def isnull(env):
                v = af(env)
                if v is None:
                    return convert(bf(env), bt, at)
                return v
            return Bound(isnull, at.with_null(b.t.nullable), a.name)
        if name == 'COALESCE':
            bs = vals(lo=2)
            rt = result_type([b.t for b in bs])

            def coalesce(env):
                for b in bs:
                    v = b.fn(env)
                    if v is not None:
                        return convert(v, b.t, rt)
                return None
            return Bound(coalesce, rt)
        if name == 'NULLIF':
            a, b = vals(2)
            eq = comparison('=', a, b).fn
            return Bound(lambda env: None if eq(env) is True else a.fn(env), a.t.with_null(True))
        if name == 'IIF':
            if len(args) != 3:
                raise SqlError(174, "The iif function requires 3 argument(s).", 15, 1, 'batch', line)
            c = binder.cond(args[0], scope).fn
            a, b = binder.value(args[1], scope), binder.value(args[2], scope)
            rt = result_type([a.t, b.t])
            return Bound(lambda env: convert(a.fn(env), a.t, rt) if c(env) is True else convert(b.fn(env), b.t, rt),
                         rt)
        if name in ('LEN', 'DATALENGTH'):
            (a,) = vals(1)
            rt = BIGINT if (a.t.length == -1) else INT
            to = SqlType('nvarchar', -1)
            if name == 'LEN':
                return Bound(lambda env: None if a.fn(env) is None else len(convert(a.fn(env), a.t, to).rstrip(' ')),
                             rt)

            def datalength(env):
                v = a.fn(env)
                if v is None:
                    return None
                if a.t.name in ('nchar', 'nvarchar'):
                    return 2 * len(v)
                if a.t.name in ('char', 'varchar'):
                    return len(v)
                return {'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8, 'bit': 1, 'float': 8, 'real': 4,
                        'uniqueidentifier': 16, 'date': 3, 'datetime': 8}.get(a.t.name, 8)
            return Bound(datalength, rt)
        if name in ('UPPER', 'LOWER', 'LTRIM', 'RTRIM', 'TRIM', 'REVERSE'):
            (a,) = vals(1)
            t = a.t if a.t.is_string() else SqlType('varchar', 30)
            f = {'UPPER': str.upper, 'LOWER': str.lower, 'LTRIM': lambda s: s.lstrip(' '),
                 'RTRIM': lambda s: s.rstrip(' '), 'TRIM': lambda s: s.strip(' '), 'REVERSE': lambda s: s[::-1]}[name]
            return Bound(lambda env: None if a.fn(env) is None else f(convert(a.fn(env), a.t, t)), t)
        if name in ('SUBSTRING', 'LEFT', 'RIGHT'):
            bs = vals(3 if name == 'SUBSTRING' else 2)
            a = bs[0]
            t = a.t if a.t.is_string() else SqlType('varchar', 8000)

            def sub(env):
                v = a.fn(env)
                xs = [b.fn(env) for b in bs[1:]]
                if v is None or any(x is None for x in xs):
                    return None
                s = convert(v, a.t, t)
                if name == 'SUBSTRING':
                    start, length = int(xs[0]), int(xs[1])
                    if length < 0:
                        raise SqlError(537, "Invalid length parameter passed to the LEFT or SUBSTRING function.", 16, 1)
                    lo = max(start, 1)
                    hi = start + length
                    return s[lo - 1:max(hi - 1, lo - 1)]
                n = int(xs[0])
                if n < 0:
                    raise SqlError(536 if name == 'RIGHT' else 537, "Invalid length parameter passed to the %s "
                                   "function." % name.lower(), 16, 1)
                return s[:n] if name == 'LEFT' else (s[-n:] if n else '')
            return Bound(sub, t)
        if name == 'REPLACE':
            a, b, c = vals(3)
            t = SqlType('nvarchar' if any(x.t.name in st.UNICODE_TYPES for x in (a, b, c)) else 'varchar', 8000)

            def rep(env):
                v, f, r = a.fn(env), b.fn(env), c.fn(env)
                if v is None or f is None or r is None:
                    return None
                if f == '':
                    return v
                return re.sub(re.escape(f), lambda m: r, v, flags=re.IGNORECASE)
            return Bound(rep, t)
        if name == 'CHARINDEX':
            bs = vals(lo=2)

            def charindex(env):
                f, s = bs[0].fn(env), bs[1].fn(env)
                start = bs[2].fn(env) if len(bs) > 2 else 1
                if f is None or s is None or start is None:
                    return None
                i = s.casefold().find(f.casefold(), max(int(start), 1) - 1)
                return i + 1
            return Bound(charindex, INT)
        if name == 'CONCAT':
            bs = vals(lo=2)
            uni = any(b.t.name in st.UNICODE_TYPES for b in bs)
            to = SqlType('nvarchar' if uni else 'varchar', -1)
            return Bound(lambda env: ''.join(convert(b.fn(env), b.t, to) or '' for b in bs),
                         SqlType(to.name, 4000 if uni else 8000, nullable=False))
        if name == 'REPLICATE':
            a, b = vals(2)
            return Bound(lambda env: None if a.fn(env) is None or b.fn(env) is None else a.fn(env) * int(b.fn(env)),
                         SqlType(a.t.name if a.t.is_string() else 'varchar', 8000))
        if name == 'QUOTENAME':
            bs = vals(lo=1)

            def quotename(env):
                v = bs[0].fn(env)
                q = bs[1].fn(env) if len(bs) > 1 else '['
                if v is None or q is None or len(v) > 128:
                    return None
                if q in ('[', ']'):
                    return '[' + v.replace(']', ']]') + ']'
                if q == '"':
                    return '"' + v.replace('"', '""') + '"'
                if q == "'":
                    return "'" + v.replace("'", "''") + "'"
                if q in ('`',):
                    return '`' + v.replace('`', '``') + '`'
                return None
            return Bound(quotename, SqlType('nvarchar', 258))
        if name in ('ABS', 'CEILING', 'FLOOR', 'SIGN'):
            (a,) = vals(1)
            import math
            f = {'ABS': abs, 'CEILING': math.ceil, 'FLOOR': math.floor,
                 'SIGN': lambda x: (x > 0) - (x < 0)}[name]
            t = a.t if a.t.is_numeric() else SqlType('float')

            def num(env):
                v = a.fn(env)
                if v is None:
                    return None
                r = f(convert(v, a.t, t))
                if t.is_int():
                    return st.check_int(int(r), t)
                if t.name == 'decimal':
                    return Decimal(r).quantize(Decimal(1).scaleb(-t.scale))
                return r
            return Bound(num, t)
        if name == 'ROUND':
            bs = vals(lo=2)
            a = bs[0]

            def rnd(env):
                v, n = a.fn(env), bs[1].fn(env)
                if v is None or n is None:
                    return None
                n = int(n)
                d = Decimal(v) if not isinstance(v, float) else Decimal(repr(v))
                r = d.quantize(Decimal(1).scaleb(-n), rounding='ROUND_HALF_UP') if n >= 0 else \
                    (d.scaleb(n).quantize(Decimal(1), rounding='ROUND_HALF_UP')).scaleb(-n)
                if a.t.is_int():
                    return st.check_int(int(r), a.t)
                if a.t.name == 'decimal':
                    return r.quantize(Decimal(1).scaleb(-a.t.scale))
                return float(r)
            return Bound(rnd, a.t)
        if name in ('POWER', 'SQRT'):
            bs = vals(2 if name == 'POWER' else 1)
            t = SqlType('float')
            if name == 'SQRT':
                return Bound(lambda env: None if bs[0].fn(env) is None else float(bs[0].fn(env)) ** 0.5, t)
            rt = bs[0].t if bs[0].t.is_int() or bs[0].t.name == 'decimal' else t

            def power(env):
                x, y = bs[0].fn(env), bs[1].fn(env)
                if x is None or y is None:
                    return None
                r = float(x) ** float(y)
                if rt.is_int():
                    return st.check_int(int(r), rt)
                if rt.name == 'decimal':
                    return Decimal(repr(r)).quantize(Decimal(1).scaleb(-rt.scale))
                return r
            return Bound(power, rt)
        if name == 'DB_ID':
            bs = vals()
            if len(bs) > 1:
                raise SqlError(174, "The db_id function requires 0 or 1 argument(s).", 15, 1, 'batch', line)

            def db_id(env):
                if not bs:
                    return self.db.id
                v = bs[0].fn(env)
                if v is None:
                    return None
                d = self.engine.db(convert(v, bs[0].t, SqlType('nvarchar', -1)))
                return d.id if d is not None else None
            return Bound(db_id, INT)
        if name == 'DB_NAME':
            bs = vals()

            def db_name(env):
                if not bs:
                    return self.db.name
                v = bs[0].fn(env)
                if v is None:
                    return None
                for d in self.engine.dbs.values():
                    if d.id == int(v):
                        return d.name
                return None
            return Bound(db_name, NV)
        if name == 'OBJECT_ID':
            bs = vals(lo=1)

            def object_id(env):
                v = bs[0].fn(env)
                if v is None:
                    return None
                parts = parse_multipart_name(v)
                if parts is None or len(parts) > 3:
                    return None
                try:
                    db, schema_name, nm = self.split(parts)
                except SqlError:
                    return None
                if db is None:
                    return None
                sch = db.schema(schema_name or 'dbo')
                if sch is None:
                    return None
                obj = sch.objects.get(nm.casefold())
                if obj is None:
                    return None
                if len(bs) > 1:
                    want = (bs[1].fn(env) or '').strip().upper()
                    kind = 'U' if isinstance(obj, Table) else obj.kind
                    if want != kind:
                        return None
                return obj.object_id
            return Bound(object_id, INT)
        if name == 'OBJECT_NAME':
            bs = vals(lo=1)

            def object_name(env):
                v = bs[0].fn(env)
                if v is None:
                    return None
                obj = self.db.object_by_id(int(v))
                return obj.name if obj is not None else None
            return Bound(object_name, NV)
        if name == 'SCHEMA_ID':
            bs = vals()

            def schema_id(env):
                if not bs:
                    return 1
                v = bs[0].fn(env)
                sch = self.db.schema(v) if v is not None else None
                return sch.schema_id if sch else None
            return Bound(schema_id, INT)
        if name == 'SCHEMA_NAME':
            bs = vals()

            def schema_name(env):
                if not bs:
                    return 'dbo'
                v = bs[0].fn(env)
                sch = self.db.schema_by_id(int(v)) if v is not None else None
                return sch.name if sch else None
            return Bound(schema_name, NV)
        if name in ('SUSER_SNAME', 'SUSER_NAME', 'SYSTEM_USER', 'ORIGINAL_LOGIN'):
            vals()
            return const(NV, lambda: 'sa')
        if name in ('USER_NAME', 'CURRENT_USER', 'USER', 'SESSION_USER'):
            vals()
            return const(NV, lambda: 'dbo')
        if name == 'HOST_NAME':
            vals(0)
            return const(NV, lambda: self.host_name)
        if name == 'APP_NAME':
            vals(0)
            return const(NV, lambda: self.app_name)
        if name in ('GETDATE', 'CURRENT_TIMESTAMP', 'GETUTCDATE'):
            vals(0)
            f = datetime.datetime.utcnow if name == 'GETUTCDATE' else datetime.datetime.now
            return const(T('datetime', nullable=False), lambda: st.round_datetime(f()))
        if name in ('SYSDATETIME', 'SYSUTCDATETIME'):
            vals(0)
            f = datetime.datetime.utcnow if name == 'SYSUTCDATETIME' else datetime.datetime.now
            return const(T('datetime2', 7, nullable=False), f)
        if name == 'NEWID':
            vals(0)
            return const(T('uniqueidentifier', nullable=False), uuid.uuid4)
        if name in ('YEAR', 'MONTH', 'DAY'):
            (a,) = vals(1)
            to = T('datetime2')
            attr = name.lower()
            return Bound(lambda env: None if a.fn(env) is None else getattr(convert(a.fn(env), a.t, to), attr), INT)
        if name in ('DATEADD', 'DATEDIFF', 'DATEPART'):
            n = {'DATEADD': 3, 'DATEDIFF': 3, 'DATEPART': 2}[name]
            if len(args) != n or args[0].kind != 'col' or len(args[0].parts) != 1:
                raise SqlError(174, "The %s function requires %d argument(s)." % (name.lower(), n), 15, 1, 'batch',
                               line)
            part = args[0].parts[0].lower()
            part = {'yy': 'year', 'yyyy': 'year', 'mm': 'month', 'm': 'month', 'dd': 'day', 'd': 'day',
                    'hh': 'hour', 'mi': 'minute', 'n': 'minute', 'ss': 'second', 's': 'second',
                    'ms': 'millisecond'}.get(part, part)
            if part not in ('year', 'month', 'day', 'hour', 'minute', 'second', 'millisecond'):
                raise SqlError(155, "'%s' is not a recognized %s option." % (args[0].parts[0], name.lower()), 15, 1,
                               'batch', line)
            bs = [binder.value(a, scope) for a in args[1:]]
            to = T('datetime2')
            secs = {'day': 86400, 'hour': 3600, 'minute': 60, 'second': 1, 'millisecond': 0.001}
            if name == 'DATEADD':
                nb, db_ = bs
                rt = db_.t if db_.t.name in st.DATE_TYPES else T('datetime')

                def dateadd(env):
                    k, d = nb.fn(env), db_.fn(env)
                    if k is None or d is None:
                        return None
                    d = convert(d, db_.t, rt)
                    k = int(k)
                    if part in ('year', 'month'):
                        months = k * (12 if part == 'year' else 1)
                        y, mo = divmod(d.month - 1 + months, 12)
                        import calendar
                        yy = d.year + y
                        day = min(d.day, calendar.monthrange(yy, mo + 1)[1])
                        return d.replace(year=yy, month=mo + 1, day=day)
                    if rt.name == 'date':
                        return d + datetime.timedelta(days=k) if part == 'day' else d
                    return convert(d + datetime.timedelta(seconds=k * secs[part]), rt, rt)
                return Bound(dateadd, rt)
            if name == 'DATEPART':
                (db_,) = bs
                return Bound(lambda env: None if db_.fn(env) is None else
                             getattr(convert(db_.fn(env), db_.t, to), part if part != 'millisecond' else
                                     'microsecond') // (1000 if part == 'millisecond' else 1), INT)
            a, b = bs

            def datediff(env):
                x, y = a.fn(env), b.fn(env)
                if x is None or y is None:
                    return None
                x, y = convert(x, a.t, to), convert(y, b.t, to)
                if part == 'year':
                    return y.year - x.year
                if part == 'month':
                    return (y.year - x.year) * 12 + y.month - x.month
                if part == 'day':
                    return (y.date() - x.date()).days
                unit = secs[part]
                trunc = {'hour': '%Y%m%d%H', 'minute': '%Y%m%d%H%M', 'second': '%Y%m%d%H%M%S'}.get(part)
                if trunc:
                    xs = datetime.datetime.strptime(x.strftime(trunc), trunc)
                    ys = datetime.datetime.strptime(y.strftime(trunc), trunc)
                    return st.check_int(int((ys - xs).total_seconds() // unit), INT)
                return st.check_int(int((y - x).total_seconds() * 1000), INT)
            return Bound(datediff, INT)
        if name == 'XACT_STATE':
            vals(0)
            return const(SMALLINT.with_null(False), lambda: 0 if not self.trancount else (-1 if self.doomed else 1))
        if name.startswith('ERROR_'):
            vals(0)
            what = name[6:]
            if what not in ('NUMBER', 'MESSAGE', 'SEVERITY', 'STATE', 'LINE', 'PROCEDURE'):
                raise SqlError(195, "'%s' is not a recognized built-in function name." % node.name, 15, 10,
                               'batch', line)

            def err_info():
                if not self.catch_stack:
                    return None
                e = self.catch_stack[-1]
                return {'NUMBER': e.number, 'MESSAGE': e.message, 'SEVERITY': e.severity, 'STATE': e.state,
                        'LINE': e.line or 1, 'PROCEDURE': None}[what]
            t = T('nvarchar', 4000) if what == 'MESSAGE' else NV if what == 'PROCEDURE' else INT
            return Bound(lambda env: err_info(), t)
        if name == 'DATABASEPROPERTYEX':
            a, b = vals(2)

            def dbprop(env):
                d = self.engine.db(a.fn(env)) if a.fn(env) is not None else None
                p = (b.fn(env) or '').casefold()
                if d is None:
                    return None
                return {'useraccess': d.access, 'status': 'ONLINE', 'collation': d.collation,
                        'updateability': 'READ_WRITE', 'recovery': 'FULL'}.get(p)
            return Bound(dbprop, SqlType('nvarchar', 128))
        if name == 'SERVERPROPERTY':
            (a,) = vals(1)

            def srvprop(env):
                p = (a.fn(env) or '').casefold()
                return {'productversion': PRODUCT_VERSION, 'productlevel': 'RTM', 'productupdatelevel': 'CU7',
                        'edition': 'Developer Edition (64-bit)', 'engineedition': '3',
                        'servername': self.engine.server_name, 'machinename': self.engine.server_name,
                        'collation': 'SQL_Latin1_General_CP1_CI_AS', 'isintegratedsecurityonly': '0'}.get(p)
            return Bound(srvprop, SqlType('nvarchar', 128))
        if name == 'SCOPE_IDENTITY':
            vals(0)
            return const(T('decimal', 38, 0), lambda: None if self.identity is None else Decimal(self.identity))
        if name == 'IDENT_CURRENT':
            (a,) = vals(1)

            def ident_current(env):
                parts = parse_multipart_name(a.fn(env) or '')
                t = self.find_table(parts) if parts else None
                if t is None or t.identity_col() is None:
                    return None
                cur = t.identity_current
                return Decimal(cur if cur is not None else t.columns[t.identity_col()].identity[0])
            return Bound(ident_current, T('decimal', 38, 0))
        raise SqlError(195, "'%s' is not a recognized built-in function name." % node.name, 15, 10, 'batch', line)

    # --- SET -----------------------------------------------------------------------------------------
    def x_set_opt(self, s):
        for name, value in s.opts:
            if isinstance(value, bool):
                if name == 'ANSI_DEFAULTS':
                    for n in ('ANSI_NULLS', 'ANSI_WARNINGS', 'ANSI_PADDING', 'QUOTED_IDENTIFIER',
                              'IMPLICIT_TRANSACTIONS', 'CURSOR_CLOSE_ON_COMMIT', 'ANSI_NULL_DFLT_ON'):
                        self.opts[n] = value
                else:
                    self.opts[name] = value
                continue
            if name == 'ISOLATION':
                self.isolation = value
                continue
            if isinstance(value, Node):
                b = Binder(self).value(value, Scope([], None))
                v = b.fn(EMPTY_ENV)
            else:
                v = value
            if name == 'TEXTSIZE':
                self.textsize = int(v)
            elif name == 'LOCK_TIMEOUT':
                self.lock_timeout = int(v)
            elif name == 'ROWCOUNT':
                self.rowcount_limit = int(v)
            elif name == 'LANGUAGE':
                if str(v).casefold() not in ('us_english', 'english'):
                    raise SqlError(2732, "Error number 15018 is invalid. The number must be from 13000 through "
                                   "2147483647 and it cannot be 50000.", 16, 1)
            else:
                self.opts[name] = v
        return None

    def x_set_identity_insert(self, s):
        t = self.table_for_write(s.name)
        if s.on:
            if t.identity_col() is None:
                raise SqlError(8106, "Table '%s' does not have the identity property. Cannot perform SET operation."
                               % t.qualified(), 16, 1)
            if self.identity_insert is not None and self.identity_insert is not t:
                raise SqlError(8107, "IDENTITY_INSERT is already ON for table '%s.%s.%s'. Cannot perform SET "
                               "operation for table '%s'." % (self.identity_insert.db.name,
                                                               self.identity_insert.schema.name,
                                                               self.identity_insert.name, t.qualified()), 16, 1)
            self.identity_insert = t
        elif self.identity_insert is t:
            self.identity_insert = None
        return None

    # --- control statements --------------------------------------------------------------------------
    def x_print(self, s):
        b = Binder(self).value(s.value, Scope([], None))
        v = b.fn(EMPTY_ENV)
        text = convert(v, b.t, SqlType('nvarchar', -1)) if v is not None else ''
        self.info(0, text, 0, 1, s.line)
        return None

    def x_throw(self, s):
        if s.args is None:
            if not self.catch_stack:
                raise SqlError(10704, "To rethrow an error, a THROW statement must be used inside a CATCH block. "
                               "Insert the THROW statement inside a CATCH block, or add error parameters to the THROW "
                               "statement.", 15, 1, 'batch')
            e = self.catch_stack[-1]
            raise SqlError(e.number, e.message, e.severity, e.state, 'batch', e.line)
        b = Binder(self)
        num, msg, state = (b.value(a, Scope([], None)) for a in s.args)
        n = num.fn(EMPTY_ENV)
        m = msg.fn(EMPTY_ENV)
        stt = state.fn(EMPTY_ENV)
        n = convert(n, num.t, INT)
        if n is None or n < 50000:
            raise SqlError(35100, "Error number %s in the THROW statement is outside the valid range. Specify an error "
                           "number in the valid range of 50000 to 2147483647." % n, 16, 10, 'batch')
        stt = convert(stt, state.t, INT)
        if stt is None or not 0 <= stt <= 255:
            raise SqlError(35102, "The state parameter %s in the THROW statement is outside the valid range. Specify "
                           "a state value between 0 and 255." % stt, 16, 10, 'batch')
        m = convert(m, msg.t, SqlType('nvarchar', 2048)) if m is not None else ''
        raise SqlError(n, m, 16, stt, 'batch')

    def x_raiserror(self, s):
        b = Binder(self)
        bs = [b.value(a, Scope([], None)) for a in s.args]
        vals = [x.fn(EMPTY_ENV) for x in bs]
        msg, sev, state = vals[0], vals[1], vals[2]
        if isinstance(msg, int):
            number = msg
            text = "Error %d, severity %s, state %s was raised, but no message with that error number was found in " \
                   "sys.messages. If error is larger than 50000, make sure the user-defined message is added using " \
                   "sp_addmessage." % (msg, sev, state)
        else:
            number = 50000
            args = vals[3:]

            def sub(m):
                fmt = m.group(0)
                if fmt == '%%':
                    return '%'
                if not args:
                    return '(null)'
                a = args.pop(0)
                return 'null' if a is None else str(a)
            text = re.sub(r'%%|%[-+ 0#]*\d*(?:\.\d+)?(?:h|l)?[diosuxX]', sub, msg or '')
        sev = int(sev or 0)
        if sev > 18 and 'LOG' not in s.opts:
            raise SqlError(2754, "Error severity levels greater than 18 can only be specified by members of the "
                           "sysadmin role, using the WITH LOG option.", 16, 1)
        if sev <= 10:
            self.info(number, text, sev, int(state or 1), s.line)
            if 'NOWAIT' in s.opts:
                self.nowait = True
            return None
        raise SqlError(number, text, sev, int(state or 1), 'stmt')

    def x_exec_proc(self, s):
        name = '.'.join(p or '' for p in s.name)
        if s.name[-1].casefold() in ('sp_datatype_info_100', 'sp_datatype_info') and len(s.name) <= 3:
            return self.datatype_info(s)
        raise SqlError(2812, "Could not find stored procedure '%s'." % name, 16, 62, 'name')

    def datatype_info(self, s):
        b = Binder(self)
        want = None
        if s.args:
            bv = b.value(s.args[0][1], Scope([], None))
            want = bv.fn(EMPTY_ENV)
        S = SMALLINT
        V = T('varchar', 32)
        cols = [('TYPE_NAME', SYSNAME), ('DATA_TYPE', S), ('PRECISION', INT), ('LITERAL_PREFIX', V),
                ('LITERAL_SUFFIX', V), ('CREATE_PARAMS', V), ('NULLABLE', S), ('CASE_SENSITIVE', S),
                ('SEARCHABLE', S), ('UNSIGNED_ATTRIBUTE', S), ('MONEY', S), ('AUTO_INCREMENT', S),
                ('LOCAL_TYPE_NAME', SYSNAME), ('MINIMUM_SCALE', S), ('MAXIMUM_SCALE', S), ('SQL_DATA_TYPE', S),
                ('SQL_DATETIME_SUB', S), ('NUM_PREC_RADIX', INT), ('INTERVAL_PRECISION', S), ('USERTYPE', S)]
        types = [
            ('bit', -7, 1, None, None, None, 0, None, None, 1), ('tinyint', -6, 3, None, None, None, 1, 0, 0, 10),
            ('bigint', -5, 19, None, None, None, 0, 0, 0, 10), ('varbinary', -3, 8000, '0x', None, 'max length',
                                                                  None, None, None, None),
            ('char', 1, 8000, "'", "'", 'length', None, None, None, None),
            ('numeric', 2, 38, None, None, 'precision,scale', 0, 0, 38, 10),
            ('decimal', 3, 38, None, None, 'precision,scale', 0, 0, 38, 10),
            ('int', 4, 10, None, None, None, 0, 0, 0, 10), ('smallint', 5, 5, None, None, None, 0, 0, 0, 10),
            ('float', 6, 53, None, None, None, 0, None, None, 2), ('real', 7, 24, None, None, None, 0, None, None, 2),
            ('datetime', 93, 23, "'", "'", None, None, 3, 3, None),
            ('varchar', 12, 8000, "'", "'", 'max length', None, None, None, None),
            ('nvarchar', -9, 4000, "N'", "'", 'max length', None, None, None, None),
            ('nchar', -8, 4000, "N'", "'", 'length', None, None, None, None),
            ('uniqueidentifier', -11, 36, "'", "'", None, None, None, None, None),
            ('date', 91, 10, "'", "'", None, None, None, None, None),
            ('datetime2', 93, 27, "'", "'", 'scale', None, 0, 7, None)]
        self.out.append(('meta', cols))
        n = 0
        for name, dt, prec, pre, suf, params, uns, mins, maxs, radix in types:
            if want is not None and int(want) != 0 and dt != int(want):
                continue
            self.out.append(('row', [name, dt, prec, pre, suf, params, 1, 0, 3, uns, 0, 0, name, mins, maxs, dt,
                                     None, radix, None, 0]))
            n += 1
        return (CMD_SELECT, n)

    # --- transactions --------------------------------------------------------------------------------
    def x_begin_tran(self, s):
        self.begin_txn()
        return None

    def x_commit(self, s):
        if self.trancount == 0:
            raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16, 1)
        if self.doomed:
            raise SqlError(3930, "The current transaction cannot be committed and cannot support operations that "
                           "write to the log file. Roll back the transaction.", 16, 1)
        self.trancount -= 1
        if self.trancount == 0:
            self.trancount = 1
            self.commit_all()
        return None

    def x_rollback(self, s):
        if self.trancount == 0:
            raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16, 1)
        name = s.name
        if isinstance(name, tuple):
            v = self.vars.get(name[1].casefold())
            name = v[1] if v else None
        if name is not None and name.casefold() in self.savepoints:
            if self.doomed:
                raise SqlError(3931, "The current transaction cannot be committed and cannot be rolled back to a "
                               "savepoint. Roll back the entire transaction.", 16, 1)
            mark = self.savepoints[name.casefold()]
            self.rollback_to(mark)
            self.savepoints = {k: v for k, v in self.savepoints.items() if v <= mark}
            return None
        self.rollback_all()
        return None

    def x_save(self, s):
        if self.trancount == 0:
            raise SqlError(628, "Cannot issue SAVE TRANSACTION when there is no active transaction.", 16, 1)
        name = s.name
        if isinstance(name, tuple):
            v = self.vars.get(name[1].casefold())
            name = v[1] if v else ''
        self.savepoints[name.casefold()] = len(self.undo)
        return None

    def tm_request(self, kind, name=None, begin_new=False):
        """A transaction manager request (packet type 14): begin, commit or rollback."""
        with self.engine.mu:
            if kind == 'begin':
                self.begin_txn()
            elif kind == 'commit':
                if self.trancount == 0:
                    raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                                   16, 1)
                self.trancount = 1
                self.commit_all()
                if begin_new:
                    self.begin_txn()
            else:
                if self.trancount == 0:
                    raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                                   16, 1)
                self.rollback_all()
                if begin_new:
                    self.begin_txn()
        self.out.append(('done', 0, 0, 0))
        self.flush()

    # --- SELECT and DML ------------------------------------------------------------------------------
    def x_select(self, s):
        q = bind_query(Binder(self), s.query, None)
        rows = q.run(EMPTY_ENV)
        if getattr(q, 'assigns', None):
            return (CMD_SELECT, self.last_rowcount)
        if self.rowcount_limit > 0:
            rows = rows[:self.rowcount_limit]
        self.out.append(('meta', list(q.cols)))
        for r in rows:
            self.out.append(('row', r))
        return (CMD_SELECT, len(rows))

    def where_rows(self, table, where, top, verb):
        binder = Binder(self)
        scope = self.table_scope(table)
        rows = table.rows
        if where is not None:
            wf = binder.cond(where, scope).fn
            matched = [r for r in rows if wf(Env((r,))) is True]
        else:
            matched = list(rows)
        if top is not None:
            n = binder.value(top, Scope([], None)).fn(EMPTY_ENV)
            matched = matched[:int(n or 0)]
        if self.rowcount_limit > 0:
            matched = matched[:self.rowcount_limit]
        return matched

    def column_value(self, table, ci, v, vt, verb):
        col = table.columns[ci]
        val = convert(v, vt, col.type, assign=(table.db.name, table.schema.name, table.name, col.name))
        if val is None and not col.nullable:
            raise SqlError(515, "Cannot insert the value NULL into column '%s', table '%s.%s.%s'; column does not "
                           "allow nulls. %s fails." % (col.name, table.db.name, table.schema.name, table.name, verb),
                           16, 2, extra=terminated())
        return val

    def next_identity(self, table, ci):
        seed, incr = table.columns[ci].identity
        cur = table.identity_current
        v = seed if cur is None else cur + incr
        st.check_int(v, table.columns[ci].type) if table.columns[ci].type.is_int() else None
        table.identity_current = v
        return v

    def default_value(self, table, ci):
        col = table.columns[ci]
        if col.default is None:
            return None
        b = Binder(self).value(col.default, Scope([], None))
        return self.column_value(table, ci, b.fn(EMPTY_ENV), b.t, 'INSERT')

    def x_insert(self, s):
        table = self.table_for_write(s.name)
        self.lock(table, 'X')
        self.check_writable()
        cols = table.columns
        ident = table.identity_col()
        ins_on = self.identity_insert is table
        if s.cols is not None:
            idxs = []
            for name in s.cols:
                ci = table.col_index(name)
                if ci is None:
                    raise SqlError(207, "Invalid column name '%s'." % name, 16, 1, 'name')
                if ci in idxs:
                    raise SqlError(264, "The column name '%s' is specified more than once in the SET clause or column "
                                   "list of an INSERT. A column cannot be assigned more than one value in the same "
                                   "clause. Modify the clause to make sure that a column is updated only once. If "
                                   "this statement updates or inserts columns into a view, column aliasing can "
                                   "conceal the duplication in your code." % name, 16, 1)
                idxs.append(ci)
        else:
            if ins_on and not s.default:
                raise SqlError(8101, "An explicit value for the identity column in table '%s' can only be specified "
                               "when a column list is used and IDENTITY_INSERT is ON." % table.qualified(), 16, 1)
            idxs = [i for i, c in enumerate(cols) if not c.identity]
        if ident is not None and ident in idxs and not ins_on:
            raise SqlError(544, "Cannot insert explicit value for identity column in table '%s' when IDENTITY_INSERT "
                           "is set to OFF." % table.name, 16, 1)
        if ins_on and s.cols is not None and ident not in idxs:
            raise SqlError(545, "Explicit value must be specified for identity column in table '%s' either when "
                           "IDENTITY_INSERT is set to ON or when a replication user is inserting into a NOT FOR "
                           "REPLICATION identity column." % table.name, 16, 1)
        binder = Binder(self)
        src_rows = []   # list of list of (value, type) or None for DEFAULT
        if s.default:
            src_rows = [[]]
            idxs = []
        elif s.rows is not None:
            for row in s.rows:
                if len(row) != len(idxs):
                    if s.cols is None:
                        raise SqlError(213, "Column name or number of supplied values does not match table "
                                       "definition.", 16, 1)
                    if len(row) < len(idxs):
                        raise SqlError(109, "There are more columns in the INSERT statement than values specified in "
                                       "the VALUES clause. The number of values in the VALUES clause must match the "
                                       "number of columns specified in the INSERT statement.", 15, 1)
                    raise SqlError(110, "There are fewer columns in the INSERT statement than values specified in the "
                                   "VALUES clause. The number of values in the VALUES clause must match the number of "
                                   "columns specified in the INSERT statement.", 15, 1)
                vals = []
                for e in row:
                    if e.kind == 'default':
                        vals.append(None)
                    else:
                        b = binder.value(e, Scope([], None))
                        vals.append((b.fn(EMPTY_ENV), b.t))
                src_rows.append(vals)
        else:
            q = bind_query(binder, s.query, None)
            if len(q.cols) != len(idxs):
                if s.cols is None:
                    raise SqlError(213, "Column name or number of supplied values does not match table definition.",
                                   16, 1)
                if len(q.cols) < len(idxs):
                    raise SqlError(120, "The select list for the INSERT statement contains fewer items than the insert "
                                   "list. The number of SELECT values must match the number of INSERT columns.", 15, 1)
                raise SqlError(121, "The select list for the INSERT statement contains more items than the insert "
                               "list. The number of SELECT values must match the number of INSERT columns.", 15, 1)
            types = [t for _, t in q.cols]
            for r in q.run(EMPTY_ENV):
                src_rows.append([(v, t) for v, t in zip(r, types)])
        new_rows = []
        for vals in src_rows:
            given = dict(zip(idxs, vals))
            full = []
            for ci, col in enumerate(cols):
                if ci in given and given[ci] is not None:
                    v, t = given[ci]
                    full.append(self.column_value(table, ci, v, t, 'INSERT'))
                    if ci == ident:
                        v2 = full[-1]
                        if v2 is not None and (table.identity_current is None or v2 > table.identity_current):
                            table.identity_current = v2
                elif col.identity:
                    full.append(self.next_identity(table, ci))
                elif col.default is not None:
                    full.append(self.default_value(table, ci))
                else:
                    if not col.nullable:
                        raise SqlError(515, "Cannot insert the value NULL into column '%s', table '%s.%s.%s'; column "
                                       "does not allow nulls. INSERT fails." % (col.name, table.db.name,
                                                                                table.schema.name, table.name),
                                       16, 2, extra=terminated())
                    full.append(None)
            new_rows.append(full)
        self.save_rows(table)
        table.rows = table.rows + new_rows
        self.check_constraints(table, new_rows, 'INSERT')
        for fk in table.constraints:
            if fk.kind == 'F':
                self.fk_child_check(fk, new_rows, 'INSERT')
        if ident is not None and new_rows:
            self.identity = new_rows[-1][ident]
        return (CMD_INSERT, len(new_rows))

    def x_update(self, s):
        table = self.table_for_write(s.name)
        self.lock(table, 'X')
        self.check_writable()
        binder = Binder(self)
        scope = self.table_scope(table)
        sets = []
        seen = set()
        for parts, op, value in s.sets:
            ci = table.col_index(parts[-1])
            if ci is None:
                raise SqlError(207, "Invalid column name '%s'." % parts[-1], 16, 1, 'name')
            if ci in seen:
                raise SqlError(264, "The column name '%s' is specified more than once in the SET clause or column "
                               "list of an INSERT. A column cannot be assigned more than one value in the same "
                               "clause. Modify the clause to make sure that a column is updated only once. If this "
                               "statement updates or inserts columns into a view, column aliasing can conceal the "
                               "duplication in your code." % parts[-1], 16, 1)
            seen.add(ci)
            if table.columns[ci].identity:
                raise SqlError(8102, "Cannot update identity column '%s'." % table.columns[ci].name, 16, 1)
            if value.kind == 'default':
                sets.append((ci, None))
                continue
            if op != '=':
                value = Node('bin', value.line, op=op[0], l=Node('col', value.line, parts=[parts[-1]]), r=value)
            sets.append((ci, binder.value(value, scope)))
        matched = self.where_rows(table, s.where, s.top, 'UPDATE')
        pairs = []
        for r in matched:
            env = Env((r,))
            new = list(r)
            for ci, b in sets:
                if b is None:
                    new[ci] = self.default_value(table, ci)
                    if new[ci] is None and not table.columns[ci].nullable:
                        self.column_value(table, ci, None, INT, 'UPDATE')
                else:
                    new[ci] = self.column_value(table, ci, b.fn(env), b.t, 'UPDATE')
            pairs.append((r, new))
        if pairs:
            self.save_rows(table)
            repl = {id(o): n for o, n in pairs}
            table.rows = [repl.get(id(r), r) for r in table.rows]
            changed = {ci for ci, _ in sets}
            news = [n for _, n in pairs]
            self.check_constraints(table, news, 'UPDATE', changed)
            for fk in table.constraints:
                if fk.kind == 'F' and changed & set(fk.cols):
                    self.fk_child_check(fk, news, 'UPDATE')
            self.fk_parent_check(table, [o for o, _ in pairs], 'UPDATE', changed)
        return (CMD_UPDATE, len(pairs))

    def x_delete(self, s):
        table = self.table_for_write(s.name)
        self.lock(table, 'X')
        self.check_writable()
        matched = self.where_rows(table, s.where, s.top, 'DELETE')
        if matched:
            self.delete_rows(table, matched)
        return (CMD_DELETE, len(matched))

    def delete_rows(self, table, doomed):
        ids = {id(r) for r in doomed}
        self.save_rows(table)
        old = table.rows
        table.rows = [r for r in old if id(r) not in ids]
        self.fk_parent_check(table, [r for r in old if id(r) in ids], 'DELETE')

    def x_truncate(self, s):
        table = self.table_for_write(s.name)
        self.lock(table, 'X')
        self.check_writable()
        for c in table.db.all_constraints():
            if c.kind == 'F' and c.ref_table is table:
                raise SqlError(4712, "Cannot truncate table '%s' because it is being referenced by a FOREIGN KEY "
                               "constraint." % table.qualified(), 16, 1)
        self.save_rows(table)
        self.set_attr(table, 'identity_current', None)
        table.rows = []
        return None

    # --- constraint checks ---------------------------------------------------------------------------
    def unique_sets(self, table):
        out = []
        for c in table.constraints:
            if c.kind in ('PK', 'UQ'):
                out.append((c.cols, c.kind, c.name))
        for ix in table.indexes:
            if ix.unique:
                out.append((ix.cols, 'IX', ix.name))
        return out

    def check_constraints(self, table, rows, verb, changed=None):
        for cols, kind, name in self.unique_sets(table):
            if changed is not None and not (set(cols) & changed):
                continue
            counts = {}
            for r in table.rows:
                k = tuple(key(r[i]) for i in cols)
                counts[k] = counts.get(k, 0) + 1
            for r in rows:
                k = tuple(key(r[i]) for i in cols)
                if counts.get(k, 0) > 1:
                    shown = ', '.join('<NULL>' if r[i] is None else st.format_value(r[i], table.columns[i].type)
                                      for i in cols)
                    if kind == 'IX':
                        raise SqlError(2601, "Cannot insert duplicate key row in object '%s' with unique index '%s'. "
                                       "The duplicate key value is (%s)." % (table.qualified(), name, shown), 14, 1,
                                       extra=terminated())
                    raise SqlError(2627, "Violation of %s constraint '%s'. Cannot insert duplicate key in object "
                                   "'%s'. The duplicate key value is (%s)."
                                   % ('PRIMARY KEY' if kind == 'PK' else 'UNIQUE KEY', name, table.qualified(), shown),
                                   14, 1, extra=terminated())
        checks = [c for c in table.constraints if c.kind == 'C' and c.enabled]
        if checks:
            scope = self.table_scope(table)
            binder = Binder(self)
            for c in checks:
                f = binder.cond(c.cond, scope).fn
                for r in rows:
                    if f(Env((r,))) is False:
                        colpart = ", column '%s'" % table.columns[c.cols[0]].name if c.cols else ''
                        raise SqlError(547, 'The %s statement conflicted with the CHECK constraint "%s". The conflict '
                                       'occurred in database "%s", table "%s"%s.'
                                       % (verb, c.name, table.db.name, table.qualified(), colpart), 16, 0,
                                       extra=terminated())

    def fk_child_check(self, fk, rows, verb):
        if not fk.enabled:
            return
        parent = fk.ref_table
        if parent is not fk.table:
            self.lock(parent, 'S')
        pkeys = {tuple(key(r[i]) for i in fk.ref_cols) for r in parent.rows}
        for r in rows:
            vals = [r[i] for i in fk.cols]
            if any(v is None for v in vals):
                continue
            if tuple(key(v) for v in vals) not in pkeys:
                raise self.fk_conflict(fk, verb)

    def fk_conflict(self, fk, verb):
        parent = fk.ref_table
        return SqlError(547, 'The %s statement conflicted with the FOREIGN KEY constraint "%s". The conflict occurred '
                        'in database "%s", table "%s", column \'%s\'.'
                        % (verb, fk.name, parent.db.name, parent.qualified(), parent.columns[fk.ref_cols[0]].name),
                        16, 0, extra=terminated() if verb != 'ALTER TABLE' else [])

    def fk_parent_check(self, table, old_rows, verb, changed=None):
        for fk in table.db.all_constraints():
            if fk.kind != 'F' or fk.ref_table is not table or not fk.enabled:
                continue
            if changed is not None and not (set(fk.ref_cols) & changed):
                continue
            remaining = {tuple(key(r[i]) for i in fk.ref_cols) for r in table.rows}
            removed = {tuple(key(r[i]) for i in fk.ref_cols) for r in old_rows} - remaining
            if not removed:
                continue
            child = fk.table
            action = fk.on_delete if verb == 'DELETE' else fk.on_update
            if child is not table:
                self.lock(child, 'X' if action != 'NO_ACTION' else 'S')
            offending = [r for r in child.rows if all(r[i] is not None for i in fk.cols)
                         and tuple(key(r[i]) for i in fk.cols) in removed]
            if not offending:
                continue
            if action == 'CASCADE' and verb == 'DELETE':
                self.delete_rows(child, offending)
            elif action in ('SET_NULL', 'SET_DEFAULT') and verb == 'DELETE':
                self.save_rows(child)
                repl = {}
                for r in offending:
                    n = list(r)
                    for i in fk.cols:
                        n[i] = None if action == 'SET_NULL' else self.default_value(child, i)
                        if n[i] is None and not child.columns[i].nullable:
                            self.column_value(child, i, None, INT, 'DELETE')
                    repl[id(r)] = n
                child.rows = [repl.get(id(r), r) for r in child.rows]
                for other in child.constraints:
                    if other.kind == 'F' and other is not fk:
                        self.fk_child_check(other, list(repl.values()), 'DELETE')
            else:
                raise SqlError(547, 'The %s statement conflicted with the REFERENCE constraint "%s". The conflict '
                               'occurred in database "%s", table "%s", column \'%s\'.'
                               % (verb, fk.name, child.db.name, child.qualified(), child.columns[fk.cols[0]].name),
                               16, 0, extra=terminated())

    def validate_constraint(self, c):
        t = c.table
        if c.kind == 'F':
            if c.ref_table is not t:
                self.lock(c.ref_table, 'S')
            pkeys = {tuple(key(r[i]) for i in c.ref_cols) for r in c.ref_table.rows}
            for r in t.rows:
                vals = [r[i] for i in c.cols]
                if any(v is None for v in vals):
                    continue
                if tuple(key(v) for v in vals) not in pkeys:
                    raise self.fk_conflict(c, 'ALTER TABLE')
        elif c.kind == 'C':
            f = Binder(self).cond(c.cond, self.table_scope(t)).fn
            for r in t.rows:
                if f(Env((r,))) is False:
                    colpart = ", column '%s'" % t.columns[c.cols[0]].name if c.cols else ''
                    raise SqlError(547, 'The ALTER TABLE statement conflicted with the CHECK constraint "%s". The '
                                   'conflict occurred in database "%s", table "%s"%s.'
                                   % (c.name, t.db.name, t.qualified(), colpart), 16, 0)

    # --- DDL: tables ---------------------------------------------------------------------------------
    def x_create_table(self, s, default_schema=None):
        self.check_writable()
        db, schema_name, name = self.split(s.name)
        if name.startswith('#'):
            raise Unsupported('temporary tables')
        sname = schema_name or default_schema or 'dbo'
        schema = db.schema(sname)
        if schema is None or sname.casefold() in ('sys', 'information_schema'):
            raise SqlError(2760, 'The specified schema name "%s" either does not exist or you do not have permission '
                           'to use it.' % sname, 16, 1)
        if name.casefold() in schema.objects:
            raise SqlError(2714, "There is already an object named '%s' in the database." % name, 16, 6)
        columns = []
        seen = set()
        for pos, cd in enumerate(s.columns, 1):
            try:
                t = st.resolve_type(cd.type, pos)
            except SqlError as e:
                e.kind = 'stmt'
                raise
            if cd.name.casefold() in seen:
                raise SqlError(2705, "Column names in each table must be unique. Column name '%s' in table '%s' is "
                               "specified more than once." % (cd.name, name), 16, 3)
            seen.add(cd.name.casefold())
            if cd.identity and not (t.is_int() or (t.name == 'decimal' and t.scale == 0)):
                raise SqlError(2749, "Identity column '%s' must be of data type int, bigint, smallint, tinyint, or "
                               "decimal or numeric with a scale of 0, and constrained to be nonnullable." % cd.name,
                               16, 2)
            if cd.identity and cd.nullable:
                raise SqlError(8147, "Could not create IDENTITY attribute on nullable column '%s', table '%s'."
                               % (cd.name, name), 16, 1)
            inline_pk = any(c.kind == 'pk' for c in cd.constraints)
            nullable = cd.nullable if cd.nullable is not None else not (cd.identity or inline_pk)
            columns.append(Column(cd.name, t.with_null(nullable), nullable, cd.identity, cd.default,
                                  cd.default_name))
        idents = [c for c in columns if c.identity]
        if len(idents) > 1:
            raise SqlError(2744, "Multiple identity columns specified for table '%s'. Only one identity column per "
                           "table is allowed." % name, 16, 1)
        table = Table(db, schema, name, columns)
        cons = []
        for cd in s.columns:
            cons.extend(cd.constraints)
        cons.extend(s.constraints)
        # Primary key columns become NOT NULL (unless declared NULL explicitly).
        for c in cons:
            if c.kind == 'pk':
                for cn in c.cols:
                    ci = table.col_index(cn)
                    if ci is not None:
                        cd = next((x for x in s.columns if x.name.casefold() == cn.casefold()), None)
                        if cd is not None and cd.nullable is True:
                            raise SqlError(8111, "Cannot define PRIMARY KEY constraint on nullable column in table "
                                           "'%s'." % name, 16, 1, extra=[(1750, "Could not create constraint or "
                                                                          "index. See previous errors.", 16)])
                        table.columns[ci].nullable = False
                        table.columns[ci].type = table.columns[ci].type.with_null(False)
        self.lock(table, 'X')
        self.log_undo(lambda: schema.objects.pop(name.casefold(), None))
        schema.objects[name.casefold()] = table
        for c in cons:
            self.add_constraint(table, c, validate=False, creating=True)
        for col in columns:
            if col.default is not None:
                dname = col.default_name or 'DF__%s__%s__%s' % (name[:9], col.name[:5], _hex(4))
                d = Constraint('D', dname, table, [columns.index(col)], col.default_name is None)
                self.register_constraint(table, d)
        return None

    def register_constraint(self, table, c):
        schema = table.schema
        if c.name.casefold() in schema.objects:
            raise SqlError(2714, "There is already an object named '%s' in the database." % c.name, 16, 5,
                           extra=[(1750, "Could not create constraint or index. See previous errors.", 16)])
        self.log_undo(lambda: schema.objects.pop(c.name.casefold(), None))
        schema.objects[c.name.casefold()] = c
        old = table.constraints
        self.log_undo(lambda: setattr(table, 'constraints', old))
        table.constraints = old + [c]

    def add_constraint(self, table, node, validate, creating=False):
        nm = table.name
        could_not = [(1750, "Could not create constraint or index. See previous errors.", 16)]

        def col_indexes(names, err):
            out = []
            for cn in names:
                ci = table.col_index(cn)
                if ci is None:
                    raise err(cn)
                out.append(ci)
            return out
        if node.kind in ('pk', 'unique'):
            kind = 'PK' if node.kind == 'pk' else 'UQ'
            if kind == 'PK' and table.pk is not None:
                raise SqlError(8110, "Cannot add multiple PRIMARY KEY constraints to table '%s'." % nm, 16, 0,
                               extra=could_not)
            cols = col_indexes(node.cols, lambda cn: SqlError(1911, "Column name '%s' does not exist in the target "
                                                                    "table or view." % cn, 16, 1, extra=could_not))
            if kind == 'PK':
                for ci in cols:
                    if table.columns[ci].nullable:
                        if not creating:
                            raise SqlError(8111, "Cannot define PRIMARY KEY constraint on nullable column in table "
                                           "'%s'." % nm, 16, 1, extra=could_not)
            name = node.name or '%s__%s__%s' % (kind, nm[:8], _hex(8))
            c = Constraint(kind, name, table, cols, node.name is None)
            if validate or table.rows:
                seen = {}
                for r in table.rows:
                    k = tuple(key(r[i]) for i in cols)
                    if k in seen:
                        shown = ', '.join(st.format_value(r[i]) if r[i] is not None else '<NULL>' for i in cols)
                        raise SqlError(1505, "The CREATE UNIQUE INDEX statement terminated because a duplicate key was "
                                       "found for the object name '%s' and the index name '%s'. The duplicate key value "
                                       "is (%s)." % (table.qualified(), name, shown), 16, 1,
                                       extra=could_not + terminated())
                    seen[k] = True
            self.register_constraint(table, c)
            return c
        if node.kind == 'fk':
            name = node.name or 'FK__%s__%s__%s' % (nm[:8], node.cols[0][:5], _hex(4))
            cols = col_indexes(node.cols, lambda cn: SqlError(1769, "Foreign key '%s' references invalid column '%s' "
                                                                    "in referencing table '%s'." % (name, cn, nm),
                                                              16, 1, extra=could_not))
            ref_parts = node.ref
            rdb, rschema, rname = self.split(ref_parts)
            if rdb is not table.db:
                raise SqlError(1763, "Cross-database foreign key references are not supported. Foreign key '%s'."
                               % '.'.join(p or '' for p in ref_parts), 16, 0, extra=could_not)
            ref = self.find_table(ref_parts)
            if ref is None:
                raise SqlError(1767, "Foreign key '%s' references invalid table '%s'."
                               % (name, '.'.join(p or '' for p in ref_parts)), 16, 0, extra=could_not)
            if node.ref_cols is None:
                if ref.pk is None:
                    raise SqlError(1773, "Foreign key '%s' has implicit reference to object '%s' which does not have "
                                   "a primary key defined on it." % (name, ref.qualified()), 16, 0, extra=could_not)
                rcols = list(ref.pk.cols)
            else:
                rcols = []
                for cn in node.ref_cols:
                    ci = ref.col_index(cn)
                    if ci is None:
                        raise SqlError(1770, "Foreign key '%s' references invalid column '%s' in referenced table "
                                       "'%s'." % (name, cn, ref.qualified()), 16, 0, extra=could_not)
                    rcols.append(ci)
            if len(rcols) != len(cols):
                raise SqlError(8139, "Number of referencing columns in foreign key differs from number of referenced "
                               "columns, table '%s'." % nm, 16, 0, extra=could_not)
            keys = [set(c.cols) for c in ref.constraints if c.kind in ('PK', 'UQ')] + \
                [set(ix.cols) for ix in ref.indexes if ix.unique]
            if set(rcols) not in keys:
                raise SqlError(1776, "There are no primary or candidate keys in the referenced table '%s' that match "
                               "the referencing column list in the foreign key '%s'." % (ref.qualified(), name),
                               16, 0, extra=could_not)
            for a, b in zip(cols, rcols):
                ta, tb = table.columns[a].type, ref.columns[b].type
                same = ta.name == tb.name and (ta.name != 'decimal' or (ta.precision, ta.scale) ==
                                               (tb.precision, tb.scale))
                if not same:
                    raise SqlError(1778, "Column '%s.%s' is not the same data type as referencing column '%s.%s' in "
                                   "foreign key '%s'." % (ref.qualified(), ref.columns[b].name, nm,
                                                          table.columns[a].name, name), 16, 0, extra=could_not)
            if node.on_update != 'NO_ACTION':
                raise Unsupported('ON UPDATE ' + node.on_update.replace('_', ' '))
            c = Constraint('F', name, table, cols, node.name is None)
            c.ref_table = ref
            c.ref_cols = rcols
            c.on_delete = node.on_delete
            c.on_update = node.on_update
            if ref is not table:
                self.lock(ref, 'S')
            self.register_constraint(table, c)
            if validate:
                self.validate_constraint(c)
            else:
                c.trusted = not table.rows or creating
            return c
        if node.kind == 'check':
            name = node.name or 'CK__%s__%s' % (nm[:8], _hex(8))
            # A column-level CHECK names its column in messages.
            binder = Binder(self)
            binder.cond(node.cond, self.table_scope(table))
            cols = []
            refs = self._col_refs(node.cond)
            if len(refs) == 1:
                ci = table.col_index(refs[0])
                if ci is not None:
                    cols = [ci]
            c = Constraint('C', name, table, cols, node.name is None)
            c.cond = node.cond
            self.register_constraint(table, c)
            if validate:
                self.validate_constraint(c)
            else:
                c.trusted = not table.rows or creating
            return c
        if node.kind == 'default_for':
            ci = table.col_index(node.col)
            if ci is None:
                raise SqlError(1752, "Column '%s' in table '%s' is invalid for creating a default constraint."
                               % (node.col, nm), 16, 0, extra=could_not)
            col = table.columns[ci]
            if col.default is not None:
                raise SqlError(1781, "Column already has a DEFAULT bound to it.", 16, 1, extra=could_not)
            name = node.name or 'DF__%s__%s__%s' % (nm[:9], col.name[:5], _hex(4))
            c = Constraint('D', name, table, [ci], node.name is None)
            self.register_constraint(table, c)
            self.set_attr(col, 'default', node.expr)
            self.set_attr(col, 'default_name', name)
            return c
        raise Unsupported(node.kind)

    def _col_refs(self, node):
        out = []

        def walk(n):
            if isinstance(n, (list, tuple)):
                for x in n:
                    walk(x)
                return
            if not hasattr(n, 'kind'):
                return
            if n.kind == 'col':
                if n.parts[-1].casefold() not in [o.casefold() for o in out]:
                    out.append(n.parts[-1])
                return
            for k, v in n.__dict__.items():
                if k not in ('kind', 'line'):
                    walk(v)
        walk(node)
        return out

    def x_alter_table(self, s):
        self.check_writable()
        table = self.table_for_write(s.name)
        self.lock(table, 'X')
        if s.action == 'check':
            cands = [c for c in table.constraints if c.kind in ('F', 'C')]
            if s.names is None:
                targets = cands
            else:
                targets = []
                for n in s.names:
                    hit = [c for c in cands if c.name.casefold() == n.casefold()]
                    if not hit:
                        raise SqlError(4917, "Constraint '%s' does not exist." % n, 16, 0,
                                       extra=[(4916, "Could not enable or disable the constraint. See previous errors.",
                                               16)])
                    targets.extend(hit)
            for c in targets:
                if s.enable:
                    was_enabled = c.enabled
                    self.set_attr(c, 'enabled', True)
                    if s.with_check:
                        self.validate_constraint(c)
                        self.set_attr(c, 'trusted', True)
                    elif not was_enabled:
                        self.set_attr(c, 'trusted', False)
                else:
                    self.set_attr(c, 'enabled', False)
                    self.set_attr(c, 'trusted', False)
            return None
        if s.action == 'add':
            for item in s.items:
                if item.kind == 'coldef':
                    self.add_column(table, item)
                else:
                    c = self.add_constraint(table, item, validate=s.with_check is not False)
                    if s.with_check is False and c is not None and c.kind in ('F', 'C'):
                        self.set_attr(c, 'trusted', False)
            return None
        if s.action == 'drop':
            for what, name, if_exists in s.items:
                if what == 'COLUMN':
                    self.drop_column(table, name, if_exists)
                    continue
                hit = [c for c in table.constraints if c.name.casefold() == name.casefold()]
                if not hit:
                    if if_exists:
                        continue
                    raise SqlError(3728, "'%s' is not a constraint." % name, 16, 1,
                                   extra=[(3727, "Could not drop constraint. See previous errors.", 16)])
                c = hit[0]
                if c.kind in ('PK', 'UQ'):
                    for fk in table.db.all_constraints():
                        if fk.kind == 'F' and fk.ref_table is table and set(fk.ref_cols) == set(c.cols):
                            raise SqlError(3725, "The constraint '%s' is being referenced by table '%s', foreign key "
                                           "constraint '%s'." % (c.name, fk.table.name, fk.name), 16, 0,
                                           extra=[(3727, "Could not drop constraint. See previous errors.", 16)])
                old = table.constraints
                self.log_undo(lambda old=old: setattr(table, 'constraints', old))
                table.constraints = [x for x in old if x is not c]
                schema = table.schema
                self.log_undo(lambda c=c: schema.objects.__setitem__(c.name.casefold(), c))
                schema.objects.pop(c.name.casefold(), None)
                if c.kind == 'D':
                    col = table.columns[c.cols[0]]
                    self.set_attr(col, 'default', None)
                    self.set_attr(col, 'default_name', None)
            return None
        raise Unsupported('ALTER TABLE')

    def add_column(self, table, cd):
        t = st.resolve_type(cd.type, len(table.columns) + 1)
        if table.col_index(cd.name) is not None:
            raise SqlError(2705, "Column names in each table must be unique. Column name '%s' in table '%s' is "
                           "specified more than once." % (cd.name, table.name), 16, 4)
        nullable = cd.nullable if cd.nullable is not None else not cd.identity
        if cd.identity and table.identity_col() is not None:
            raise SqlError(2744, "Multiple identity columns specified for table '%s'. Only one identity column per "
                           "table is allowed." % table.name, 16, 1)
        if table.rows and not nullable and cd.default is None and not cd.identity:
            raise SqlError(4901, "ALTER TABLE only allows columns to be added that can contain nulls, or have a "
                           "DEFAULT definition specified, or the column being added is an identity or timestamp column, "
                           "or alternatively if none of the previous conditions are satisfied the table must be empty "
                           "to allow addition of this column. Column '%s' cannot be added to non-empty table '%s' "
                           "because it does not satisfy these conditions." % (cd.name, table.name), 16, 1)
        col = Column(cd.name, t.with_null(nullable), nullable, cd.identity, cd.default, cd.default_name)
        old_cols, old_rows = table.columns, table.rows
        self.log_undo(lambda: (setattr(table, 'columns', old_cols), setattr(table, 'rows', old_rows)))
        table.columns = old_cols + [col]
        ci = len(table.columns) - 1
        new_rows = []
        for r in old_rows:
            if cd.identity:
                v = self.next_identity(table, ci)
            elif cd.default is not None and not nullable:
                v = self.default_value(table, ci)
            else:
                v = None
            new_rows.append(r + [v])
        table.rows = new_rows
        if cd.default is not None:
            dname = cd.default_name or 'DF__%s__%s__%s' % (table.name[:9], cd.name[:5], _hex(4))
            self.register_constraint(table, Constraint('D', dname, table, [ci], cd.default_name is None))
        for c in cd.constraints:
            self.add_constraint(table, c, validate=True)

    def drop_column(self, table, name, if_exists):
        ci = table.col_index(name)
        if ci is None:
            if if_exists:
                return
            raise SqlError(4924, "ALTER TABLE DROP COLUMN failed because column '%s' does not exist in table '%s'."
                           % (name, table.name), 16, 1)
        deps = [c for c in table.constraints if ci in c.cols] + \
            [c for c in table.db.all_constraints() if c.kind == 'F' and c.ref_table is table and ci in c.ref_cols
             and c.table is not table]
        if deps:
            raise SqlError(5074, "The object '%s' is dependent on column '%s'." % (deps[0].name, name), 16, 1,
                           extra=[(4922, "ALTER TABLE DROP COLUMN %s failed because one or more objects access this "
                                         "column." % name, 16)])
        old_cols, old_rows = table.columns, table.rows
        self.log_undo(lambda: (setattr(table, 'columns', old_cols), setattr(table, 'rows', old_rows)))
        table.columns = old_cols[:ci] + old_cols[ci + 1:]
        table.rows = [r[:ci] + r[ci + 1:] for r in old_rows]

        def shift(c):
            old = (c.cols, c.ref_cols)
            self.log_undo(lambda: (setattr(c, 'cols', old[0]), setattr(c, 'ref_cols', old[1])))
            c.cols = [i - 1 if i > ci else i for i in c.cols]
            if c.ref_table is table and c.ref_cols:
                c.ref_cols = [i - 1 if i > ci else i for i in c.ref_cols]
        for c in table.db.all_constraints():
            if c.table is table or c.ref_table is table:
                shift(c)

    def x_drop_table(self, s):
        self.check_writable()
        for parts in s.names:
            db, schema_name, name = self.split(parts)
            if schema_name and schema_name.casefold() in ('sys', 'information_schema'):
                raise SqlError(3701, "Cannot drop the table '%s', because it does not exist or you do not have "
                               "permission." % '.'.join(p or '' for p in parts), 16, 5)
            table = self.find_table(parts)
            if table is None:
                if s.if_exists:
                    continue
                raise SqlError(3701, "Cannot drop the table '%s', because it does not exist or you do not have "
                               "permission." % '.'.join(p or '' for p in parts), 16, 5)
            self.lock(table, 'X')
            for fk in table.db.all_constraints():
                if fk.kind == 'F' and fk.ref_table is table and fk.table is not table:
                    raise SqlError(3726, "Could not drop object '%s' because it is referenced by a FOREIGN KEY "
                                   "constraint." % table.qualified(), 16, 1)
            schema = table.schema
            saved = dict(schema.objects)
            self.log_undo(lambda schema=schema, saved=saved: setattr(schema, 'objects', saved))
            objs = dict(schema.objects)
            objs.pop(table.name.casefold(), None)
            for c in table.constraints:
                objs.pop(c.name.casefold(), None)
            schema.objects = objs
            if self.identity_insert is table:
                self.identity_insert = None
        return None

    def x_create_index(self, s):
        self.check_writable()
        table = self.table_for_write(s.table)
        self.lock(table, 'X')
        if any(ix.name.casefold() == s.name.casefold() for ix in table.indexes):
            raise SqlError(1913, "The operation failed because an index or statistics with name '%s' already exists "
                           "on table '%s'." % (s.name, table.qualified()), 16, 1)
        cols = []
        for cn in s.cols:
            ci = table.col_index(cn)
            if ci is None:
                raise SqlError(1911, "Column name '%s' does not exist in the target table or view." % cn, 16, 1)
            cols.append(ci)
        if s.unique:
            seen = set()
            for r in table.rows:
                k = tuple(key(r[i]) for i in cols)
                if k in seen:
                    shown = ', '.join(st.format_value(r[i]) if r[i] is not None else '<NULL>' for i in cols)
                    raise SqlError(1505, "The CREATE UNIQUE INDEX statement terminated because a duplicate key was "
                                   "found for the object name '%s' and the index name '%s'. The duplicate key value is "
                                   "(%s)." % (table.qualified(), s.name, shown), 16, 1, extra=terminated())
                seen.add(k)
        old = table.indexes
        self.log_undo(lambda: setattr(table, 'indexes', old))
        table.indexes = old + [Index(s.name, table, cols, s.unique)]
        return None

    def x_drop_index(self, s):
        self.check_writable()
        for tparts, iname in s.names:
            table = self.find_table(tparts)
            hit = [ix for ix in table.indexes if ix.name.casefold() == iname.casefold()] if table else []
            if not hit:
                if s.if_exists:
                    continue
                raise SqlError(3701, "Cannot drop the index '%s.%s', because it does not exist or you do not have "
                               "permission." % ('.'.join(p or '' for p in tparts), iname), 16, 7)
            self.lock(table, 'X')
            old = table.indexes
            self.log_undo(lambda old=old, table=table: setattr(table, 'indexes', old))
            table.indexes = [ix for ix in old if ix is not hit[0]]
        return None

    # --- DDL: schemas ---------------------------------------------------------------------------------
    def x_create_schema(self, s):
        self.check_writable()
        db = self.db
        if db.schema(s.name) is not None:
            raise SqlError(2714, "There is already an object named '%s' in the database." % s.name, 16, 6)
        sid = db.next_schema_id
        db.next_schema_id += 1
        schema = Schema(s.name, sid)
        self.log_undo(lambda: db.schemas.pop(s.name.casefold(), None))
        db.schemas[s.name.casefold()] = schema
        for el in s.elements:
            self.x_create_table(el, default_schema=s.name)
        return None

    def x_drop_schema(self, s):
        self.check_writable()
        db = self.db
        for name in s.names:
            schema = db.schema(name)
            if schema is None:
                if s.if_exists:
                    continue
                raise SqlError(3701, "Cannot drop the schema '%s', because it does not exist or you do not have "
                               "permission." % name, 16, 14)
            if schema.schema_id < 5 or schema.schema_id >= 16384:
                raise SqlError(3708, "Cannot drop the schema '%s' because it is a system schema." % schema.name, 16, 1)
            if schema.objects:
                first = next(iter(o for o in schema.objects.values() if isinstance(o, Table)),
                             next(iter(schema.objects.values())))
                raise SqlError(3729, "Cannot drop schema '%s' because it is being referenced by object '%s'."
                               % (schema.name, first.name), 16, 1)
            self.log_undo(lambda schema=schema: db.schemas.__setitem__(schema.name.casefold(), schema))
            db.schemas.pop(name.casefold())
        return None

    # --- databases ------------------------------------------------------------------------------------
    def x_use(self, s):
        db = self.engine.db(s.name)
        if db is None:
            raise SqlError(911, "Database '%s' does not exist. Make sure that the name is entered correctly."
                           % s.name, 16, 1)
        if db is not self.db:
            if db.access == 'SINGLE_USER' and self.engine.users_of(db, exclude=self):
                raise SqlError(924, "Database '%s' is already open and can only have one user at a time." % db.name,
                               14, 1)
            old = self.db
            self.db = db
            self.out.append(('envdb', db.name, old.name))
            self.info(5701, "Changed database context to '%s'." % db.name, 0, 1, s.line)
        return None

    def x_create_db(self, s):
        if self.trancount:
            raise SqlError(226, "CREATE DATABASE statement not allowed within multi-statement transaction.", 16, 5)
        if self.engine.db(s.name) is not None:
            raise SqlError(1801, "Database '%s' already exists. Choose a different database name." % s.name, 16, 3)
        if s.name == '':
            raise SqlError(1038, "An object or column name is missing or empty. For SELECT INTO statements, verify "
                           "each column has a name. For other statements, look for empty alias names. Aliases defined "
                           "as \"\" or [] are not allowed. Change the alias to a valid name.", 15, 4)
        if len(s.name) > 123:
            raise SqlError(407, "Internal error. The string routine in file "
                           "sql\\ntdbms\\storeng\\dfs\\manager\\filemgr.cpp, line 1234 failed with HRESULT "
                           "0x8007007a.", 16, 1)
        db = Database(s.name, self.engine.new_db_id())
        self.engine.dbs[s.name.casefold()] = db
        self.engine.log('Starting up database \'%s\'.' % s.name)
        return None

    def x_drop_db(self, s):
        if self.trancount:
            raise SqlError(574, "DROP DATABASE statement cannot be used inside a user transaction.", 16, 1)
        for name in s.names:
            db = self.engine.db(name)
            if db is None:
                if s.if_exists:
                    continue
                raise SqlError(3701, "Cannot drop the database '%s', because it does not exist or you do not have "
                               "permission." % name, 14, 2)
            if db.system:
                raise SqlError(3708, "Cannot drop the database '%s' because it is a system database." % db.name, 16, 1)
            if self.engine.users_of(db):
                raise SqlError(3702, 'Cannot drop database "%s" because it is currently in use.' % db.name, 16, 4)
            del self.engine.dbs[name.casefold()]
            for t in db.tables():
                self.engine.forget_table(t)
        return None

    def x_alter_db(self, s):
        if self.trancount:
            raise SqlError(226, "ALTER DATABASE statement not allowed within multi-statement transaction.", 16, 1)
        eng = self.engine
        db = self.db if s.name is None else eng.db(s.name)
        failed = [(5069, "ALTER DATABASE statement failed.", 16)]
        if db is None:
            raise SqlError(5011, "User does not have permission to alter database '%s', the database does not exist, "
                           "or the database is not in a state that allows access checks." % s.name, 14, 7,
                           extra=failed)
        for opt, value in s.opts:
            if opt != 'ACCESS':
                continue
            if db.system and value != 'MULTI_USER':
                raise SqlError(5058, "Option '%s' cannot be set in database '%s'." % (value, db.name), 16, 4,
                               extra=failed)
            others = eng.users_of(db, exclude=self)
            term = s.termination
            if value == 'MULTI_USER' and db.access != 'SINGLE_USER':
                self.set_access(db, value)
                continue
            if others:
                if term is None:
                    if value == 'MULTI_USER':
                        raise SqlError(5064, "Changes to the state or options of database '%s' cannot be made at "
                                       "this time. The database is in single-user mode, and a user is currently "
                                       "connected to it." % db.name, 16, 1, extra=failed)
                    self.before_wait()
                    while eng.users_of(db, exclude=self):
                        self.check_interrupt()
                        eng.cond.wait(0.05)
                elif term[0] == 'NO_WAIT':
                    raise SqlError(5070, "Database state cannot be changed while other users are using the database "
                                   "'%s'" % db.name, 16, 2, extra=failed)
                else:
                    secs = term[1]
                    if secs:
                        self.before_wait()
                        end = time.monotonic() + secs
                        while eng.users_of(db, exclude=self) and time.monotonic() < end:
                            self.check_interrupt()
                            eng.cond.wait(0.05)
                    victims = eng.users_of(db, exclude=self)
                    if victims:
                        if any(v.trancount for v in victims):
                            self.info(5060, "Nonqualified transactions are being rolled back. Estimated rollback "
                                      "completion: 100%.", 10, 1, s.line)
                        for v in victims:
                            self.kill(v)
            self.set_access(db, value)
        return None

    def set_access(self, db, value):
        if db.access != value:
            eng = self.engine
            eng.log("Setting database option %s to ON for database '%s'." % (value, db.name))
            db.access = value

    def x_kill(self, s):
        if self.trancount:
            raise SqlError(6115, "KILL command cannot be used inside user transactions.", 16, 1)
        if s.spid == self.spid:
            raise SqlError(6104, "Cannot use KILL to kill your own process.", 16, 1)
        if s.spid < 51:
            raise SqlError(6107, "Only user processes can be killed.", 14, 1)
        victim = next((x for x in self.engine.sessions if x.spid == s.spid and not x.killed), None)
        if victim is None:
            raise SqlError(6106, "Process ID %d is not an active process ID." % s.spid, 16, 2)
        self.kill(victim)
        return None

    def kill(self, victim):
        victim.rollback_all(silent=True)
        victim.killed = True
        victim.db = None
        self.engine.cond.notify_all()
        try:
            victim.io.kill()
        except Exception:
            pass
