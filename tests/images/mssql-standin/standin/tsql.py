"""Lexer and parser for the T-SQL subset the stand-in understands.

The parser turns one batch into a list of statement nodes. Syntax errors are reported the way SQL Server
reports them (102 "Incorrect syntax near ...", 156 for reserved keywords, 105 for an unclosed quotation
mark, 103 for an over-long identifier, 137 for an undeclared variable); a batch with a syntax error runs
no statement at all.
"""
from decimal import Decimal

RESERVED = set("""ADD ALL ALTER AND ANY AS ASC AUTHORIZATION BACKUP BEGIN BETWEEN BREAK BROWSE BULK BY CASCADE
CASE CHECK CHECKPOINT CLOSE CLUSTERED COALESCE COLLATE COLUMN COMMIT COMPUTE CONSTRAINT CONTAINS CONTAINSTABLE
CONTINUE CONVERT CREATE CROSS CURRENT CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER CURSOR DATABASE
DBCC DEALLOCATE DECLARE DEFAULT DELETE DENY DESC DISK DISTINCT DISTRIBUTED DOUBLE DROP DUMP ELSE END ERRLVL
ESCAPE EXCEPT EXEC EXECUTE EXISTS EXIT EXTERNAL FETCH FILE FILLFACTOR FOR FOREIGN FREETEXT FREETEXTTABLE FROM
FULL FUNCTION GOTO GRANT GROUP HAVING HOLDLOCK IDENTITY IDENTITY_INSERT IDENTITYCOL IF IN INDEX INNER INSERT
INTERSECT INTO IS JOIN KEY KILL LEFT LIKE LINENO LOAD MERGE NATIONAL NOCHECK NONCLUSTERED NOT NULL NULLIF OF
OFF OFFSETS ON OPEN OPENDATASOURCE OPENQUERY OPENROWSET OPENXML OPTION OR ORDER OUTER OVER PERCENT PIVOT PLAN
PRECISION PRIMARY PRINT PROC PROCEDURE PUBLIC RAISERROR READ READTEXT RECONFIGURE REFERENCES REPLICATION
RESTORE RESTRICT RETURN REVERT REVOKE RIGHT ROLLBACK ROWCOUNT ROWGUIDCOL RULE SAVE SCHEMA SECURITYAUDIT SELECT
SESSION_USER SET SETUSER SHUTDOWN SOME STATISTICS SYSTEM_USER TABLE TABLESAMPLE TEXTSIZE THEN TO TOP TRAN
TRANSACTION TRIGGER TRUNCATE TRY_CONVERT TSEQUAL UNION UNIQUE UNPIVOT UPDATE UPDATETEXT USE USER VALUES VARYING
VIEW WAITFOR WHEN WHERE WHILE WITH WITHIN WRITETEXT""".split())

MAX_IDENTIFIER = 128


class SqlError(Exception):
    """An error as SQL Server reports it.

    kind says what the error ends:
      'stmt'    the statement (the batch goes on; XACT_ABORT ON turns it into a batch abort)
      'batch'   the batch (catchable by TRY ... CATCH)
      'name'    the batch, not catchable at the same level (deferred name resolution: 207, 208)
      'compile' the whole batch before anything ran
    """

    def __init__(self, number, message, severity=16, state=1, kind='stmt', line=None, extra=None):
        super().__init__(message)
        self.number = number
        self.message = message
        self.severity = severity
        self.state = state
        self.kind = kind
        self.line = line
        self.extra = extra or []  # further messages sent after this one: list of (number, message, class)


class CompileErrors(Exception):
    def __init__(self, errors):
        super().__init__(errors[0].message)
        self.errors = errors


class Unsupported(SqlError):
    def __init__(self, what, line=None):
        super().__init__(40517, "Keyword or statement option '%s' is not supported in this version of SQL Server."
                         % what, 16, 1, 'compile', line)


class Tok:
    __slots__ = ('k', 'v', 'text', 'line', 'n')

    def __init__(self, k, v, text, line, n=False):
        self.k = k        # id qid var gvar str num bin op eof
        self.v = v
        self.text = text
        self.line = line
        self.n = n        # N'...' string

    def __repr__(self):
        return 'Tok(%s,%r)' % (self.k, self.v)


def _syntax_near(text, line):
    if text.upper() in RESERVED:
        return SqlError(156, "Incorrect syntax near the keyword '%s'." % text, 15, 1, 'compile', line)
    return SqlError(102, "Incorrect syntax near '%s'." % text, 15, 1, 'compile', line)


def _is_ident_start(c):
    return c.isalpha() or c == '_' or c == '#'


def _is_ident_char(c):
    return c.isalnum() or c in '_@#$'


def tokenize(sql, quoted_identifier=True):
    toks = []
    i, n, line = 0, len(sql), 1

    def too_long(value, ln):
        if len(value) > MAX_IDENTIFIER:
            raise CompileErrors([SqlError(103, "The identifier that starts with '%s' is too long. Maximum length is 128."
                                          % value[:MAX_IDENTIFIER], 15, 4, 'compile', ln)])

    def unclosed(rest, ln):
        return CompileErrors([
            SqlError(105, "Unclosed quotation mark after the character string '%s'." % rest, 15, 1, 'compile', ln),
            SqlError(102, "Incorrect syntax near '%s'." % rest, 15, 1, 'compile', ln)])

    while i < n:
        c = sql[i]
        if c == '\n':
            line += 1
            i += 1
            continue
        if c.isspace():
            i += 1
            continue
        if sql.startswith('--', i):
            j = sql.find('\n', i)
            i = n if j < 0 else j
            continue
        if sql.startswith('/*', i):
            depth, j = 1, i + 2
            while j < n and depth:
                if sql.startswith('/*', j):
                    depth += 1
                    j += 2
                elif sql.startswith('*/', j):
                    depth -= 1
                    j += 2
                else:
                    if sql[j] == '\n':
                        line += 1
                    j += 1
            if depth:
                raise CompileErrors([SqlError(113, "Missing end comment mark '*/'.", 15, 1, 'compile', line)])
            i = j
            continue
        start_line = line
        if c in "'" or (c in 'Nn' and i + 1 < n and sql[i + 1] == "'"):
            is_n = c != "'"
            j = i + (2 if is_n else 1)
            buf = []
            while True:
                if j >= n:
                    raise unclosed(''.join(buf), start_line)
                ch = sql[j]
                if ch == "'":
                    if j + 1 < n and sql[j + 1] == "'":
                        buf.append("'")
                        j += 2
                        continue
                    j += 1
                    break
                if ch == '\n':
                    line += 1
                buf.append(ch)
                j += 1
            toks.append(Tok('str', ''.join(buf), sql[i:j], start_line, is_n))
            i = j
            continue
        if c == '[' or (c == '"' and quoted_identifier):
            close = ']' if c == '[' else '"'
            j = i + 1
            buf = []
            while True:
                if j >= n:
                    raise unclosed(''.join(buf), start_line)
                ch = sql[j]
                if ch == close:
                    if j + 1 < n and sql[j + 1] == close:
                        buf.append(close)
                        j += 2
                        continue
                    j += 1
                    break
                if ch == '\n':
                    line += 1
                buf.append(ch)
                j += 1
            value = ''.join(buf)
            too_long(value, start_line)
            toks.append(Tok('qid', value, sql[i:j], start_line))
            i = j
            continue
        if c == '"':  # QUOTED_IDENTIFIER OFF: a string
            j = i + 1
            buf = []
            while True:
                if j >= n:
                    raise unclosed(''.join(buf), start_line)
                ch = sql[j]
                if ch == '"':
                    if j + 1 < n and sql[j + 1] == '"':
                        buf.append('"')
                        j += 2
                        continue
                    j += 1
                    break
                buf.append(ch)
                j += 1
            toks.append(Tok('str', ''.join(buf), sql[i:j], start_line))
            i = j
            continue
        if c == '@':
            j = i + 1
            kind = 'var'
            if j < n and sql[j] == '@':
                kind = 'gvar'
                j += 1
            while j < n and _is_ident_char(sql[j]):
                j += 1
            name = sql[i:j]
            if name in ('@', '@@'):
                raise CompileErrors([_syntax_near(name, start_line)])
            too_long(name, start_line)
            toks.append(Tok(kind, name, name, start_line))
            i = j
            continue
        if _is_ident_start(c):
            j = i + 1
            while j < n and _is_ident_char(sql[j]):
                j += 1
            word = sql[i:j]
            too_long(word, start_line)
            toks.append(Tok('id', word, word, start_line))
            i = j
            continue
        if c.isdigit() or (c == '.' and i + 1 < n and sql[i + 1].isdigit()):
            if c == '0' and i + 1 < n and sql[i + 1] in 'xX':
                j = i + 2
                while j < n and sql[j] in '0123456789abcdefABCDEF':
                    j += 1
                hexs = sql[i + 2:j]
                if len(hexs) % 2:
                    hexs = '0' + hexs
                toks.append(Tok('bin', bytes.fromhex(hexs), sql[i:j], start_line))
                i = j
                continue
            j = i
            while j < n and sql[j].isdigit():
                j += 1
            is_dec = False
            if j < n and sql[j] == '.':
                is_dec = True
                j += 1
                while j < n and sql[j].isdigit():
                    j += 1
            is_float = False
            if j < n and sql[j] in 'eE':
                k = j + 1
                if k < n and sql[k] in '+-':
                    k += 1
                if k < n and sql[k].isdigit():
                    while k < n and sql[k].isdigit():
                        k += 1
                    j = k
                    is_float = True
            text = sql[i:j]
            if is_float:
                toks.append(Tok('num', float(text), text, start_line))
            elif is_dec:
                toks.append(Tok('num', Decimal(text), text, start_line))
            else:
                toks.append(Tok('num', int(text), text, start_line))
            i = j
            continue
        two = sql[i:i + 2]
        if two in ('<>', '!=', '<=', '>=', '!<', '!>', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '::'):
            toks.append(Tok('op', two, two, start_line))
            i += 2
            continue
        if c in '+-*/%=<>(),.;&|^~:':
            toks.append(Tok('op', c, c, start_line))
            i += 1
            continue
        raise CompileErrors([_syntax_near(c, start_line)])
    toks.append(Tok('eof', None, '', line))
    return toks


class Node:
    def __init__(self, kind, line=None, **kw):
        self.kind = kind
        self.line = line
        self.__dict__.update(kw)

    def __repr__(self):
        body = ', '.join('%s=%r' % (k, v) for k, v in self.__dict__.items() if k not in ('kind', 'line'))
        return '%s(%s)' % (self.kind, body)


class TypeSpec:
    def __init__(self, name, args=(), line=None):
        self.name = name.lower()
        self.args = list(args)   # ints, or 'max'
        self.line = line

    def __repr__(self):
        return 'TypeSpec(%s%r)' % (self.name, self.args)


SET_FLAGS = {'NOCOUNT', 'XACT_ABORT', 'ANSI_NULLS', 'QUOTED_IDENTIFIER', 'ANSI_WARNINGS', 'ANSI_PADDING',
             'ARITHABORT', 'ARITHIGNORE', 'CONCAT_NULL_YIELDS_NULL', 'NUMERIC_ROUNDABORT', 'ANSI_NULL_DFLT_ON',
             'ANSI_NULL_DFLT_OFF', 'ANSI_DEFAULTS', 'IMPLICIT_TRANSACTIONS', 'CURSOR_CLOSE_ON_COMMIT', 'FMTONLY',
             'NOEXEC', 'PARSEONLY', 'FORCEPLAN', 'SHOWPLAN_ALL', 'SHOWPLAN_TEXT', 'SHOWPLAN_XML', 'NO_BROWSETABLE',
             'REMOTE_PROC_TRANSACTIONS', 'XACT_ABORT'}
SET_VALUES = {'TEXTSIZE', 'DATEFORMAT', 'DATEFIRST', 'LANGUAGE', 'LOCK_TIMEOUT', 'ROWCOUNT', 'DEADLOCK_PRIORITY',
              'QUERY_GOVERNOR_COST_LIMIT', 'CONTEXT_INFO'}

PREDICATE_KINDS = ('cmp', 'and', 'or', 'not', 'isnull', 'between', 'inlist', 'insub', 'exists', 'like')

# Statements that begin a transaction when IMPLICIT_TRANSACTIONS is ON.
IMPLICIT_TXN_KINDS = {'insert', 'update', 'delete', 'truncate', 'create_table', 'drop_table', 'alter_table',
                      'create_schema', 'drop_schema', 'create_index', 'drop_index', 'select_from'}


class Parser:
    def __init__(self, sql, quoted_identifier=True):
        self.toks = tokenize(sql, quoted_identifier)
        self.i = 0
        self.declared = set()
        self.errors = []

    # --- token helpers -------------------------------------------------------------------------------
    @property
    def t(self):
        return self.toks[self.i]

    def peek(self, k=1):
        j = min(self.i + k, len(self.toks) - 1)
        return self.toks[j]

    def adv(self):
        tok = self.toks[self.i]
        if tok.k != 'eof':
            self.i += 1
        return tok

    def is_kw(self, word, k=0):
        tok = self.peek(k) if k else self.t
        return tok.k == 'id' and tok.v.upper() == word

    def is_any_kw(self, words, k=0):
        tok = self.peek(k) if k else self.t
        return tok.k == 'id' and tok.v.upper() in words

    def accept_kw(self, *words):
        if self.t.k == 'id' and self.t.v.upper() in words:
            return self.adv().v.upper()
        return None

    def expect_kw(self, *words):
        w = self.accept_kw(*words)
        if w is None:
            self.fail()
        return w

    def is_op(self, op, k=0):
        tok = self.peek(k) if k else self.t
        return tok.k == 'op' and tok.v == op

    def accept_op(self, op):
        if self.t.k == 'op' and self.t.v == op:
            self.adv()
            return True
        return False

    def expect_op(self, op):
        if not self.accept_op(op):
            self.fail()

    def fail(self, tok=None):
        tok = tok or self.t
        if tok.k == 'eof':
            prev = self.toks[self.i - 1] if self.i > 0 else tok
            raise CompileErrors([_syntax_near(prev.text or '', prev.line)])
        raise CompileErrors([_syntax_near(tok.text, tok.line)])

    def unsupported(self, what=None):
        raise CompileErrors([Unsupported(what or self.t.text, self.t.line)])

    def ident(self, allow_reserved=False):
        tok = self.t
        if tok.k == 'qid':
            self.adv()
            return tok.v
        if tok.k == 'id' and (allow_reserved or tok.v.upper() not in RESERVED):
            self.adv()
            return tok.v
        self.fail()

    def is_ident(self, k=0):
        tok = self.peek(k) if k else self.t
        return tok.k == 'qid' or (tok.k == 'id' and tok.v.upper() not in RESERVED)

    def multipart(self):
        """A dotted name of up to four parts; empty middle parts (db..t) are None."""
        parts = [self.ident()]
        while self.is_op('.'):
            self.adv()
            while self.is_op('.'):
                self.adv()
                parts.append(None)
            parts.append(self.ident())
        if len(parts) > 4:
            self.fail()
        return parts

    # --- batch ---------------------------------------------------------------------------------------
    def parse_batch(self):
        stmts = []
        first = True
        prev_terminated = True
        while True:
            while self.accept_op(';'):
                prev_terminated = True
            if self.t.k == 'eof':
                break
            st = self.statement(first_in_batch=first, prev_terminated=prev_terminated, first_in_block=first)
            if st.kind == 'create_schema' and not first:
                raise CompileErrors([SqlError(111, "'CREATE SCHEMA' must be the first statement in a query batch.",
                                              15, 1, 'compile', st.line)])
            stmts.append(st)
            first = False
            prev_terminated = self.is_op(';')
        if self.errors:
            raise CompileErrors(self.errors)
        return stmts

    def block_until(self, end_words):
        """Statements up to END [TRY|CATCH]; end_words is the word sequence that closes the block."""
        stmts = []
        prev_terminated = True
        first = True
        while True:
            while self.accept_op(';'):
                prev_terminated = True
            if self.t.k == 'eof':
                self.fail()
            if all(self.is_kw(w, k) for k, w in enumerate(end_words)):
                for _ in end_words:
                    self.adv()
                return stmts
            stmts.append(self.statement(False, prev_terminated, first))
            first = False
            prev_terminated = self.is_op(';')

    def statement(self, first_in_batch=False, prev_terminated=True, first_in_block=False):
        tok = self.t
        line = tok.line
        if tok.k != 'id':
            if tok.k == 'op' and tok.v == '(' and self.is_kw('SELECT', 1):
                return self.select_statement()
            self.fail()
        w = tok.v.upper()
        if w == 'SELECT':
            return self.select_statement()
        if w == 'INSERT':
            return self.insert()
        if w == 'UPDATE':
            return self.update()
        if w == 'DELETE':
            return self.delete()
        if w == 'TRUNCATE':
            self.adv()
            self.expect_kw('TABLE')
            return Node('truncate', line, name=self.multipart())
        if w == 'CREATE':
            return self.create()
        if w == 'ALTER':
            return self.alter()
        if w == 'DROP':
            return self.drop()
        if w == 'USE':
            self.adv()
            return Node('use', line, name=self.ident())
        if w == 'KILL':
            # KILL takes a session id as a constant; a variable or an expression is a syntax error.
            self.adv()
            if self.t.k != 'num' or not isinstance(self.t.v, int):
                if self.t.k == 'str':
                    self.unsupported('KILL with a unit of work')
                self.fail()
            spid = self.adv().v
            if self.is_kw('WITH'):
                self.unsupported('KILL ... WITH STATUSONLY')
            return Node('kill', line, spid=spid)
        if w == 'SET':
            return self.set_statement()
        if w == 'DECLARE':
            return self.declare()
        if w == 'IF':
            self.adv()
            cond = self.condition()
            then = self.statement(False, True, True)
            if self.is_op(';') and self.is_kw('ELSE', 1):
                self.adv()
            other = None
            if self.accept_kw('ELSE'):
                other = self.statement(False, True, True)
            return Node('if', line, cond=cond, then=then, other=other)
        if w == 'WHILE':
            self.adv()
            cond = self.condition()
            body = self.statement(False, True, True)
            return Node('while', line, cond=cond, body=body)
        if w == 'BREAK':
            self.adv()
            return Node('break', line)
        if w == 'CONTINUE':
            self.adv()
            return Node('continue', line)
        if w == 'RETURN':
            self.adv()
            value = None
            if not self.at_statement_end():
                value = self.expr()
            return Node('return', line, value=value)
        if w == 'BEGIN':
            return self.begin()
        if w == 'COMMIT':
            self.adv()
            self.accept_kw('TRAN', 'TRANSACTION', 'WORK')
            self.optional_tran_name()
            return Node('commit', line)
        if w == 'ROLLBACK':
            self.adv()
            kw = self.accept_kw('TRAN', 'TRANSACTION', 'WORK')
            name = self.optional_tran_name() if kw != 'WORK' else None
            return Node('rollback', line, name=name)
        if w == 'SAVE':
            self.adv()
            self.expect_kw('TRAN', 'TRANSACTION')
            name = self.optional_tran_name()
            if name is None:
                self.fail()
            return Node('save', line, name=name)
        if w == 'THROW':
            if not (prev_terminated or first_in_block):
                self.fail()
            self.adv()
            if self.at_statement_end():
                return Node('throw', line, args=None)
            num = self.expr()
            self.expect_op(',')
            msg = self.expr()
            self.expect_op(',')
            state = self.expr()
            return Node('throw', line, args=(num, msg, state))
        if w == 'RAISERROR':
            self.adv()
            self.expect_op('(')
            args = [self.expr()]
            while self.accept_op(','):
                args.append(self.expr())
            self.expect_op(')')
            opts = set()
            if self.accept_kw('WITH'):
                opts.add(self.expect_kw('NOWAIT', 'LOG', 'SETERROR'))
                while self.accept_op(','):
                    opts.add(self.expect_kw('NOWAIT', 'LOG', 'SETERROR'))
            if len(args) < 3:
                self.fail()
            return Node('raiserror', line, args=args, opts=opts)
        if w == 'PRINT':
            self.adv()
            return Node('print', line, value=self.expr())
        if w == 'WAITFOR':
            self.adv()
            if not self.accept_kw('DELAY'):
                self.unsupported('WAITFOR')
            return Node('waitfor', line, value=self.expr())
        if w in ('EXEC', 'EXECUTE'):
            return self.execute()
        if w in ('END', 'ELSE'):
            self.fail()
        if w in ('WITH', 'MERGE', 'GRANT', 'REVOKE', 'DENY', 'DBCC', 'GOTO', 'OPEN', 'CLOSE', 'FETCH',
                 'DEALLOCATE', 'BULK', 'BACKUP', 'RESTORE', 'CHECKPOINT', 'RECONFIGURE', 'SHUTDOWN', 'READTEXT',
                 'WRITETEXT', 'UPDATETEXT', 'SETUSER', 'REVERT', 'DUMP', 'LOAD'):
            self.unsupported(tok.v)
        if first_in_batch and self.is_ident():
            # A procedure name alone as the first statement of a batch runs that procedure.
            name = self.multipart()
            args = self.exec_args()
            return Node('exec_proc', line, name=name, args=args)
        self.fail()

    def at_statement_end(self):
        tok = self.t
        if tok.k == 'eof' or (tok.k == 'op' and tok.v == ';'):
            return True
        return tok.k == 'id' and tok.v.upper() in ('END', 'ELSE') or self.starts_statement()

    def starts_statement(self):
        tok = self.t
        return tok.k == 'id' and tok.v.upper() in (
            'SELECT', 'INSERT', 'UPDATE', 'DELETE', 'CREATE', 'ALTER', 'DROP', 'USE', 'SET', 'DECLARE', 'IF',
            'WHILE', 'BEGIN', 'COMMIT', 'ROLLBACK', 'SAVE', 'PRINT', 'RAISERROR', 'EXEC', 'EXECUTE', 'RETURN',
            'TRUNCATE', 'WAITFOR', 'BREAK', 'CONTINUE', 'KILL')

    def optional_tran_name(self):
        if self.t.k == 'var':
            return ('var', self.adv().v)
        if self.is_ident() and not self.starts_statement() and not self.is_kw('THROW'):
            return self.ident()
        return None

    def begin(self):
        line = self.adv().line
        if self.accept_kw('TRY'):
            body = self.block_until(['END', 'TRY'])
            self.expect_kw('BEGIN')
            self.expect_kw('CATCH')
            handler = self.block_until(['END', 'CATCH'])
            return Node('try', line, body=body, handler=handler)
        if self.accept_kw('TRAN', 'TRANSACTION'):
            name = self.optional_tran_name()
            if self.is_kw('WITH') and self.is_kw('MARK', 1):
                self.adv()
                self.adv()
                if self.t.k == 'str':
                    self.adv()
            return Node('begin_tran', line, name=name)
        if self.is_kw('DISTRIBUTED'):
            self.unsupported('DISTRIBUTED')
        if self.is_kw('CONVERSATION') or self.is_kw('DIALOG'):
            self.unsupported()
        body = self.block_until(['END'])
        return Node('block', line, body=body)

    def execute(self):
        line = self.adv().line
        if self.accept_op('('):
            parts = [self.expr()]
            while self.accept_op('+'):
                parts.append(self.expr())
            self.expect_op(')')
            if self.accept_kw('AS'):
                self.unsupported('EXECUTE AS')
            return Node('exec_sql', line, parts=parts, params=None)
        if self.t.k == 'var' and self.is_op('=', 1):
            self.unsupported('EXECUTE @return_status')
        if self.t.k == 'var':
            self.unsupported('EXECUTE @procedure')
        name = self.multipart()
        args = self.exec_args()
        if name[-1].lower() == 'sp_executesql':
            return Node('exec_sql', line, parts=[args[0][1]] if args else [], params=args[1:])
        return Node('exec_proc', line, name=name, args=args)

    def exec_args(self):
        args = []
        if self.at_statement_end():
            return args
        while True:
            pname = None
            if self.t.k == 'var' and self.is_op('=', 1):
                pname = self.adv().v
                self.adv()
            args.append((pname, self.expr()))
            self.accept_kw('OUTPUT', 'OUT')
            if not self.accept_op(','):
                break
        return args

    # --- SET / DECLARE --------------------------------------------------------------------------------
    def set_statement(self):
        line = self.adv().line
        if self.t.k == 'var':
            name = self.adv().v
            self.use_var(name, line)
            if self.t.k == 'op' and self.t.v in ('=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^='):
                op = self.adv().v
                return Node('set_var', line, name=name, op=op, value=self.expr())
            self.fail()
        if self.accept_kw('TRANSACTION'):
            self.expect_kw('ISOLATION')
            self.expect_kw('LEVEL')
            if self.accept_kw('READ'):
                level = 'READ ' + self.expect_kw('COMMITTED', 'UNCOMMITTED')
            elif self.accept_kw('REPEATABLE'):
                self.expect_kw('READ')
                level = 'REPEATABLE READ'
            else:
                level = self.expect_kw('SERIALIZABLE', 'SNAPSHOT')
            return Node('set_opt', line, opts=[('ISOLATION', level)])
        if self.accept_kw('IDENTITY_INSERT'):
            name = self.multipart()
            on = self.expect_kw('ON', 'OFF') == 'ON'
            return Node('set_identity_insert', line, name=name, on=on)
        if self.accept_kw('STATISTICS'):
            self.expect_kw('IO', 'TIME', 'PROFILE', 'XML')
            while self.accept_op(','):
                self.expect_kw('IO', 'TIME', 'PROFILE', 'XML')
            self.expect_kw('ON', 'OFF')
            return Node('set_opt', line, opts=[])
        if self.t.k != 'id':
            self.fail()
        word = self.t.v.upper()
        if word in SET_VALUES:
            self.adv()
            if word in ('DATEFORMAT', 'LANGUAGE', 'DEADLOCK_PRIORITY'):
                if self.t.k in ('id', 'qid', 'str', 'var'):
                    value = self.adv().v
                elif self.t.k == 'num' or self.is_op('-'):
                    value = self.expr()
                else:
                    self.fail()
            else:
                value = self.expr()
            return Node('set_opt', line, opts=[(word, value)])
        names = []
        while True:
            if self.t.k != 'id' or self.t.v.upper() not in SET_FLAGS:
                self.fail()
            names.append(self.adv().v.upper())
            if not self.accept_op(','):
                break
        on = self.expect_kw('ON', 'OFF') == 'ON'
        return Node('set_opt', line, opts=[(nm, on) for nm in names])

    def use_var(self, name, line):
        if name.lower() not in self.declared:
            self.errors.append(SqlError(137, 'Must declare the scalar variable "%s".' % name, 15, 2, 'compile', line))

    def declare(self):
        line = self.adv().line
        decls = []
        while True:
            if self.t.k != 'var':
                self.fail()
            name = self.adv().v
            self.accept_kw('AS')
            if self.is_kw('TABLE') or self.is_kw('CURSOR'):
                self.unsupported('DECLARE ' + self.t.v)
            ts = self.type_spec()
            init = None
            if self.accept_op('='):
                init = self.expr()
            if name.lower() in self.declared:
                self.errors.append(SqlError(134, "The variable name '%s' has already been declared. Variable names "
                                            "must be unique within a query batch or stored procedure." % name,
                                            15, 1, 'compile', line))
            self.declared.add(name.lower())
            decls.append((name, ts, init))
            if not self.accept_op(','):
                break
        return Node('declare', line, decls=decls)

    def type_spec(self):
        tok = self.t
        parts = self.multipart()
        name = parts[-1]
        args = []
        if self.accept_op('('):
            while True:
                if self.t.k == 'num' and isinstance(self.t.v, int):
                    args.append(self.adv().v)
                elif self.is_kw('MAX'):
                    self.adv()
                    args.append('max')
                else:
                    self.fail()
                if not self.accept_op(','):
                    break
            self.expect_op(')')
        if name.lower() == 'double' and self.accept_kw('PRECISION'):
            name = 'float'
        if name.lower() in ('national',):
            self.unsupported('NATIONAL')
        if name.lower() in ('varying',):
            self.fail()
        return TypeSpec(name, args, tok.line)

    # --- SELECT ---------------------------------------------------------------------------------------
    def select_statement(self):
        line = self.t.line
        q = self.query_expr()
        return Node('select', line, query=q)

    def query_expr(self):
        left = self.query_term()
        while self.is_kw('UNION') or self.is_kw('EXCEPT') or self.is_kw('INTERSECT'):
            op = self.adv().v.upper()
            all_ = bool(self.accept_kw('ALL')) if op == 'UNION' else False
            right = self.query_term()
            left = Node('setop', left.line, op=op, all=all_, left=left, right=right, order=None)
        if self.is_kw('ORDER'):
            order = self.order_by()
            if left.kind == 'setop':
                left.order = order
            else:
                left.order = order
        if self.is_kw('OFFSET'):
            self.unsupported('OFFSET')
        if self.is_kw('FOR'):
            self.unsupported('FOR ' + self.peek().text)
        if self.is_kw('OPTION'):
            self.unsupported('OPTION')
        return left

    def query_term(self):
        if self.accept_op('('):
            q = self.query_expr()
            self.expect_op(')')
            return q
        return self.query_spec()

    def query_spec(self):
        line = self.expect_kw('SELECT') and self.toks[self.i - 1].line
        distinct = False
        if self.accept_kw('DISTINCT'):
            distinct = True
        else:
            self.accept_kw('ALL')
        top = None
        if self.accept_kw('TOP'):
            if self.accept_op('('):
                top = self.expr()
                self.expect_op(')')
            elif self.t.k == 'num' or self.t.k == 'var':
                top = self.primary()
            else:
                self.fail()
            if self.is_kw('PERCENT'):
                self.unsupported('TOP ... PERCENT')
            if self.is_kw('WITH') and self.is_kw('TIES', 1):
                self.unsupported('WITH TIES')
        items = []
        while True:
            items.append(self.select_item())
            if not self.accept_op(','):
                break
        if self.is_kw('INTO'):
            self.unsupported('SELECT ... INTO')
        sources = []
        if self.accept_kw('FROM'):
            while True:
                sources.append(self.table_source())
                if not self.accept_op(','):
                    break
        where = None
        if self.accept_kw('WHERE'):
            where = self.condition()
        group = []
        if self.is_kw('GROUP'):
            self.adv()
            self.expect_kw('BY')
            while True:
                group.append(self.expr())
                if not self.accept_op(','):
                    break
        having = None
        if self.accept_kw('HAVING'):
            having = self.condition()
        return Node('query', line, distinct=distinct, top=top, items=items, sources=sources, where=where,
                    group=group, having=having, order=None)

    def order_by(self):
        self.expect_kw('ORDER')
        self.expect_kw('BY')
        order = []
        while True:
            e = self.expr()
            desc = self.accept_kw('ASC', 'DESC') == 'DESC'
            order.append((e, desc))
            if not self.accept_op(','):
                break
        return order

    def select_item(self):
        tok = self.t
        if self.is_op('*'):
            self.adv()
            return Node('star', tok.line, qual=None)
        if self.is_ident() and self.is_op('.', 1) and self.is_op('*', 2):
            q = self.ident()
            self.adv()
            self.adv()
            return Node('star', tok.line, qual=[q])
        if self.is_ident() and self.is_op('.', 1) and self.is_ident(2) and self.is_op('.', 3) and self.is_op('*', 4):
            q1 = self.ident()
            self.adv()
            q2 = self.ident()
            self.adv()
            self.adv()
            return Node('star', tok.line, qual=[q1, q2])
        if tok.k == 'var' and self.t.k == 'var' and self.peek().k == 'op' and self.peek().v in (
                '=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^='):
            name = self.adv().v
            self.use_var(name, tok.line)
            op = self.adv().v
            return Node('assign', tok.line, var=name, op=op, expr=self.expr())
        if (tok.k == 'qid' or (tok.k == 'id' and tok.v.upper() not in RESERVED) or tok.k == 'str') \
                and self.is_op('=', 1):
            alias = self.adv().v
            self.adv()
            return Node('item', tok.line, expr=self.expr(), alias=alias)
        e = self.expr()
        alias = None
        if self.accept_kw('AS'):
            if self.t.k == 'str':
                alias = self.adv().v
            else:
                alias = self.ident()
        elif self.t.k in ('qid', 'str') or (self.t.k == 'id' and self.t.v.upper() not in RESERVED):
            alias = self.adv().v
        return Node('item', tok.line, expr=e, alias=alias)

    def table_source(self):
        src = self.table_primary()
        while True:
            tok = self.t
            if self.is_kw('CROSS'):
                if self.is_kw('APPLY', 1):
                    self.unsupported('APPLY')
                self.adv()
                self.expect_kw('JOIN')
                right = self.table_primary()
                src = Node('join', tok.line, jt='CROSS', left=src, right=right, on=None)
                continue
            jt = None
            if self.is_kw('JOIN'):
                jt = 'INNER'
            elif self.is_kw('INNER'):
                self.adv()
                jt = 'INNER'
            elif self.is_any_kw(('LEFT', 'RIGHT', 'FULL')):
                jt = self.adv().v.upper()
                self.accept_kw('OUTER')
            elif self.is_kw('OUTER') and self.is_kw('APPLY', 1):
                self.unsupported('APPLY')
            if jt is None:
                return src
            if self.is_any_kw(('LOOP', 'HASH', 'MERGE', 'REMOTE')):
                self.adv()
            self.expect_kw('JOIN')
            right = self.table_source_nested()
            self.expect_kw('ON')
            on = self.condition()
            src = Node('join', tok.line, jt=jt, left=src, right=right, on=on)

    def table_source_nested(self):
        return self.table_primary()

    def table_primary(self):
        tok = self.t
        if self.accept_op('('):
            if self.is_kw('SELECT') or self.is_op('('):
                q = self.query_expr()
                self.expect_op(')')
                self.accept_kw('AS')
                alias = self.ident()
                if self.is_op('('):
                    self.unsupported('derived table column list')
                return Node('derived', tok.line, query=q, alias=alias)
            if self.is_kw('VALUES'):
                self.unsupported('VALUES table constructor')
            src = self.table_source()
            self.expect_op(')')
            return src
        if tok.k == 'var':
            self.unsupported('table variable')
        name = self.multipart()
        if self.is_op('('):
            self.unsupported('table-valued function')
        alias = None
        if self.accept_kw('AS'):
            alias = self.ident()
        elif self.is_ident() and not self.is_kw('THROW'):
            alias = self.ident()
        hints = self.table_hints()
        return Node('table', tok.line, name=name, alias=alias, hints=hints)

    def table_hints(self):
        hints = set()
        if self.is_kw('WITH') and self.is_op('(', 1):
            self.adv()
            self.adv()
            while True:
                if self.t.k != 'id':
                    self.fail()
                h = self.adv().v.upper()
                if h == 'INDEX':
                    self.expect_op('(') if self.is_op('(') else self.expect_op('=')
                    while not self.is_op(')') and self.t.k != 'eof':
                        self.adv()
                    self.accept_op(')')
                hints.add(h)
                if not self.accept_op(','):
                    break
            self.expect_op(')')
        return hints

    # --- DML ------------------------------------------------------------------------------------------
    def insert(self):
        line = self.adv().line
        if self.is_kw('TOP'):
            self.unsupported('INSERT TOP')
        self.accept_kw('INTO')
        name = self.multipart()
        self.table_hints()
        cols = None
        if self.is_op('(') and not self.is_kw('SELECT', 1):
            self.adv()
            cols = [self.ident()]
            while self.accept_op(','):
                cols.append(self.ident())
            self.expect_op(')')
        if self.is_kw('OUTPUT'):
            self.unsupported('OUTPUT')
        if self.accept_kw('DEFAULT'):
            self.expect_kw('VALUES')
            return Node('insert', line, name=name, cols=cols, rows=None, query=None, default=True)
        if self.accept_kw('VALUES'):
            rows = []
            while True:
                self.expect_op('(')
                row = []
                while True:
                    if self.is_kw('DEFAULT'):
                        self.adv()
                        row.append(Node('default', line))
                    else:
                        row.append(self.expr())
                    if not self.accept_op(','):
                        break
                self.expect_op(')')
                rows.append(row)
                if not self.accept_op(','):
                    break
            return Node('insert', line, name=name, cols=cols, rows=rows, query=None, default=False)
        if self.is_kw('SELECT') or self.is_op('('):
            q = self.query_expr()
            return Node('insert', line, name=name, cols=cols, rows=None, query=q, default=False)
        if self.is_kw('EXEC') or self.is_kw('EXECUTE'):
            self.unsupported('INSERT ... EXECUTE')
        self.fail()

    def update(self):
        line = self.adv().line
        top = None
        if self.accept_kw('TOP'):
            self.expect_op('(')
            top = self.expr()
            self.expect_op(')')
        name = self.multipart()
        self.table_hints()
        self.expect_kw('SET')
        sets = []
        while True:
            if self.t.k == 'var':
                self.unsupported('UPDATE ... SET @variable')
            col = self.multipart()
            if not (self.t.k == 'op' and self.t.v in ('=', '+=', '-=', '*=', '/=', '%=')):
                self.fail()
            op = self.adv().v
            if self.is_kw('DEFAULT'):
                self.adv()
                value = Node('default', line)
            else:
                value = self.expr()
            sets.append((col, op, value))
            if not self.accept_op(','):
                break
        if self.is_kw('OUTPUT'):
            self.unsupported('OUTPUT')
        if self.is_kw('FROM'):
            self.unsupported('UPDATE ... FROM')
        where = None
        if self.accept_kw('WHERE'):
            if self.is_kw('CURRENT'):
                self.unsupported('WHERE CURRENT OF')
            where = self.condition()
        return Node('update', line, name=name, sets=sets, where=where, top=top)

    def delete(self):
        line = self.adv().line
        top = None
        if self.accept_kw('TOP'):
            self.expect_op('(')
            top = self.expr()
            self.expect_op(')')
        self.accept_kw('FROM')
        name = self.multipart()
        self.table_hints()
        if self.is_kw('OUTPUT'):
            self.unsupported('OUTPUT')
        if self.is_kw('FROM'):
            self.unsupported('DELETE ... FROM')
        where = None
        if self.accept_kw('WHERE'):
            if self.is_kw('CURRENT'):
                self.unsupported('WHERE CURRENT OF')
            where = self.condition()
        return Node('delete', line, name=name, where=where, top=top)

    # --- DDL ------------------------------------------------------------------------------------------
    def create(self):
        line = self.adv().line
        if self.accept_kw('TABLE'):
            return self.create_table(line)
        if self.accept_kw('DATABASE'):
            name = self.ident()
            if self.is_kw('ON') or self.is_kw('CONTAINMENT') or self.is_kw('AS'):
                self.unsupported('CREATE DATABASE ' + self.t.text)
            collation = None
            if self.accept_kw('COLLATE'):
                collation = self.ident()
            if self.is_kw('WITH'):
                self.unsupported('CREATE DATABASE ... WITH')
            return Node('create_db', line, name=name, collation=collation)
        if self.accept_kw('SCHEMA'):
            name = self.ident()
            if self.accept_kw('AUTHORIZATION'):
                self.ident()
            elements = []
            while self.is_kw('CREATE') and self.is_kw('TABLE', 1):
                self.adv()
                self.adv()
                elements.append(self.create_table(self.t.line))
            if self.is_kw('GRANT') or self.is_kw('CREATE'):
                self.unsupported('CREATE SCHEMA element')
            return Node('create_schema', line, name=name, elements=elements)
        unique = bool(self.accept_kw('UNIQUE'))
        self.accept_kw('CLUSTERED', 'NONCLUSTERED')
        if self.accept_kw('INDEX'):
            iname = self.ident()
            self.expect_kw('ON')
            tname = self.multipart()
            self.expect_op('(')
            cols = []
            while True:
                cols.append(self.ident())
                self.accept_kw('ASC', 'DESC')
                if not self.accept_op(','):
                    break
            self.expect_op(')')
            if self.is_kw('INCLUDE'):
                self.adv()
                self.expect_op('(')
                while not self.accept_op(')'):
                    self.adv()
            if self.is_kw('WHERE') or self.is_kw('WITH'):
                self.unsupported('CREATE INDEX ... ' + self.t.text)
            return Node('create_index', line, name=iname, table=tname, cols=cols, unique=unique)
        if unique:
            self.fail()
        if self.is_kw('OR') and self.is_kw('ALTER', 1):
            self.unsupported('CREATE OR ALTER')
        self.unsupported('CREATE ' + self.t.text)

    def create_table(self, line):
        name = self.multipart()
        self.expect_op('(')
        columns, constraints = [], []
        while True:
            if self.is_any_kw(('CONSTRAINT', 'PRIMARY', 'UNIQUE', 'FOREIGN', 'CHECK', 'INDEX')):
                constraints.append(self.table_constraint())
            else:
                columns.append(self.column_def())
            if not self.accept_op(','):
                break
        self.expect_op(')')
        if self.accept_kw('ON'):
            self.ident(allow_reserved=True) if self.t.k != 'str' else self.adv()
        if self.is_kw('WITH') or self.is_kw('TEXTIMAGE_ON'):
            self.unsupported('CREATE TABLE ... ' + self.t.text)
        return Node('create_table', line, name=name, columns=columns, constraints=constraints)

    def column_def(self):
        tok = self.t
        name = self.ident()
        if self.is_kw('AS'):
            self.unsupported('computed column')
        ts = self.type_spec()
        col = Node('coldef', tok.line, name=name, type=ts, nullable=None, identity=None, default=None,
                   default_name=None, constraints=[], collation=None)
        while True:
            cname = None
            if self.accept_kw('CONSTRAINT'):
                cname = self.ident()
            if self.accept_kw('COLLATE'):
                col.collation = self.ident()
            elif self.is_kw('NOT') and self.is_kw('NULL', 1):
                self.adv()
                self.adv()
                col.nullable = False
            elif self.accept_kw('NULL'):
                col.nullable = True
            elif self.accept_kw('IDENTITY'):
                seed, incr = 1, 1
                if self.accept_op('('):
                    seed = self.signed_int()
                    self.expect_op(',')
                    incr = self.signed_int()
                    self.expect_op(')')
                col.identity = (seed, incr)
            elif self.accept_kw('DEFAULT'):
                col.default = self.default_expr()
                col.default_name = cname
            elif self.is_kw('PRIMARY'):
                self.adv()
                self.expect_kw('KEY')
                self.accept_kw('CLUSTERED', 'NONCLUSTERED')
                col.constraints.append(Node('pk', tok.line, name=cname, cols=[name]))
            elif self.accept_kw('UNIQUE'):
                self.accept_kw('CLUSTERED', 'NONCLUSTERED')
                col.constraints.append(Node('unique', tok.line, name=cname, cols=[name]))
            elif self.is_kw('FOREIGN') or self.is_kw('REFERENCES'):
                if self.accept_kw('FOREIGN'):
                    self.expect_kw('KEY')
                self.expect_kw('REFERENCES')
                col.constraints.append(self.references(cname, [name], tok.line))
            elif self.accept_kw('CHECK'):
                self.expect_op('(')
                cond = self.condition()
                self.expect_op(')')
                col.constraints.append(Node('check', tok.line, name=cname, cond=cond))
            elif self.is_kw('ROWGUIDCOL') or self.is_kw('SPARSE') or self.is_kw('FILESTREAM'):
                self.adv()
            else:
                if cname is not None:
                    self.fail()
                break
        return col

    def signed_int(self):
        neg = self.accept_op('-')
        if self.t.k != 'num' or not isinstance(self.t.v, int):
            self.fail()
        v = self.adv().v
        return -v if neg else v

    def default_expr(self):
        if self.accept_op('('):
            e = self.default_expr_inner()
            self.expect_op(')')
            return e
        return self.primary_for_default()

    def default_expr_inner(self):
        return self.expr()

    def primary_for_default(self):
        tok = self.t
        if tok.k in ('str', 'num', 'bin') or self.is_kw('NULL') or self.is_op('-') or self.is_op('+'):
            return self.unary()
        if tok.k == 'id':
            return self.primary()
        self.fail()

    def references(self, cname, cols, line):
        ref = self.multipart()
        ref_cols = None
        if self.accept_op('('):
            ref_cols = [self.ident()]
            while self.accept_op(','):
                ref_cols.append(self.ident())
            self.expect_op(')')
        on_delete, on_update = 'NO_ACTION', 'NO_ACTION'
        while self.is_kw('ON'):
            self.adv()
            which = self.expect_kw('DELETE', 'UPDATE')
            if self.accept_kw('CASCADE'):
                action = 'CASCADE'
            elif self.accept_kw('NO'):
                self.expect_kw('ACTION')
                action = 'NO_ACTION'
            elif self.accept_kw('SET'):
                action = 'SET_' + self.expect_kw('NULL', 'DEFAULT')
            else:
                self.fail()
            if which == 'DELETE':
                on_delete = action
            else:
                on_update = action
        if self.is_kw('NOT') and self.is_kw('FOR', 1):
            self.adv()
            self.adv()
            self.expect_kw('REPLICATION')
        return Node('fk', line, name=cname, cols=cols, ref=ref, ref_cols=ref_cols, on_delete=on_delete,
                    on_update=on_update)

    def column_list(self):
        self.expect_op('(')
        cols = [self.ident()]
        self.accept_kw('ASC', 'DESC')
        while self.accept_op(','):
            cols.append(self.ident())
            self.accept_kw('ASC', 'DESC')
        self.expect_op(')')
        return cols

    def table_constraint(self):
        tok = self.t
        cname = None
        if self.accept_kw('CONSTRAINT'):
            cname = self.ident()
        if self.accept_kw('PRIMARY'):
            self.expect_kw('KEY')
            self.accept_kw('CLUSTERED', 'NONCLUSTERED')
            return Node('pk', tok.line, name=cname, cols=self.column_list())
        if self.accept_kw('UNIQUE'):
            self.accept_kw('CLUSTERED', 'NONCLUSTERED')
            return Node('unique', tok.line, name=cname, cols=self.column_list())
        if self.accept_kw('FOREIGN'):
            self.expect_kw('KEY')
            cols = self.column_list()
            self.expect_kw('REFERENCES')
            return self.references(cname, cols, tok.line)
        if self.accept_kw('CHECK'):
            if self.is_kw('NOT'):
                self.adv()
                self.expect_kw('FOR')
                self.expect_kw('REPLICATION')
            self.expect_op('(')
            cond = self.condition()
            self.expect_op(')')
            return Node('check', tok.line, name=cname, cond=cond)
        if self.accept_kw('DEFAULT'):
            e = self.default_expr()
            self.expect_kw('FOR')
            col = self.ident()
            return Node('default_for', tok.line, name=cname, expr=e, col=col)
        if self.is_kw('INDEX'):
            self.unsupported('inline INDEX')
        self.fail()

    def alter(self):
        line = self.adv().line
        if self.accept_kw('TABLE'):
            name = self.multipart()
            with_check = None
            if self.is_kw('WITH'):
                self.adv()
                with_check = self.expect_kw('CHECK', 'NOCHECK') == 'CHECK'
            if self.accept_kw('ADD'):
                items = []
                while True:
                    if self.is_any_kw(('CONSTRAINT', 'PRIMARY', 'UNIQUE', 'FOREIGN', 'CHECK', 'DEFAULT')):
                        items.append(self.table_constraint())
                    else:
                        items.append(self.column_def())
                    if not self.accept_op(','):
                        break
                return Node('alter_table', line, name=name, action='add', items=items, with_check=with_check)
            if self.is_kw('CHECK') or self.is_kw('NOCHECK'):
                enable = self.adv().v.upper() == 'CHECK'
                self.expect_kw('CONSTRAINT')
                if self.accept_kw('ALL'):
                    names = None
                else:
                    names = [self.ident()]
                    while self.accept_op(','):
                        names.append(self.ident())
                return Node('alter_table', line, name=name, action='check', enable=enable, names=names,
                            with_check=with_check)
            if self.accept_kw('DROP'):
                if with_check is not None:
                    self.fail()
                items = []
                while True:
                    what = 'CONSTRAINT'
                    if self.accept_kw('COLUMN'):
                        what = 'COLUMN'
                    else:
                        self.accept_kw('CONSTRAINT')
                    if_exists = False
                    if self.is_kw('IF') and self.is_kw('EXISTS', 1):
                        self.adv()
                        self.adv()
                        if_exists = True
                    items.append((what, self.ident(), if_exists))
                    if not self.accept_op(','):
                        break
                return Node('alter_table', line, name=name, action='drop', items=items, with_check=None)
            if self.is_kw('ALTER'):
                self.unsupported('ALTER TABLE ... ALTER COLUMN')
            self.fail()
        if self.accept_kw('DATABASE'):
            if self.accept_kw('CURRENT'):
                name = None
            else:
                name = self.ident()
            if self.is_kw('MODIFY') or self.is_kw('ADD') or self.is_kw('REMOVE') or self.is_kw('COLLATE'):
                self.unsupported('ALTER DATABASE ... ' + self.t.text)
            self.expect_kw('SET')
            opts = []
            while True:
                if self.t.k != 'id':
                    self.fail()
                opt = self.adv().v.upper()
                if opt in ('SINGLE_USER', 'MULTI_USER', 'RESTRICTED_USER'):
                    opts.append(('ACCESS', opt))
                elif opt in ('ONLINE', 'OFFLINE', 'EMERGENCY', 'READ_ONLY', 'READ_WRITE'):
                    if opt in ('OFFLINE', 'EMERGENCY', 'READ_ONLY'):
                        self.unsupported('SET ' + opt)
                    opts.append((opt, None))
                elif opt == 'RECOVERY':
                    opts.append((opt, self.expect_kw('FULL', 'SIMPLE', 'BULK_LOGGED')))
                elif opt == 'COMPATIBILITY_LEVEL':
                    self.expect_op('=')
                    if self.t.k != 'num':
                        self.fail()
                    opts.append((opt, self.adv().v))
                elif opt in ('READ_COMMITTED_SNAPSHOT', 'ALLOW_SNAPSHOT_ISOLATION', 'AUTO_CLOSE', 'AUTO_SHRINK',
                             'AUTO_CREATE_STATISTICS', 'AUTO_UPDATE_STATISTICS', 'ANSI_NULLS', 'ANSI_PADDING',
                             'ANSI_WARNINGS', 'ARITHABORT', 'QUOTED_IDENTIFIER', 'TRUSTWORTHY',
                             'CONCAT_NULL_YIELDS_NULL', 'RECURSIVE_TRIGGERS', 'DB_CHAINING'):
                    if opt in ('READ_COMMITTED_SNAPSHOT', 'ALLOW_SNAPSHOT_ISOLATION'):
                        on = self.expect_kw('ON', 'OFF') == 'ON'
                        if on:
                            self.unsupported(opt + ' ON')
                    else:
                        self.expect_kw('ON', 'OFF')
                    opts.append((opt, None))
                elif opt == 'PAGE_VERIFY':
                    self.expect_kw('CHECKSUM', 'NONE', 'TORN_PAGE_DETECTION')
                    opts.append((opt, None))
                else:
                    self.unsupported('SET ' + opt)
                if not self.accept_op(','):
                    break
            termination = None
            if self.accept_kw('WITH'):
                if self.accept_kw('ROLLBACK'):
                    if self.accept_kw('IMMEDIATE'):
                        termination = ('ROLLBACK', 0)
                    else:
                        self.expect_kw('AFTER')
                        if self.t.k != 'num':
                            self.fail()
                        secs = self.adv().v
                        self.accept_kw('SECONDS')
                        termination = ('ROLLBACK', secs)
                else:
                    self.expect_kw('NO_WAIT')
                    termination = ('NO_WAIT', 0)
            return Node('alter_db', line, name=name, opts=opts, termination=termination)
        self.unsupported('ALTER ' + self.t.text)

    def drop(self):
        line = self.adv().line
        kind = self.accept_kw('TABLE', 'DATABASE', 'SCHEMA', 'INDEX')
        if kind is None:
            self.unsupported('DROP ' + self.t.text)
        if_exists = False
        if self.is_kw('IF') and self.is_kw('EXISTS', 1):
            self.adv()
            self.adv()
            if_exists = True
        names = []
        while True:
            if kind == 'INDEX':
                n1 = self.multipart()
                if self.accept_kw('ON'):
                    names.append((self.multipart(), n1[-1]))
                else:
                    if len(n1) < 2:
                        self.fail()
                    names.append((n1[:-1], n1[-1]))
            elif kind == 'TABLE':
                names.append(self.multipart())
            else:
                names.append(self.ident())
            if not self.accept_op(','):
                break
        return Node('drop_' + {'TABLE': 'table', 'DATABASE': 'db', 'SCHEMA': 'schema', 'INDEX': 'index'}[kind],
                    line, names=names, if_exists=if_exists)

    # --- expressions ----------------------------------------------------------------------------------
    def condition(self):
        e = self.expr()
        inner = e
        while inner.kind == 'paren':
            inner = inner.e
        if inner.kind not in PREDICATE_KINDS:
            near = self.t.text or (self.toks[self.i - 1].text if self.i else '')
            raise CompileErrors([SqlError(4145, "An expression of non-boolean type specified in a context where a "
                                          "condition is expected, near '%s'." % near, 15, 1, 'compile', e.line)])
        return e

    def expr(self):
        return self.or_expr()

    def or_expr(self):
        left = self.and_expr()
        while self.is_kw('OR'):
            line = self.adv().line
            left = Node('or', line, l=left, r=self.and_expr())
        return left

    def and_expr(self):
        left = self.not_expr()
        while self.is_kw('AND'):
            line = self.adv().line
            left = Node('and', line, l=left, r=self.not_expr())
        return left

    def not_expr(self):
        if self.is_kw('NOT'):
            line = self.adv().line
            return Node('not', line, e=self.not_expr())
        return self.predicate()

    def predicate(self):
        tok = self.t
        if self.is_kw('EXISTS'):
            self.adv()
            self.expect_op('(')
            q = self.query_expr()
            self.expect_op(')')
            return Node('exists', tok.line, query=q)
        left = self.additive()
        t = self.t
        if t.k == 'op' and t.v in ('=', '<>', '!=', '<', '>', '<=', '>=', '!<', '!>'):
            op = self.adv().v
            op = {'!=': '<>', '!<': '>=', '!>': '<='}.get(op, op)
            if self.is_any_kw(('ALL', 'ANY', 'SOME')) and self.is_op('(', 1):
                self.unsupported(self.t.v)
            return Node('cmp', t.line, op=op, l=left, r=self.additive())
        if self.is_kw('IS'):
            self.adv()
            neg = bool(self.accept_kw('NOT'))
            self.expect_kw('NULL')
            return Node('isnull', t.line, e=left, neg=neg)
        neg = False
        if self.is_kw('NOT') and self.is_any_kw(('BETWEEN', 'IN', 'LIKE'), 1):
            self.adv()
            neg = True
        if self.accept_kw('BETWEEN'):
            lo = self.additive()
            self.expect_kw('AND')
            hi = self.additive()
            return Node('between', t.line, e=left, lo=lo, hi=hi, neg=neg)
        if self.accept_kw('IN'):
            self.expect_op('(')
            if self.is_kw('SELECT'):
                q = self.query_expr()
                self.expect_op(')')
                return Node('insub', t.line, e=left, query=q, neg=neg)
            items = [self.expr()]
            while self.accept_op(','):
                items.append(self.expr())
            self.expect_op(')')
            return Node('inlist', t.line, e=left, items=items, neg=neg)
        if self.accept_kw('LIKE'):
            pat = self.additive()
            esc = None
            if self.accept_kw('ESCAPE'):
                esc = self.additive()
            return Node('like', t.line, e=left, pat=pat, esc=esc, neg=neg)
        if neg:
            self.fail()
        return left

    def additive(self):
        left = self.multiplicative()
        while self.t.k == 'op' and self.t.v in ('+', '-', '&', '|', '^'):
            t = self.adv()
            left = Node('bin', t.line, op=t.v, l=left, r=self.multiplicative())
        return left

    def multiplicative(self):
        left = self.unary()
        while self.t.k == 'op' and self.t.v in ('*', '/', '%'):
            t = self.adv()
            left = Node('bin', t.line, op=t.v, l=left, r=self.unary())
        return left

    def unary(self):
        t = self.t
        if t.k == 'op' and t.v in ('-', '+', '~'):
            self.adv()
            operand = self.unary()
            if t.v == '-' and operand.kind == 'lit' and operand.num and not operand.negated:
                operand.value = -operand.value
                operand.negated = True
                return operand
            return Node({'-': 'neg', '+': 'pos', '~': 'bitnot'}[t.v], t.line, e=operand)
        e = self.primary()
        while self.is_kw('COLLATE'):
            self.adv()
            self.ident()
        return e

    def primary(self):
        t = self.t
        if t.k == 'num':
            self.adv()
            return Node('lit', t.line, value=t.v, num=True, text=t.text, negated=False, n=False)
        if t.k == 'str':
            self.adv()
            return Node('lit', t.line, value=t.v, num=False, text=t.text, negated=False, n=t.n)
        if t.k == 'bin':
            self.adv()
            return Node('lit', t.line, value=t.v, num=False, text=t.text, negated=False, n=False, binary=True)
        if t.k == 'var':
            self.adv()
            self.use_var(t.v, t.line)
            return Node('var', t.line, name=t.v)
        if t.k == 'gvar':
            self.adv()
            return Node('gvar', t.line, name=t.v.upper())
        if t.k == 'op' and t.v == '(':
            self.adv()
            if self.is_kw('SELECT'):
                q = self.query_expr()
                self.expect_op(')')
                return Node('subq', t.line, query=q)
            e = self.expr()
            self.expect_op(')')
            return Node('paren', t.line, e=e)
        if t.k == 'id':
            w = t.v.upper()
            if w == 'NULL':
                self.adv()
                return Node('null', t.line)
            if w == 'CASE':
                return self.case()
            if w in ('CAST', 'TRY_CAST') and self.is_op('(', 1):
                self.adv()
                self.adv()
                e = self.expr()
                self.expect_kw('AS')
                ts = self.type_spec()
                self.expect_op(')')
                return Node('cast', t.line, e=e, type=ts, try_=w == 'TRY_CAST', style=None)
            if w in ('CONVERT', 'TRY_CONVERT') and self.is_op('(', 1):
                self.adv()
                self.adv()
                ts = self.type_spec()
                self.expect_op(',')
                e = self.expr()
                style = None
                if self.accept_op(','):
                    style = self.expr()
                self.expect_op(')')
                return Node('cast', t.line, e=e, type=ts, try_=w == 'TRY_CONVERT', style=style)
            if w in ('CURRENT_TIMESTAMP', 'CURRENT_USER', 'SESSION_USER', 'SYSTEM_USER', 'USER') \
                    and not self.is_op('(', 1):
                self.adv()
                return Node('func', t.line, name=w, args=[], star=False, distinct=False)
            if w in ('COALESCE', 'NULLIF', 'LEFT', 'RIGHT', 'IDENTITY') and self.is_op('(', 1):
                self.adv()
                return self.call(w, t.line)
            if w in RESERVED:
                self.fail()
            if self.is_op('(', 1):
                self.adv()
                return self.call(w, t.line)
            if self.is_op('.', 1) and self.peek(2).k == 'id' and self.is_op('(', 3):
                self.unsupported('user-defined function')
        if t.k in ('id', 'qid'):
            parts = self.multipart()
            if self.is_op('(') and len(parts) > 1:
                self.unsupported('user-defined function')
            return Node('col', t.line, parts=parts)
        self.fail()

    def call(self, name, line):
        self.expect_op('(')
        args = []
        star = False
        distinct = False
        if self.is_op('*'):
            self.adv()
            star = True
        elif not self.is_op(')'):
            if self.accept_kw('DISTINCT'):
                distinct = True
            else:
                self.accept_kw('ALL')
            args.append(self.expr())
            while self.accept_op(','):
                args.append(self.expr())
        self.expect_op(')')
        if self.is_kw('OVER'):
            self.unsupported('OVER')
        if self.is_kw('WITHIN'):
            self.unsupported('WITHIN GROUP')
        return Node('func', line, name=name, args=args, star=star, distinct=distinct)

    def case(self):
        line = self.adv().line
        operand = None
        if not self.is_kw('WHEN'):
            operand = self.expr()
        whens = []
        while self.accept_kw('WHEN'):
            cond = self.expr() if operand is not None else self.condition()
            self.expect_kw('THEN')
            whens.append((cond, self.expr()))
        if not whens:
            self.fail()
        other = None
        if self.accept_kw('ELSE'):
            other = self.expr()
        self.expect_kw('END')
        return Node('case', line, operand=operand, whens=whens, other=other)


def parse_batch(sql, quoted_identifier=True):
    return Parser(sql, quoted_identifier).parse_batch()


def parse_multipart_name(text):
    """Parses an object name given as text (OBJECT_ID(N'[dbo].[t]')); None when it is no valid name."""
    try:
        p = Parser(text)
        parts = p.multipart()
        if p.t.k != 'eof':
            return None
        return parts
    except (CompileErrors, SqlError):
        return None
