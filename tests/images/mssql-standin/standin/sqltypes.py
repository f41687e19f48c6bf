"""SQL Server data types, conversions and comparisons as the stand-in models them."""
import datetime
import math
import re
import uuid
from decimal import Decimal, ROUND_HALF_UP, ROUND_DOWN, InvalidOperation

from .tsql import SqlError, Unsupported

INT_RANGES = {
    'tinyint': (0, 255),
    'smallint': (-2 ** 15, 2 ** 15 - 1),
    'int': (-2 ** 31, 2 ** 31 - 1),
    'bigint': (-2 ** 63, 2 ** 63 - 1),
}
INT_TYPES = ('tinyint', 'smallint', 'int', 'bigint')
NUMERIC_TYPES = INT_TYPES + ('bit', 'decimal', 'float', 'real')
STRING_TYPES = ('char', 'varchar', 'nchar', 'nvarchar')
UNICODE_TYPES = ('nchar', 'nvarchar')
DATE_TYPES = ('date', 'datetime', 'datetime2')

# Data type precedence, higher wins.
PRECEDENCE = {'datetime2': 30, 'datetime': 29, 'date': 27, 'float': 25, 'real': 24, 'decimal': 23, 'bigint': 21,
              'int': 20, 'smallint': 19, 'tinyint': 18, 'bit': 17, 'nvarchar': 15, 'nchar': 14, 'varchar': 13,
              'char': 12, 'uniqueidentifier': 11, 'varbinary': 5, 'null': 0}

KNOWN_UNSUPPORTED = {'money', 'smallmoney', 'time', 'datetimeoffset', 'smalldatetime', 'text', 'ntext', 'image',
                     'binary', 'varbinary', 'xml', 'sql_variant', 'hierarchyid', 'geography', 'geometry',
                     'rowversion', 'timestamp', 'cursor', 'table', 'vector', 'json'}


class SqlType:
    __slots__ = ('name', 'length', 'precision', 'scale', 'nullable')

    def __init__(self, name, length=None, precision=None, scale=None, nullable=True):
        self.name = name          # see PRECEDENCE; 'bool' for predicates
        self.length = length      # characters for strings, -1 for MAX
        self.precision = precision
        self.scale = scale
        self.nullable = nullable

    def with_null(self, nullable):
        return SqlType(self.name, self.length, self.precision, self.scale, nullable)

    def is_string(self):
        return self.name in STRING_TYPES

    def is_numeric(self):
        return self.name in NUMERIC_TYPES

    def is_int(self):
        return self.name in INT_TYPES

    def display(self):
        if self.name == 'decimal':
            return 'numeric' if False else 'decimal'
        return self.name

    def sql(self):
        if self.name in STRING_TYPES:
            return '%s(%s)' % (self.name, 'max' if self.length == -1 else self.length)
        if self.name == 'decimal':
            return 'decimal(%d,%d)' % (self.precision, self.scale)
        if self.name == 'datetime2':
            return 'datetime2(%d)' % self.scale
        return self.name

    def __repr__(self):
        return 'SqlType(%s%s)' % (self.sql(), '' if self.nullable else ' not null')


def T(name, *a, nullable=True):
    if name in STRING_TYPES:
        return SqlType(name, a[0] if a else 1, nullable=nullable)
    if name == 'decimal':
        return SqlType(name, precision=a[0] if a else 18, scale=a[1] if len(a) > 1 else 0, nullable=nullable)
    if name == 'datetime2':
        return SqlType(name, scale=a[0] if a else 7, nullable=nullable)
    return SqlType(name, nullable=nullable)


INT = T('int')
BIGINT = T('bigint')
SMALLINT = T('smallint')
TINYINT = T('tinyint')
BIT = T('bit')
BOOL = SqlType('bool')
NULLTYPE = T('int')
SYSNAME = T('nvarchar', 128)
FLOAT = T('float')


def resolve_type(ts, position=1):
    """A TypeSpec from the parser as an SqlType, with SQL Server's errors for unknown types."""
    name = ts.name
    args = ts.args
    if name == 'sysname':
        return SqlType('nvarchar', 128, nullable=True)
    if name in ('integer',):
        name = 'int'
    if name in ('numeric', 'dec'):
        name = 'decimal'
    if name in ('character',):
        name = 'char'
    if name in INT_TYPES or name in ('bit', 'real', 'date', 'datetime', 'uniqueidentifier'):
        if args:
            raise SqlError(2716, "Column, parameter, or variable #%d: Cannot specify a column width on data type %s."
                           % (position, name), 16, 1, 'compile', ts.line)
        return SqlType(name)
    if name == 'float':
        if args and (args[0] == 'max' or not 1 <= args[0] <= 53):
            raise SqlError(2750, "Column or parameter #%d: Specified column precision %s is greater than the maximum "
                           "precision of 53." % (position, args[0]), 16, 1, 'compile', ts.line)
        if args and args[0] <= 24:
            return SqlType('real')
        return SqlType('float')
    if name == 'decimal':
        p = args[0] if args else 18
        s = args[1] if len(args) > 1 else 0
        if p == 'max' or s == 'max' or not 1 <= p <= 38:
            raise SqlError(2750, "Column or parameter #%d: Specified column precision %s is greater than the maximum "
                           "precision of 38." % (position, p), 16, 1, 'compile', ts.line)
        if s > p:
            raise SqlError(2751, "Column or parameter #%d: Specified column scale %d is greater than the specified "
                           "precision of %d." % (position, s, p), 16, 1, 'compile', ts.line)
        return SqlType('decimal', precision=p, scale=s)
    if name in STRING_TYPES:
        n = args[0] if args else 1
        limit = 4000 if name in UNICODE_TYPES else 8000
        if n == 'max':
            if name in ('char', 'nchar'):
                raise SqlError(102, "Incorrect syntax near 'max'.", 15, 1, 'compile', ts.line)
            return SqlType(name, -1)
        if n < 1 or n > limit:
            raise SqlError(2717 if name in UNICODE_TYPES else 131,
                           "The size (%d) given to the column exceeds the maximum allowed for any data type (%d)."
                           % (n, limit) if name not in UNICODE_TYPES else
                           "The size (%d) given to the parameter exceeds the maximum allowed (%d)." % (n, limit),
                           16, 1, 'compile', ts.line)
        return SqlType(name, n)
    if name == 'datetime2':
        s = args[0] if args else 7
        if s == 'max' or not 0 <= s <= 7:
            raise SqlError(1002, "Line 1: Specified scale %s is invalid." % s, 15, 1, 'compile', ts.line)
        return SqlType('datetime2', scale=s)
    if name in KNOWN_UNSUPPORTED:
        raise Unsupported(name, ts.line)
    raise SqlError(2715, "Column, parameter, or variable #%d: Cannot find data type %s." % (position, ts.name),
                   16, 6, 'compile', ts.line)


# --- literals -------------------------------------------------------------------------------------------

def literal_type(value, is_n=False):
    if value is None:
        return SqlType('int', nullable=True)
    if isinstance(value, bool):
        return SqlType('bit', nullable=False)
    if isinstance(value, int):
        if INT_RANGES['int'][0] <= value <= INT_RANGES['int'][1]:
            return SqlType('int', nullable=False)
        digits = len(str(abs(value)))
        if digits > 38:
            raise SqlError(1007, "The number '%d' is out of the range for numeric representation (maximum precision "
                           "38)." % value, 15, 1, 'compile')
        return SqlType('decimal', precision=digits, scale=0, nullable=False)
    if isinstance(value, Decimal):
        sign, digits, exp = value.as_tuple()
        scale = max(0, -exp)
        ndigits = max(len(digits), scale)
        return SqlType('decimal', precision=max(1, ndigits), scale=scale, nullable=False)
    if isinstance(value, float):
        return SqlType('float', nullable=False)
    if isinstance(value, bytes):
        return SqlType('varbinary', max(1, len(value)), nullable=False)
    if isinstance(value, str):
        n = max(1, len(value))
        if is_n:
            return SqlType('nvarchar', n if n <= 4000 else -1, nullable=False)
        return SqlType('varchar', n if n <= 8000 else -1, nullable=False)
    raise TypeError(value)


# --- conversions ----------------------------------------------------------------------------------------

def _type_word(t):
    if t.name == 'decimal':
        return 'numeric'
    return t.name


def _value_text(v):
    if isinstance(v, str):
        return v
    return format_value(v)


def overflow(to, value=None, source=None):
    if to.name in ('tinyint', 'smallint') and value is not None and isinstance(value, int):
        return SqlError(220, "Arithmetic overflow error for data type %s, value = %s." % (to.name, value), 16, 1)
    if to.name == 'decimal':
        return SqlError(8115, "Arithmetic overflow error converting %s to data type numeric."
                        % (_type_word(source) if source else 'expression'), 16, 8)
    return SqlError(8115, "Arithmetic overflow error converting expression to data type %s." % to.name, 16, 2)


def conversion_failed(value, src, to):
    kind = 'nvarchar' if src.name in UNICODE_TYPES else 'varchar'
    if to.name in DATE_TYPES:
        return SqlError(241, "Conversion failed when converting date and/or time from character string.", 16, 1,
                        'batch')
    if to.name == 'uniqueidentifier':
        return SqlError(8169, "Conversion failed when converting from a character string to uniqueidentifier.",
                        16, 2, 'batch')
    if to.name in ('decimal', 'float', 'real'):
        return SqlError(8114, "Error converting data type %s to %s." % (kind, _type_word(to)), 16, 5, 'batch')
    return SqlError(245, "Conversion failed when converting the %s value '%s' to data type %s."
                    % (kind, value, to.name), 16, 1, 'batch')


def check_int(v, to):
    lo, hi = INT_RANGES[to.name]
    if v < lo or v > hi:
        raise overflow(to, v)
    return v


def _to_decimal(v, to, src):
    p, s = to.precision, to.scale
    try:
        d = Decimal(v) if not isinstance(v, float) else Decimal(repr(v))
    except InvalidOperation:
        raise conversion_failed(v, src, to)
    q = d.quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_UP)
    if q != 0 and q.adjusted() + 1 > p - s:
        raise overflow(to, source=src)
    return q


_DATE_RE = re.compile(r'^\s*(\d{4})-?(\d{2})-?(\d{2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?)?\s*$')


def parse_datetime(text, src, to):
    m = _DATE_RE.match(text)
    if not m:
        raise conversion_failed(text, src, to)
    y, mo, d, hh, mi, ss, frac = m.groups()
    try:
        frac_us = int((frac or '0').ljust(7, '0')[:6])
        value = datetime.datetime(int(y), int(mo), int(d), int(hh or 0), int(mi or 0), int(ss or 0), frac_us)
    except ValueError:
        raise SqlError(242, "The conversion of a %s data type to a %s data type resulted in an out-of-range value."
                       % ('nvarchar' if src.name in UNICODE_TYPES else 'varchar', to.name), 16, 3, 'batch')
    return value


def format_value(v, t=None):
    """Text form of a value, as CAST(v AS nvarchar) gives it."""
    if v is None:
        return None
    if isinstance(v, bool):
        return '1' if v else '0'
    if isinstance(v, int):
        return str(v)
    if isinstance(v, Decimal):
        return format(v, 'f')
    if isinstance(v, float):
        if v == int(v) and abs(v) < 1e15:
            return str(int(v))
        return '%.15g' % v
    if isinstance(v, datetime.datetime):
        if t is not None and t.name == 'datetime':
            return v.strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (v.microsecond // 1000)
        if t is not None and t.name == 'datetime2':
            s = t.scale
            base = v.strftime('%Y-%m-%d %H:%M:%S')
            return base + ('.' + ('%06d' % v.microsecond + '0')[:s] if s else '')
        return v.strftime('%Y-%m-%d %H:%M:%S.%f')
    if isinstance(v, datetime.date):
        return v.strftime('%Y-%m-%d')
    if isinstance(v, uuid.UUID):
        return str(v).upper()
    if isinstance(v, bytes):
        return '0x' + v.hex().upper()
    return str(v)


def round_datetime(v):
    """datetime keeps 1/300 second ticks."""
    ticks = round(v.microsecond / 1e6 * 300)
    base = v.replace(microsecond=0)
    return base + datetime.timedelta(microseconds=round(ticks * 1e6 / 300))


def convert(v, src, to, assign=None, style=None):
    """Converts v (of type src) to type to.

    assign is (database, schema, table, column) when the value goes into a column: strings that do not fit
    then fail with 2628 instead of being cut.
    """
    if v is None:
        return None
    sn, tn = src.name, to.name
    if tn == 'bool' or sn == 'bool':
        raise SqlError(4145, "An expression of non-boolean type specified in a context where a condition is "
                       "expected.", 15, 1, 'compile')
    if tn in INT_TYPES:
        if isinstance(v, bool):
            return int(v)
        if isinstance(v, int):
            return check_int(v, to)
        if isinstance(v, Decimal):
            return check_int(int(v.to_integral_value(rounding=ROUND_DOWN)), to)
        if isinstance(v, float):
            if math.isnan(v) or math.isinf(v):
                raise overflow(to)
            return check_int(int(v), to)
        if isinstance(v, str):
            s = v.strip()
            if re.fullmatch(r'[+-]?\d+', s):
                return check_int(int(s), to)
            if s == '':
                return 0
            raise conversion_failed(v, src, to)
        if isinstance(v, (datetime.date,)):
            raise explicit_not_allowed(src, to)
        raise conversion_failed(_value_text(v), src, to)
    if tn == 'bit':
        if isinstance(v, (int, Decimal, float)):
            return 0 if v == 0 else 1
        if isinstance(v, str):
            s = v.strip().upper()
            if s == 'TRUE':
                return 1
            if s == 'FALSE':
                return 0
            if re.fullmatch(r'[+-]?\d+', s):
                return 0 if int(s) == 0 else 1
            raise conversion_failed(v, src, to)
        raise explicit_not_allowed(src, to)
    if tn == 'decimal':
        if isinstance(v, str):
            s = v.strip()
            if not re.fullmatch(r'[+-]?(\d+\.?\d*|\.\d+)', s):
                raise conversion_failed(v, src, to)
            return _to_decimal(s, to, src)
        if isinstance(v, (int, Decimal, float)):
            if isinstance(v, float) and (math.isnan(v) or math.isinf(v)):
                raise overflow(to, source=src)
            return _to_decimal(v, to, src)
        raise explicit_not_allowed(src, to)
    if tn in ('float', 'real'):
        if isinstance(v, str):
            try:
                return float(v.strip())
            except ValueError:
                raise conversion_failed(v, src, to)
        if isinstance(v, (int, Decimal, float)):
            return float(v)
        raise explicit_not_allowed(src, to)
    if tn in STRING_TYPES:
        if isinstance(v, str):
            s = v
        elif isinstance(v, (datetime.date, datetime.datetime)):
            s = format_value(v, src)
        else:
            s = format_value(v, src)
        if tn in ('char', 'varchar'):
            s = s.encode('cp1252', 'replace').decode('cp1252')
        n = to.length
        if n is not None and n != -1 and len(s) > n:
            if assign is not None:
                db, schema, table, col = assign
                raise SqlError(2628, "String or binary data would be truncated in table '%s.%s.%s', column '%s'. "
                               "Truncated value: '%s'." % (db, schema, table, col, s[:n]), 16, 1,
                               extra=[(3621, 'The statement has been terminated.', 0)])
            if not isinstance(v, str) and sn in NUMERIC_TYPES:
                return '*'
            s = s[:n]
        if tn in ('char', 'nchar') and n is not None and n != -1:
            s = s.ljust(n)
        return s
    if tn in DATE_TYPES:
        if isinstance(v, str):
            dt = parse_datetime(v, src, to)
        elif isinstance(v, datetime.datetime):
            dt = v
        elif isinstance(v, datetime.date):
            dt = datetime.datetime(v.year, v.month, v.day)
        elif isinstance(v, (int, Decimal, float)) and tn == 'datetime':
            dt = datetime.datetime(1900, 1, 1) + datetime.timedelta(days=float(v))
        else:
            raise explicit_not_allowed(src, to)
        if tn == 'date':
            return dt.date()
        if tn == 'datetime':
            if dt.year < 1753:
                raise SqlError(242, "The conversion of a %s data type to a datetime data type resulted in an "
                               "out-of-range value." % sn, 16, 3, 'batch')
            return round_datetime(dt)
        scale = to.scale if to.scale is not None else 7
        if scale < 6:
            q = 10 ** (6 - scale)
            us = int(round(dt.microsecond / q)) * q
            if us >= 1000000:
                dt = dt.replace(microsecond=0) + datetime.timedelta(seconds=1)
            else:
                dt = dt.replace(microsecond=us)
        return dt
    if tn == 'uniqueidentifier':
        if isinstance(v, uuid.UUID):
            return v
        if isinstance(v, str):
            try:
                s = v.strip()
                if s.startswith('{') and s.endswith('}'):
                    s = s[1:-1]
                if len(s) != 36:
                    raise ValueError(s)
                return uuid.UUID(s)
            except ValueError:
                raise conversion_failed(v, src, to)
        raise explicit_not_allowed(src, to)
    if tn == 'varbinary':
        if isinstance(v, bytes):
            return v
        raise explicit_not_allowed(src, to)
    raise explicit_not_allowed(src, to)


def explicit_not_allowed(src, to):
    return SqlError(529, "Explicit conversion from data type %s to %s is not allowed." % (_type_word(src),
                                                                                           _type_word(to)), 16, 2)


def implicit_ok(src, to):
    """Whether SQL Server converts src to to implicitly (for assignments and comparisons)."""
    a, b = src.name, to.name
    if a == b or a == 'null':
        return True
    if a in DATE_TYPES and b in NUMERIC_TYPES and b != 'bit':
        return False
    if a in NUMERIC_TYPES and b in DATE_TYPES:
        return b == 'datetime'
    if a == 'uniqueidentifier' and b in NUMERIC_TYPES or b == 'uniqueidentifier' and a in NUMERIC_TYPES:
        return False
    if a == 'uniqueidentifier' and b in DATE_TYPES or b == 'uniqueidentifier' and a in DATE_TYPES:
        return False
    return True


def operand_clash(op, a, b):
    return SqlError(206, "Operand type clash: %s is incompatible with %s" % (_type_word(a), _type_word(b)), 16, 2)


def higher(a, b):
    return a if PRECEDENCE.get(a.name, 0) >= PRECEDENCE.get(b.name, 0) else b


def comparison_type(a, b):
    """The type both sides of a comparison are converted to."""
    if a.name == 'null' or b.name == 'null':
        return b if a.name == 'null' else a
    if a.name in STRING_TYPES and b.name in STRING_TYPES:
        n = 'nvarchar' if (a.name in UNICODE_TYPES or b.name in UNICODE_TYPES) else 'varchar'
        return SqlType(n, -1)
    h = higher(a, b)
    if not implicit_ok(a, h) or not implicit_ok(b, h):
        raise operand_clash('=', a, b)
    if h.name == 'decimal':
        return SqlType('decimal', precision=38, scale=max(a.scale or 0, b.scale or 0))
    if h.name in STRING_TYPES:
        return SqlType(h.name, -1)
    return h


def key(v):
    """The value as compared under the server's case-insensitive collation."""
    if isinstance(v, str):
        return v.rstrip(' ').casefold()
    if isinstance(v, uuid.UUID):
        return v.int
    return v


def compare(a, b):
    """-1, 0 or 1 for two non-NULL values already of one comparable type."""
    ka, kb = key(a), key(b)
    if isinstance(ka, datetime.datetime) and not isinstance(kb, datetime.datetime) and isinstance(kb, datetime.date):
        kb = datetime.datetime(kb.year, kb.month, kb.day)
    if isinstance(kb, datetime.datetime) and not isinstance(ka, datetime.datetime) and isinstance(ka, datetime.date):
        ka = datetime.datetime(ka.year, ka.month, ka.day)
    if ka < kb:
        return -1
    if ka > kb:
        return 1
    return 0


def int_result(a, b):
    """Result type of arithmetic on two integer (or bit) types."""
    order = ['bit', 'tinyint', 'smallint', 'int', 'bigint']
    ia, ib = order.index(a.name), order.index(b.name)
    name = order[max(ia, ib)]
    if name == 'bit':
        name = 'int'
    return SqlType(name)


def as_decimal_type(t):
    if t.name == 'decimal':
        return t
    return {'bit': T('decimal', 1, 0), 'tinyint': T('decimal', 3, 0), 'smallint': T('decimal', 5, 0),
            'int': T('decimal', 10, 0), 'bigint': T('decimal', 19, 0)}.get(t.name, T('decimal', 38, 0))


def _cap(p, s):
    if p > 38:
        s = max(min(s, 6), s - (p - 38))
        p = 38
    return p, s


def decimal_result(op, a, b):
    a, b = as_decimal_type(a), as_decimal_type(b)
    p1, s1, p2, s2 = a.precision, a.scale, b.precision, b.scale
    if op in ('+', '-'):
        s = max(s1, s2)
        p = s + max(p1 - s1, p2 - s2) + 1
    elif op == '*':
        p, s = p1 + p2 + 1, s1 + s2
    elif op == '/':
        s = max(6, s1 + p2 + 1)
        p = p1 - s1 + s2 + s
    else:  # %
        s = max(s1, s2)
        p = min(p1 - s1, p2 - s2) + s
    p, s = _cap(p, s)
    return SqlType('decimal', precision=p, scale=s)


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def trunc_mod(a, b):
    return a - b * trunc_div(a, b)
