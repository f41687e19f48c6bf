"""Binding of expressions and queries against their sources, and their evaluation.

An expression is bound once per statement run into a Bound value: a function of an Env (the current row of
every source, the enclosing query's Env and, for grouped queries, the aggregate values) and its SQL type.
"""
import datetime
import functools
import re
from decimal import Decimal, ROUND_HALF_UP

from . import sqltypes as st
from .sqltypes import SqlType, INT, BOOL, convert, key
from .tsql import SqlError, Unsupported

PREDICATES = ('cmp', 'and', 'or', 'not', 'isnull', 'between', 'inlist', 'insub', 'exists', 'like')
AGGREGATES = ('COUNT', 'COUNT_BIG', 'SUM', 'AVG', 'MIN', 'MAX')


class Env:
    __slots__ = ('row', 'parent', 'aggs')

    def __init__(self, row, parent=None, aggs=None):
        self.row = row
        self.parent = parent
        self.aggs = aggs


EMPTY_ENV = Env(())


class Bound:
    __slots__ = ('fn', 't', 'name')

    def __init__(self, fn, t, name=''):
        self.fn = fn
        self.t = t
        self.name = name


class Source:
    """One item of a FROM clause: its qualifier forms, columns and rows."""

    def __init__(self, quals, cols, rows_fn, table=None, display=None):
        self.quals = quals        # list of tuples of casefolded names that may qualify its columns
        self.cols = cols          # list of (name, SqlType)
        self.rows_fn = rows_fn    # () -> list of rows
        self.table = table
        self.display = display

    def matches(self, qual):
        q = tuple(p.casefold() for p in qual if p is not None)
        return any(q == form[len(form) - len(q):] and len(q) <= len(form) for form in self.quals)

    def col_index(self, name):
        k = name.casefold()
        for i, (n, _) in enumerate(self.cols):
            if n.casefold() == k:
                return i
        return None


class Group:
    def __init__(self, nodes):
        self.reprs = {repr(n) for n in nodes}
        self.cols = set()
        self.aggs = []             # (name, arg Bound or None, distinct)
        self.check = True


class Scope:
    def __init__(self, sources, parent=None):
        self.sources = sources
        self.parent = parent
        self.group = None


def cond_error(near='', line=None):
    return SqlError(4145, "An expression of non-boolean type specified in a context where a condition is expected, "
                    "near '%s'." % near, 15, 1, 'batch', line)


def _env_at(env, depth):
    for _ in range(depth):
        env = env.parent
    return env


class Binder:
    """Binds expressions for one statement of a session (ctx gives variables, functions, catalog)."""

    def __init__(self, ctx):
        self.ctx = ctx

    # --- conditions ----------------------------------------------------------------------------------
    def cond(self, node, scope):
        b = self.bind(node, scope)
        if b.t.name != 'bool':
            raise cond_error('', node.line)
        return b

    def value(self, node, scope):
        b = self.bind(node, scope)
        if b.t.name == 'bool':
            raise SqlError(102, "Incorrect syntax near '%s'." % getattr(node, 'op', '='), 15, 1, 'batch', node.line)
        return b

    # --- dispatch ------------------------------------------------------------------------------------
    def bind(self, node, scope):
        g = scope.group if scope is not None else None
        if g is not None and g.check and node.kind not in ('lit', 'null') and repr(node) in g.reprs:
            g.check = False
            try:
                return getattr(self, 'b_' + node.kind)(node, scope)
            finally:
                g.check = True
        return getattr(self, 'b_' + node.kind)(node, scope)

    def b_paren(self, node, scope):
        return self.bind(node.e, scope)

    def b_null(self, node, scope):
        # An untyped NULL: it takes the type of what it meets, and is an int where it meets nothing.
        return Bound(lambda env: None, SqlType('null', nullable=True))

    def b_lit(self, node, scope):
        v = node.value
        if getattr(node, 'binary', False):
            return Bound(lambda env: v, SqlType('varbinary', max(1, len(v)), nullable=False))
        t = st.literal_type(v, node.n)
        if t.name == 'decimal' and isinstance(v, int):
            v = Decimal(v)
        return Bound(lambda env: v, t)

    def b_default(self, node, scope):
        raise SqlError(102, "Incorrect syntax near the keyword 'DEFAULT'.", 15, 1, 'batch', node.line)

    def b_var(self, node, scope):
        name = node.name.casefold()
        ctx = self.ctx
        entry = ctx.vars.get(name)
        t = entry[0] if entry else SqlType('int')

        def fn(env):
            e = ctx.vars.get(name)
            return e[1] if e else None
        return Bound(fn, t.with_null(True), '')

    def b_gvar(self, node, scope):
        return self.ctx.global_var(node.name, node.line)

    def b_col(self, node, scope):
        parts = node.parts
        name = parts[-1]
        qual = parts[:-1]
        depth = 0
        sc = scope
        while sc is not None:
            hits = []
            qual_hit = False
            for si, src in enumerate(sc.sources):
                if qual and not src.matches(qual):
                    continue
                qual_hit = True
                ci = src.col_index(name)
                if ci is not None:
                    hits.append((si, ci))
            if len(hits) > 1:
                raise SqlError(209, "Ambiguous column name '%s'." % name, 16, 1, 'name', node.line)
            if hits:
                si, ci = hits[0]
                g = sc.group
                if depth == 0 and g is not None and g.check and (si, ci) not in g.cols:
                    src = sc.sources[si]
                    raise SqlError(8120, "Column '%s.%s' is invalid in the select list because it is not contained "
                                   "in either an aggregate function or the GROUP BY clause."
                                   % (src.display or '', src.cols[ci][0]), 16, 1, 'name', node.line)
                t = sc.sources[si].cols[ci][1]
                if depth == 0:
                    def fn(env, si=si, ci=ci):
                        r = env.row[si]
                        return None if r is None else r[ci]
                else:
                    def fn(env, si=si, ci=ci, d=depth):
                        r = _env_at(env, d).row[si]
                        return None if r is None else r[ci]
                return Bound(fn, t, sc.sources[si].cols[ci][0])
            if qual and qual_hit:
                raise SqlError(207, "Invalid column name '%s'." % name, 16, 1, 'name', node.line)
            sc = sc.parent
            depth += 1
        if qual:
            raise SqlError(4104, 'The multi-part identifier "%s" could not be bound.'
                           % '.'.join(p or '' for p in parts), 16, 1, 'name', node.line)
        raise SqlError(207, "Invalid column name '%s'." % name, 16, 1, 'name', node.line)

    # --- arithmetic ----------------------------------------------------------------------------------
    def b_neg(self, node, scope):
        b = self.value(node.e, scope)
        t = b.t
        if t.name == 'null':
            return b
        if not (t.is_numeric() or t.is_string()):
            raise SqlError(8117, "Operand data type %s is invalid for minus operator." % t.name, 16, 1, 'batch')
        if t.is_string():
            t = SqlType('float')
            f0 = b.fn

            def fn(env):
                v = f0(env)
                return None if v is None else -convert(v, b.t, t)
            return Bound(fn, t)
        f = b.fn
        rt = SqlType('int') if t.name in ('bit', 'tinyint') else t

        def fn(env):
            v = f(env)
            if v is None:
                return None
            r = -v
            if rt.is_int():
                st.check_int(r, rt)
            return r
        return Bound(fn, rt.with_null(t.nullable))

    def b_pos(self, node, scope):
        return self.value(node.e, scope)

    def b_bitnot(self, node, scope):
        b = self.value(node.e, scope)
        f = b.fn
        return Bound(lambda env: None if f(env) is None else ~f(env), b.t)

    def b_bin(self, node, scope):
        l = self.value(node.l, scope)
        r = self.value(node.r, scope)
        return arith(node.op, l, r, node.line)

    # --- predicates ----------------------------------------------------------------------------------
    def b_cmp(self, node, scope):
        l = self.value(node.l, scope)
        r = self.value(node.r, scope)
        return comparison(node.op, l, r, self.ctx)

    def b_and(self, node, scope):
        l = self.cond(node.l, scope).fn
        r = self.cond(node.r, scope).fn

        def fn(env):
            a = l(env)
            if a is False:
                return False
            b = r(env)
            if b is False:
                return False
            if a is None or b is None:
                return None
            return True
        return Bound(fn, BOOL)

    def b_or(self, node, scope):
        l = self.cond(node.l, scope).fn
        r = self.cond(node.r, scope).fn

        def fn(env):
            a = l(env)
            if a is True:
                return True
            b = r(env)
            if b is True:
                return True
            if a is None or b is None:
                return None
            return False
        return Bound(fn, BOOL)

    def b_not(self, node, scope):
        e = self.cond(node.e, scope).fn

        def fn(env):
            v = e(env)
            return None if v is None else not v
        return Bound(fn, BOOL)

    def b_isnull(self, node, scope):
        e = self.value(node.e, scope).fn
        neg = node.neg
        return Bound(lambda env: (e(env) is None) != neg, BOOL)

    def b_between(self, node, scope):
        e = self.value(node.e, scope)
        lo = comparison('>=', e, self.value(node.lo, scope), self.ctx).fn
        hi = comparison('<=', e, self.value(node.hi, scope), self.ctx).fn
        neg = node.neg

        def fn(env):
            a, b = lo(env), hi(env)
            if a is False or b is False:
                res = False
            elif a is None or b is None:
                res = None
            else:
                res = True
            if res is None:
                return None
            return res != neg
        return Bound(fn, BOOL)

    def b_inlist(self, node, scope):
        e = self.value(node.e, scope)
        tests = [comparison('=', e, self.value(it, scope), self.ctx).fn for it in node.items]
        neg = node.neg

        def fn(env):
            unknown = False
            for t in tests:
                v = t(env)
                if v is True:
                    return not neg
                if v is None:
                    unknown = True
            if unknown:
                return None
            return neg
        return Bound(fn, BOOL)

    def b_insub(self, node, scope):
        e = self.value(node.e, scope)
        q = bind_query(self, node.query, scope)
        if len(q.cols) != 1:
            raise SqlError(116, "Only one expression can be specified in the select list when the subquery is not "
                           "introduced with EXISTS.", 16, 1, 'batch', node.line)
        ct = st.comparison_type(e.t, q.cols[0][1])
        qt = q.cols[0][1]
        neg = node.neg
        ef = e.fn

        def fn(env):
            v = ef(env)
            rows = q.run(env)
            if v is None:
                return None if rows else neg
            cv = convert(v, e.t, ct)
            unknown = False
            for r in rows:
                if r[0] is None:
                    unknown = True
                    continue
                if st.compare(cv, convert(r[0], qt, ct)) == 0:
                    return not neg
            if unknown:
                return None
            return neg
        return Bound(fn, BOOL)

    def b_exists(self, node, scope):
        q = bind_query(self, node.query, scope)
        return Bound(lambda env: len(q.run(env, limit=1)) > 0, BOOL)

    def b_like(self, node, scope):
        e = self.value(node.e, scope)
        p = self.value(node.pat, scope)
        esc = self.value(node.esc, scope) if node.esc is not None else None
        neg = node.neg
        cache = {}
        to_s = SqlType('nvarchar', -1)

        def fn(env):
            v = e.fn(env)
            pat = p.fn(env)
            if v is None or pat is None:
                return None
            escape = esc.fn(env) if esc is not None else None
            rx = cache.get((pat, escape))
            if rx is None:
                rx = like_regex(convert(pat, p.t, to_s), escape)
                cache[(pat, escape)] = rx
            res = rx.fullmatch(convert(v, e.t, to_s)) is not None
            return res != neg
        return Bound(fn, BOOL)

    # --- other expressions ---------------------------------------------------------------------------
    def b_case(self, node, scope):
        branches = []
        operand = self.value(node.operand, scope) if node.operand is not None else None
        for cond, res in node.whens:
            if operand is not None:
                c = comparison('=', operand, self.value(cond, scope), self.ctx)
            else:
                c = self.cond(cond, scope)
            branches.append((c.fn, self.value(res, scope)))
        other = self.value(node.other, scope) if node.other is not None else None
        results = [b for _, b in branches] + ([other] if other else [])
        rt = result_type([b.t for b in results])

        def fn(env):
            for c, b in branches:
                if c(env) is True:
                    return convert(b.fn(env), b.t, rt)
            if other is not None:
                return convert(other.fn(env), other.t, rt)
            return None
        return Bound(fn, rt.with_null(True))

    def b_cast(self, node, scope):
        b = self.value(node.e, scope)
        to = st.resolve_type(node.type)
        if node.type.name in ('varchar', 'nvarchar', 'char', 'nchar') and not node.type.args:
            to = SqlType(to.name, 30)
        if not st.implicit_ok(b.t, to) and not (b.t.is_numeric() and to.name == 'datetime'):
            if not (b.t.name in st.DATE_TYPES and to.is_string()):
                raise st.explicit_not_allowed(b.t, to)
        f = b.fn
        src = b.t
        if node.try_:
            def fn(env):
                try:
                    return convert(f(env), src, to)
                except SqlError:
                    return None
            return Bound(fn, to.with_null(True))
        return Bound(lambda env: convert(f(env), src, to), to.with_null(src.nullable))

    def b_subq(self, node, scope):
        q = bind_query(self, node.query, scope)
        if len(q.cols) != 1:
            raise SqlError(116, "Only one expression can be specified in the select list when the subquery is not "
                           "introduced with EXISTS.", 16, 1, 'batch', node.line)

        def fn(env):
            rows = q.run(env, limit=2)
            if len(rows) > 1:
                raise SqlError(512, "Subquery returned more than 1 value. This is not permitted when the subquery "
                               "follows =, !=, <, <= , >, >= or when the subquery is used as an expression.", 16, 1)
            return rows[0][0] if rows else None
        return Bound(fn, q.cols[0][1].with_null(True), q.cols[0][0])

    def b_func(self, node, scope):
        name = node.name.upper()
        if name in AGGREGATES:
            return self.aggregate(node, scope)
        return self.ctx.function(self, name, node, scope)

    def aggregate(self, node, scope):
        name = node.name.upper()
        g = scope.group if scope is not None else None
        if g is None or not g.check:
            if g is not None:
                raise SqlError(130, "Cannot perform an aggregate function on an expression containing an aggregate "
                               "or a subquery.", 16, 1, 'batch', node.line)
            raise SqlError(147, "An aggregate may not appear in the WHERE clause unless it is in a subquery contained "
                           "in a HAVING clause or a select list, and the column being aggregated is an outer "
                           "reference.", 15, 1, 'batch', node.line)
        arg = None
        if node.star:
            if name not in ('COUNT', 'COUNT_BIG'):
                raise SqlError(102, "Incorrect syntax near '*'.", 15, 1, 'batch', node.line)
        else:
            if len(node.args) != 1:
                raise SqlError(174, "The %s function requires 1 argument(s)." % name.lower(), 15, 1, 'batch',
                               node.line)
            g.check = False
            saved = scope.group
            scope.group = None
            try:
                arg = self.value(node.args[0], scope)
            finally:
                scope.group = saved
                g.check = True
        if name in ('COUNT', 'COUNT_BIG'):
            rt = SqlType('int' if name == 'COUNT' else 'bigint', nullable=False)
        elif name == 'SUM':
            at = arg.t
            if at.name in ('tinyint', 'smallint', 'int', 'bit'):
                if at.name == 'bit':
                    raise SqlError(8117, "Operand data type bit is invalid for sum operator.", 16, 1, 'batch')
                rt = SqlType('int')
            elif at.name == 'bigint':
                rt = SqlType('bigint')
            elif at.name == 'decimal':
                rt = SqlType('decimal', precision=38, scale=at.scale)
            elif at.name in ('float', 'real'):
                rt = SqlType('float')
            else:
                raise SqlError(8117, "Operand data type %s is invalid for sum operator." % at.name, 16, 1, 'batch')
        elif name == 'AVG':
            at = arg.t
            if at.name in ('tinyint', 'smallint', 'int'):
                rt = SqlType('int')
            elif at.name == 'bigint':
                rt = SqlType('bigint')
            elif at.name == 'decimal':
                rt = SqlType('decimal', precision=38, scale=max(6, at.scale))
            elif at.name in ('float', 'real'):
                rt = SqlType('float')
            else:
                raise SqlError(8117, "Operand data type %s is invalid for avg operator." % at.name, 16, 1, 'batch')
        else:
            rt = arg.t.with_null(True)
        idx = len(g.aggs)
        g.aggs.append((name, arg, node.distinct, rt))
        return Bound(lambda env: env.aggs[idx], rt.with_null(True))


def result_type(types):
    types = [t for t in types if t is not None and t.name != 'null']
    if not types:
        return SqlType('int')
    strings = [t for t in types if t.is_string()]
    if len(strings) == len(types):
        name = 'nvarchar' if any(t.name in st.UNICODE_TYPES for t in strings) else 'varchar'
        n = -1 if any(t.length == -1 for t in strings) else max(t.length or 1 for t in strings)
        return SqlType(name, n)
    best = types[0]
    for t in types[1:]:
        best = st.higher(best, t)
    if best.name == 'decimal':
        decs = [st.as_decimal_type(t) for t in types if t.is_numeric() and t.name not in ('float', 'real')]
        s = max(d.scale for d in decs)
        ip = max(d.precision - d.scale for d in decs)
        p, s = min(38, ip + s), s
        return SqlType('decimal', precision=p, scale=s)
    return SqlType(best.name, best.length, best.precision, best.scale)


def like_regex(pattern, escape):
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if escape is not None and c == escape and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        if c == '%':
            out.append('.*')
        elif c == '_':
            out.append('.')
        elif c == '[':
            j = pattern.find(']', i + 1)
            if j < 0:
                out.append(re.escape(c))
            else:
                body = pattern[i + 1:j]
                if body.startswith('^'):
                    body = '^' + re.escape(body[1:]).replace('\\-', '-')
                else:
                    body = re.escape(body).replace('\\-', '-')
                out.append('[' + body + ']')
                i = j
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile(''.join(out) + r' *', re.IGNORECASE | re.DOTALL)


def comparison(op, l, r, ctx=None):
    ct = st.comparison_type(l.t, r.t)
    lf, rf, lt, rt = l.fn, r.fn, l.t, r.t
    test = {'=': lambda c: c == 0, '<>': lambda c: c != 0, '<': lambda c: c < 0, '>': lambda c: c > 0,
            '<=': lambda c: c <= 0, '>=': lambda c: c >= 0}[op]

    def fn(env):
        a = lf(env)
        if a is None:
            return None
        b = rf(env)
        if b is None:
            return None
        return test(st.compare(convert(a, lt, ct), convert(b, rt, ct)))
    return Bound(fn, BOOL)


def arith(op, l, r, line=None):
    lt, rt = l.t, r.t
    lf, rf = l.fn, r.fn
    if lt.name == 'null' or rt.name == 'null':
        other = rt if lt.name == 'null' else lt
        return Bound(lambda env: None, (other if other.name != 'null' else SqlType('int')).with_null(True))
    if op == '+' and lt.is_string() and rt.is_string():
        name = 'nvarchar' if (lt.name in st.UNICODE_TYPES or rt.name in st.UNICODE_TYPES) else 'varchar'
        limit = 4000 if name == 'nvarchar' else 8000
        if lt.length == -1 or rt.length == -1:
            n = -1
        else:
            n = (lt.length or 1) + (rt.length or 1)
            if n > limit:
                n = limit
        t = SqlType(name, n)

        def cat(env):
            a = lf(env)
            b = rf(env)
            if a is None or b is None:
                return None
            return a.rstrip(' ') + b if lt.name in ('char', 'nchar') and False else a + b
        return Bound(cat, t)
    if lt.name in st.DATE_TYPES or rt.name in st.DATE_TYPES:
        if op in ('+', '-') and lt.name in ('datetime',) and (rt.is_numeric() or rt.is_string()):
            def dadd(env):
                a, b = lf(env), rf(env)
                if a is None or b is None:
                    return None
                days = float(convert(b, rt, SqlType('float')))
                return st.round_datetime(a + datetime.timedelta(days=days if op == '+' else -days))
            return Bound(dadd, lt)
        raise SqlError(8117, "Operand data type %s is invalid for %s operator." % (
            lt.name if lt.name in st.DATE_TYPES else rt.name, {'+': 'add', '-': 'subtract', '*': 'multiply',
                                                               '/': 'divide', '%': 'modulo'}.get(op, op)),
            16, 1, 'batch', line)
    for t in (lt, rt):
        if t.name in ('uniqueidentifier', 'varbinary'):
            raise SqlError(8117, "Operand data type %s is invalid for %s operator." % (
                t.name, {'+': 'add', '-': 'subtract', '*': 'multiply', '/': 'divide', '%': 'modulo',
                         '&': 'boolean AND', '|': 'boolean OR', '^': 'boolean XOR'}.get(op, op)), 16, 1, 'batch',
                line)
    # A string operand is converted to the other side's numeric type.
    if lt.is_string() and rt.is_string():
        lt2 = rt2 = SqlType('int')
    else:
        lt2 = rt if lt.is_string() else lt
        rt2 = lt if rt.is_string() else rt
    if op in ('&', '|', '^'):
        if not (lt2.is_int() or lt2.name == 'bit') or not (rt2.is_int() or rt2.name == 'bit'):
            raise SqlError(402, "The data types %s and %s are incompatible in the %s operator."
                           % (lt.name, rt.name, {'&': 'boolean AND', '|': 'boolean OR', '^': 'boolean XOR'}[op]),
                           16, 1, 'batch', line)
        t = st.int_result(lt2, rt2) if not (lt2.name == 'bit' and rt2.name == 'bit') else SqlType('bit')
        pyop = {'&': lambda a, b: a & b, '|': lambda a, b: a | b, '^': lambda a, b: a ^ b}[op]

        def bit(env):
            a, b = lf(env), rf(env)
            if a is None or b is None:
                return None
            return pyop(convert(a, lt, lt2), convert(b, rt, rt2))
        return Bound(bit, t)
    if lt2.name in ('float', 'real') or rt2.name in ('float', 'real'):
        t = SqlType('float')
    elif lt2.name == 'decimal' or rt2.name == 'decimal':
        t = st.decimal_result(op, lt2, rt2)
    else:
        t = st.int_result(lt2, rt2)
    divz = SqlError(8134, "Divide by zero error encountered.", 16, 1)

    def fn(env):
        a = lf(env)
        if a is None:
            return None
        b = rf(env)
        if b is None:
            return None
        if lt.is_string():
            a = convert(a, lt, t if t.name != 'decimal' else SqlType('decimal', precision=38, scale=10))
        if rt.is_string():
            b = convert(b, rt, t if t.name != 'decimal' else SqlType('decimal', precision=38, scale=10))
        if t.name == 'float':
            a, b = float(a), float(b)
            if op == '+':
                return a + b
            if op == '-':
                return a - b
            if op == '*':
                return a * b
            if b == 0:
                raise divz
            return a / b if op == '/' else a % b
        if t.name == 'decimal':
            a, b = Decimal(a), Decimal(b)
            if op == '+':
                v = a + b
            elif op == '-':
                v = a - b
            elif op == '*':
                v = a * b
            else:
                if b == 0:
                    raise divz
                if op == '/':
                    v = a / b
                else:
                    v = a - b * Decimal(st.trunc_div(int(a * 10 ** 12), int(b * 10 ** 12)))
            q = v.quantize(Decimal(1).scaleb(-t.scale), rounding=ROUND_HALF_UP)
            if q != 0 and q.adjusted() + 1 > t.precision - t.scale:
                raise SqlError(8115, "Arithmetic overflow error converting expression to data type numeric.", 16, 2)
            return q
        a, b = int(a), int(b)
        if op == '+':
            v = a + b
        elif op == '-':
            v = a - b
        elif op == '*':
            v = a * b
        else:
            if b == 0:
                raise divz
            v = st.trunc_div(a, b) if op == '/' else st.trunc_mod(a, b)
        lo, hi = st.INT_RANGES[t.name]
        if v < lo or v > hi:
            raise SqlError(8115, "Arithmetic overflow error converting expression to data type %s." % t.name, 16, 2)
        return v
    return Bound(fn, t)


# --- queries ---------------------------------------------------------------------------------------------

class BoundQuery:
    def __init__(self):
        self.cols = []

    def run(self, outer_env, limit=None):
        raise NotImplementedError


def _cmp_values(a, b):
    if a is None and b is None:
        return 0
    if a is None:
        return -1
    if b is None:
        return 1
    return st.compare(a, b)


def _row_key(vals):
    return tuple(key(v) for v in vals)


class BoundSelect(BoundQuery):
    pass


class BoundSetOp(BoundQuery):
    def __init__(self, op, all_, left, right, order, cols):
        super().__init__()
        self.op, self.all, self.left, self.right, self.order = op, all_, left, right, order
        self.cols = cols

    def run(self, outer_env, limit=None):
        lrows = [[convert(v, t0, t) for v, (_, t0), (_, t) in zip(r, self.left.cols, self.cols)]
                 for r in self.left.run(outer_env)]
        rrows = [[convert(v, t0, t) for v, (_, t0), (_, t) in zip(r, self.right.cols, self.cols)]
                 for r in self.right.run(outer_env)]
        if self.op == 'UNION':
            rows = lrows + rrows
            if not self.all:
                rows = _distinct(rows)
        elif self.op == 'EXCEPT':
            rk = {_row_key(r) for r in rrows}
            rows = [r for r in _distinct(lrows) if _row_key(r) not in rk]
        else:
            rk = {_row_key(r) for r in rrows}
            rows = [r for r in _distinct(lrows) if _row_key(r) in rk]
        if self.order:
            rows = _sort(rows, [[r[i] for i, _ in self.order] for r in rows], [d for _, d in self.order])
        return rows[:limit] if limit is not None else rows


def _distinct(rows):
    seen = set()
    out = []
    for r in rows:
        k = _row_key(r)
        if k not in seen:
            seen.add(k)
            out.append(r)
    return out


def _sort(rows, keys, descs):
    idx = list(range(len(rows)))

    def cmp(i, j):
        for a, b, d in zip(keys[i], keys[j], descs):
            c = _cmp_values(a, b)
            if c:
                return -c if d else c
        return 0
    idx.sort(key=functools.cmp_to_key(cmp))
    return [rows[i] for i in idx]


def bind_query(binder, q, parent_scope):
    if q.kind == 'setop':
        left = bind_query(binder, q.left, parent_scope)
        right = bind_query(binder, q.right, parent_scope)
        if len(left.cols) != len(right.cols):
            raise SqlError(205, "All queries combined using a UNION, INTERSECT or EXCEPT operator must have an equal "
                           "number of expressions in their target lists.", 16, 1, 'batch', q.line)
        cols = [(ln, result_type([lt, rt])) for (ln, lt), (_, rt) in zip(left.cols, right.cols)]
        order = []
        for e, desc in (q.order or []):
            order.append((_order_index(e, cols, q.line), desc))
        return BoundSetOp(q.op, q.all, left, right, order, cols)
    return bind_select(binder, q, parent_scope)


def _order_index(e, cols, line):
    if e.kind == 'lit' and isinstance(e.value, int):
        if not 1 <= e.value <= len(cols):
            raise SqlError(108, "The ORDER BY position number %d is out of range of the number of items in the "
                           "select list." % e.value, 16, 1, 'batch', line)
        return e.value - 1
    if e.kind == 'col' and len(e.parts) == 1:
        for i, (n, _) in enumerate(cols):
            if n.casefold() == e.parts[0].casefold():
                return i
    raise SqlError(104, "ORDER BY items must appear in the select list if the statement contains a UNION, INTERSECT "
                   "or EXCEPT operator.", 16, 1, 'batch', line)


def _has_aggregate(node):
    if node is None:
        return False
    if isinstance(node, list):
        return any(_has_aggregate(n) for n in node)
    if isinstance(node, tuple):
        return any(_has_aggregate(n) for n in node)
    if not hasattr(node, 'kind'):
        return False
    if node.kind == 'func' and node.name.upper() in AGGREGATES:
        return True
    if node.kind in ('subq', 'exists', 'insub', 'query', 'setop'):
        return node.kind == 'insub' and _has_aggregate(node.e)
    for k, v in node.__dict__.items():
        if k in ('kind', 'line'):
            continue
        if hasattr(v, 'kind') or isinstance(v, (list, tuple)):
            if _has_aggregate(v):
                return True
    return False


def bind_select(binder, q, parent_scope):
    ctx = binder.ctx
    sources = []
    plan = []
    for src in q.sources:
        plan.append(_bind_from(binder, src, sources, parent_scope))
    scope = Scope(sources, parent_scope)
    # ON conditions are bound now that every source is known.
    for p in plan:
        _bind_on(binder, p, scope)
    where = binder.cond(q.where, scope) if q.where is not None else None
    grouped = bool(q.group) or _has_aggregate([it.expr for it in q.items if it.kind in ('item', 'assign')]) \
        or _has_aggregate(q.having) or _has_aggregate([e for e, _ in (q.order or [])])
    group_bs = []
    g = None
    if grouped:
        for e in q.group:
            if _has_aggregate(e):
                raise SqlError(144, "Cannot use an aggregate or a subquery in an expression used for the group by "
                               "list of a GROUP BY clause.", 16, 1, 'batch', q.line)
            group_bs.append(binder.value(e, scope))
        g = Group(q.group)
        for e in q.group:
            if e.kind == 'col':
                # Remember the (source, column) that this GROUP BY column names.
                res = _resolve_position(e, sources)
                if res is not None:
                    g.cols.add(res)
        scope.group = g
    items = []
    assigns = []
    for it in q.items:
        if it.kind == 'star':
            if grouped:
                raise SqlError(8120, "Column '%s' is invalid in the select list because it is not contained in "
                               "either an aggregate function or the GROUP BY clause." % '*', 16, 1, 'name', it.line)
            matched = False
            for si, s in enumerate(sources):
                if it.qual and not s.matches(it.qual):
                    continue
                matched = True
                for ci, (n, t) in enumerate(s.cols):
                    items.append(Bound(lambda env, si=si, ci=ci: None if env.row[si] is None else env.row[si][ci],
                                       t, n))
            if not sources:
                raise SqlError(263, "Must specify table to select from.", 16, 1, 'batch', it.line)
            if it.qual and not matched:
                raise SqlError(4104, 'The multi-part identifier "%s" could not be bound.' % '.'.join(it.qual),
                               16, 1, 'name', it.line)
        elif it.kind == 'assign':
            b = binder.value(it.expr, scope)
            assigns.append((it.var, it.op, b))
        else:
            b = binder.value(it.expr, scope)
            name = it.alias if it.alias is not None else b.name
            items.append(Bound(b.fn, b.t, name or ''))
    if assigns and items:
        raise SqlError(141, "A SELECT statement that assigns a value to a variable must not be combined with "
                       "data-retrieval operations.", 15, 1, 'batch', q.line)
    having = binder.cond(q.having, scope) if q.having is not None else None
    order = []
    cols = [(b.name, b.t) for b in items]
    for e, desc in (q.order or []):
        if e.kind == 'lit' and isinstance(e.value, int) and not e.negated:
            order.append((('pos', _order_index(e, cols, q.line)), desc))
            continue
        if e.kind == 'col' and len(e.parts) == 1:
            hit = [i for i, (n, _) in enumerate(cols) if n and n.casefold() == e.parts[0].casefold()]
            if hit:
                order.append((('pos', hit[0]), desc))
                continue
        if e.kind == 'lit':
            raise SqlError(1008, "The SELECT item identified by the ORDER BY number %s contains a variable as part "
                           "of the expression identifying a column position. Variables are only allowed when "
                           "ordering by an expression referencing a column name." % e.text, 16, 1, 'batch', q.line)
        if q.distinct:
            raise SqlError(145, "ORDER BY items must appear in the select list if SELECT DISTINCT is specified.",
                           15, 1, 'batch', q.line)
        order.append((('expr', binder.value(e, scope)), desc))
    top = None
    if q.top is not None:
        top = binder.value(q.top, Scope([], parent_scope))
    bq = BoundSelect()
    bq.cols = cols
    bq.assigns = assigns

    def run(outer_env, limit=None):
        if plan:
            tuples = None
            for p in plan:
                part = _produce(p, outer_env, len(sources))
                if tuples is None:
                    tuples = part
                else:
                    tuples = [a + b for a in tuples for b in part]
        else:
            tuples = [()]
        envs = [Env(t, outer_env) for t in tuples]
        if where is not None:
            wf = where.fn
            envs = [e for e in envs if wf(e) is True]
        if grouped:
            groups = {}
            order_keys = []
            if group_bs:
                for e in envs:
                    k = tuple(key(b.fn(e)) for b in group_bs)
                    if k not in groups:
                        groups[k] = []
                        order_keys.append(k)
                    groups[k].append(e)
            else:
                groups[()] = envs
                order_keys.append(())
            out = []
            for k in order_keys:
                members = groups[k]
                first = members[0].row if members else tuple(None for _ in sources)
                aggs = [_aggregate(a, members) for a in g.aggs]
                ge = Env(first, outer_env, aggs)
                if having is not None and having.fn(ge) is not True:
                    continue
                out.append(ge)
            envs = out
        if assigns:
            for e in envs:
                for var, op, b in assigns:
                    ctx.assign_var(var, op, b, e)
            ctx.last_rowcount = len(envs)
            return []
        rows = [[b.fn(e) for b in items] for e in envs]
        if q.distinct:
            keep, seen = [], set()
            for i, r in enumerate(rows):
                k = _row_key(r)
                if k not in seen:
                    seen.add(k)
                    keep.append(i)
            rows = [rows[i] for i in keep]
            envs = [envs[i] for i in keep]
        if order:
            keys = []
            for r, e in zip(rows, envs):
                keys.append([r[how[1]] if how[0] == 'pos' else how[1].fn(e) for how, _ in order])
            rows = _sort(rows, keys, [d for _, d in order])
        n = None
        if top is not None:
            tv = top.fn(EMPTY_ENV)
            if tv is None or not isinstance(tv, (int, Decimal)) or tv < 0:
                raise SqlError(1060, "The number of rows provided for a TOP or FETCH clauses row count parameter must "
                               "be an integer.", 16, 1)
            n = int(tv)
        if limit is not None:
            n = limit if n is None else min(n, limit)
        if n is not None:
            rows = rows[:n]
        return rows
    bq.run = run
    return bq


def _resolve_position(e, sources):
    name = e.parts[-1].casefold()
    qual = e.parts[:-1]
    for si, s in enumerate(sources):
        if qual and not s.matches(qual):
            continue
        ci = s.col_index(name)
        if ci is not None:
            return (si, ci)
    return None


def _aggregate(agg, members):
    name, arg, distinct, rt = agg
    if arg is None:
        return len(members)
    vals = [arg.fn(e) for e in members]
    vals = [v for v in vals if v is not None]
    if distinct:
        seen, out = set(), []
        for v in vals:
            k = key(v)
            if k not in seen:
                seen.add(k)
                out.append(v)
        vals = out
    if name in ('COUNT', 'COUNT_BIG'):
        n = len(vals)
        if name == 'COUNT':
            st.check_int(n, INT)
        return n
    if not vals:
        return None
    if name == 'MIN' or name == 'MAX':
        best = vals[0]
        for v in vals[1:]:
            c = st.compare(v, best)
            if (c < 0 and name == 'MIN') or (c > 0 and name == 'MAX'):
                best = v
        return best
    if name == 'SUM':
        if rt.name == 'float':
            return float(sum(float(v) for v in vals))
        total = sum(vals)
        if rt.is_int():
            lo, hi = st.INT_RANGES[rt.name]
            if total < lo or total > hi:
                raise SqlError(8115, "Arithmetic overflow error converting expression to data type %s." % rt.name,
                               16, 1)
        return total
    # AVG
    if rt.name == 'float':
        return sum(float(v) for v in vals) / len(vals)
    if rt.is_int():
        return st.trunc_div(sum(vals), len(vals))
    total = sum(Decimal(v) for v in vals)
    return (total / len(vals)).quantize(Decimal(1).scaleb(-rt.scale), rounding=ROUND_HALF_UP)


class _Plan:
    def __init__(self, kind, **kw):
        self.kind = kind
        self.__dict__.update(kw)


def _bind_from(binder, node, sources, parent_scope):
    ctx = binder.ctx
    if node.kind == 'table':
        lo = len(sources)
        sources.append(ctx.table_source(node))
        return _Plan('table', lo=lo, hi=lo + 1, src=sources[lo])
    if node.kind == 'derived':
        q = bind_query(binder, node.query, None)
        for n, _ in q.cols:
            if not n:
                raise SqlError(8155, "No column name was specified for column %d of '%s'."
                               % (q.cols.index((n, _)) + 1, node.alias), 16, 2, 'batch', node.line)
        lo = len(sources)

        def rows_fn(q=q):
            return q.run(EMPTY_ENV)
        sources.append(Source([(node.alias.casefold(),)], list(q.cols), rows_fn, display=node.alias))
        return _Plan('table', lo=lo, hi=lo + 1, src=sources[lo])
    if node.kind == 'join':
        left = _bind_from(binder, node.left, sources, parent_scope)
        right = _bind_from(binder, node.right, sources, parent_scope)
        return _Plan('join', jt=node.jt, left=left, right=right, on_node=node.on, on=None, lo=left.lo, hi=right.hi)
    raise Unsupported(node.kind)


def _bind_on(binder, p, scope):
    if p.kind == 'join':
        _bind_on(binder, p.left, scope)
        _bind_on(binder, p.right, scope)
        if p.on_node is not None:
            p.on = binder.cond(p.on_node, scope)


def _produce(p, outer_env, n):
    if p.kind == 'table':
        return [(r,) for r in p.src.rows_fn()]
    L = _produce(p.left, outer_env, n)
    R = _produce(p.right, outer_env, n)
    lo, mid, hi = p.lo, p.right.lo, p.hi
    on = p.on.fn if p.on is not None else None
    pad_l = (None,) * lo
    pad_r = (None,) * (n - hi)
    nulls_l = (None,) * (mid - lo)
    nulls_r = (None,) * (hi - mid)

    def ok(t):
        return on is None or on(Env(pad_l + t + pad_r, outer_env)) is True
    out = []
    if p.jt in ('INNER', 'CROSS'):
        for a in L:
            for b in R:
                t = a + b
                if ok(t):
                    out.append(t)
        return out
    if p.jt == 'LEFT':
        for a in L:
            hit = False
            for b in R:
                t = a + b
                if ok(t):
                    out.append(t)
                    hit = True
            if not hit:
                out.append(a + nulls_r)
        return out
    if p.jt == 'RIGHT':
        for b in R:
            hit = False
            for a in L:
                t = a + b
                if ok(t):
                    out.append(t)
                    hit = True
            if not hit:
                out.append(nulls_l + b)
        return out
    # FULL
    matched_r = set()
    for a in L:
        hit = False
        for j, b in enumerate(R):
            t = a + b
            if ok(t):
                out.append(t)
                hit = True
                matched_r.add(j)
        if not hit:
            out.append(a + nulls_r)
    for j, b in enumerate(R):
        if j not in matched_r:
            out.append(nulls_l + b)
    return out
