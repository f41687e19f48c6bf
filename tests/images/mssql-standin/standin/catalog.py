"""Databases, schemas, tables and constraints held in memory, and the catalog views built from them."""
import datetime
import itertools

from .sqltypes import T, SYSNAME, INT, BIT, TINYINT, SMALLINT

SYSTEM_DATABASES = ('master', 'tempdb', 'model', 'msdb')
COLLATION = 'SQL_Latin1_General_CP1_CI_AS'
_ids = itertools.count(1)


def new_object_id():
    # Object ids look like the server's: large, spread out, never reused.
    return 100000000 + next(_ids) * 16 + 7


class Column:
    def __init__(self, name, type_, nullable, identity=None, default=None, default_name=None):
        self.name = name
        self.type = type_
        self.nullable = nullable
        self.identity = identity          # (seed, increment) or None
        self.default = default            # expression node or None
        self.default_name = default_name


class Constraint:
    """PK, UQ (unique key), F (foreign key), C (check) or D (default)."""

    def __init__(self, kind, name, table, cols, system_named):
        self.kind = kind
        self.name = name
        self.table = table
        self.cols = cols                  # column indexes into table.columns
        self.object_id = new_object_id()
        self.system_named = system_named
        self.enabled = True
        self.trusted = True
        self.ref_table = None
        self.ref_cols = None
        self.on_delete = 'NO_ACTION'
        self.on_update = 'NO_ACTION'
        self.cond = None                  # CHECK: condition node
        self.created = datetime.datetime.now()


class Index:
    def __init__(self, name, table, cols, unique):
        self.name = name
        self.table = table
        self.cols = cols
        self.unique = unique


class Table:
    def __init__(self, db, schema, name, columns, ms_shipped=False):
        self.db = db
        self.schema = schema
        self.name = name
        self.columns = columns
        self.rows = []                    # list of row lists; replaced as a whole by every change
        self.constraints = []
        self.indexes = []
        self.object_id = new_object_id()
        self.ms_shipped = ms_shipped
        self.identity_current = None
        now = datetime.datetime.now()
        self.created = now
        self.modified = now

    def col_index(self, name):
        k = name.casefold()
        for i, c in enumerate(self.columns):
            if c.name.casefold() == k:
                return i
        return None

    def identity_col(self):
        for i, c in enumerate(self.columns):
            if c.identity:
                return i
        return None

    @property
    def pk(self):
        for c in self.constraints:
            if c.kind == 'PK':
                return c
        return None

    def qualified(self):
        return '%s.%s' % (self.schema.name, self.name)


class Schema:
    def __init__(self, name, schema_id):
        self.name = name
        self.schema_id = schema_id
        self.objects = {}                 # casefolded name -> Table or Constraint


class Database:
    def __init__(self, name, db_id):
        self.name = name
        self.id = db_id
        self.schemas = {}
        self.access = 'MULTI_USER'
        self.created = datetime.datetime.now()
        self.collation = COLLATION
        self.next_schema_id = 5
        for nm, sid in (('dbo', 1), ('guest', 2), ('INFORMATION_SCHEMA', 3), ('sys', 4), ('db_owner', 16384),
                        ('db_accessadmin', 16385), ('db_securityadmin', 16386), ('db_ddladmin', 16387),
                        ('db_backupoperator', 16389), ('db_datareader', 16390), ('db_datawriter', 16391),
                        ('db_denydatareader', 16392), ('db_denydatawriter', 16393)):
            self.schemas[nm.casefold()] = Schema(nm, sid)

    @property
    def system(self):
        return self.name.casefold() in SYSTEM_DATABASES

    def schema(self, name):
        return self.schemas.get(name.casefold())

    def schema_by_id(self, sid):
        for s in self.schemas.values():
            if s.schema_id == sid:
                return s
        return None

    def tables(self):
        out = []
        for s in self.schemas.values():
            for o in s.objects.values():
                if isinstance(o, Table):
                    out.append(o)
        return out

    def all_constraints(self):
        out = []
        for t in self.tables():
            out.extend(t.constraints)
        return out

    def object_by_id(self, oid):
        for s in self.schemas.values():
            for o in s.objects.values():
                if o.object_id == oid:
                    return o
        return None


# --- catalog views -------------------------------------------------------------------------------------

def _nn(t):
    return t.with_null(False)


OBJECT_COLS = [('name', _nn(SYSNAME)), ('object_id', _nn(INT)), ('principal_id', INT), ('schema_id', _nn(INT)),
               ('parent_object_id', _nn(INT)), ('type', _nn(T('char', 2))), ('type_desc', T('nvarchar', 60)),
               ('create_date', _nn(T('datetime'))), ('modify_date', _nn(T('datetime'))),
               ('is_ms_shipped', _nn(BIT)), ('is_published', _nn(BIT)), ('is_schema_published', _nn(BIT))]

TYPE_DESC = {'U': 'USER_TABLE', 'PK': 'PRIMARY_KEY_CONSTRAINT', 'UQ': 'UNIQUE_CONSTRAINT',
             'F': 'FOREIGN_KEY_CONSTRAINT', 'C': 'CHECK_CONSTRAINT', 'D': 'DEFAULT_CONSTRAINT'}

SYSTEM_TYPE_IDS = {'tinyint': 48, 'smallint': 52, 'int': 56, 'bigint': 127, 'bit': 104, 'decimal': 106,
                   'float': 62, 'real': 59, 'char': 175, 'varchar': 167, 'nchar': 239, 'nvarchar': 231,
                   'date': 40, 'datetime': 61, 'datetime2': 42, 'uniqueidentifier': 36}


def _obj_row(o):
    if isinstance(o, Table):
        return [o.name, o.object_id, None, o.schema.schema_id, 0, 'U ', TYPE_DESC['U'], _dt(o.created),
                _dt(o.modified), 1 if o.ms_shipped else 0, 0, 0]
    kind = o.kind
    return [o.name, o.object_id, None, o.table.schema.schema_id, o.table.object_id, kind.ljust(2), TYPE_DESC[kind],
            _dt(o.created), _dt(o.created), 0, 0, 0]


def _dt(v):
    return v.replace(microsecond=(v.microsecond // 10000) * 10000)


def _max_length(t):
    fixed = {'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8, 'bit': 1, 'float': 8, 'real': 4, 'date': 3,
             'datetime': 8, 'datetime2': 8, 'uniqueidentifier': 16}
    if t.name in fixed:
        return fixed[t.name]
    if t.name == 'decimal':
        return 5 if t.precision <= 9 else 9 if t.precision <= 19 else 13 if t.precision <= 28 else 17
    if t.length == -1:
        return -1
    return t.length * (2 if t.name in ('nchar', 'nvarchar') else 1)


def view(engine, db, schema, name, session):
    """Columns and rows of a catalog view, or None when there is no such view."""
    s, n = schema.casefold(), name.casefold()
    if s == 'sys':
        if n == 'tables':
            rows = [_obj_row(t) for t in db.tables()]
            return OBJECT_COLS, rows
        if n == 'objects':
            rows = []
            for t in db.tables():
                rows.append(_obj_row(t))
                rows.extend(_obj_row(c) for c in t.constraints)
            return OBJECT_COLS, rows
        if n == 'schemas':
            cols = [('name', _nn(SYSNAME)), ('schema_id', _nn(INT)), ('principal_id', INT)]
            rows = [[sc.name, sc.schema_id, 1 if sc.schema_id in (1, 3, 4) or sc.schema_id >= 16384 else 1]
                    for sc in sorted(db.schemas.values(), key=lambda x: x.schema_id)]
            return cols, rows
        if n == 'foreign_keys':
            cols = OBJECT_COLS + [('referenced_object_id', INT), ('key_index_id', INT), ('is_disabled', _nn(BIT)),
                                  ('is_not_for_replication', _nn(BIT)), ('is_not_trusted', _nn(BIT)),
                                  ('delete_referential_action', TINYINT),
                                  ('delete_referential_action_desc', T('nvarchar', 60)),
                                  ('update_referential_action', TINYINT),
                                  ('update_referential_action_desc', T('nvarchar', 60)),
                                  ('is_system_named', _nn(BIT))]
            codes = {'NO_ACTION': 0, 'CASCADE': 1, 'SET_NULL': 2, 'SET_DEFAULT': 3}
            rows = []
            for c in db.all_constraints():
                if c.kind == 'F':
                    rows.append(_obj_row(c) + [c.ref_table.object_id, 1, 0 if c.enabled else 1, 0,
                                               0 if c.trusted else 1, codes[c.on_delete], c.on_delete,
                                               codes[c.on_update], c.on_update, 1 if c.system_named else 0])
            return cols, rows
        if n == 'check_constraints':
            cols = OBJECT_COLS + [('is_disabled', _nn(BIT)), ('is_not_trusted', _nn(BIT)),
                                  ('parent_column_id', _nn(INT)), ('is_system_named', _nn(BIT))]
            rows = [_obj_row(c) + [0 if c.enabled else 1, 0 if c.trusted else 1,
                                   (c.cols[0] + 1) if c.cols else 0, 1 if c.system_named else 0]
                    for c in db.all_constraints() if c.kind == 'C']
            return cols, rows
        if n == 'key_constraints':
            cols = OBJECT_COLS + [('unique_index_id', INT), ('is_system_named', _nn(BIT))]
            rows = [_obj_row(c) + [1, 1 if c.system_named else 0] for c in db.all_constraints()
                    if c.kind in ('PK', 'UQ')]
            return cols, rows
        if n == 'columns':
            cols = [('object_id', _nn(INT)), ('name', SYSNAME), ('column_id', _nn(INT)),
                    ('system_type_id', _nn(TINYINT)), ('user_type_id', _nn(INT)), ('max_length', _nn(SMALLINT)),
                    ('precision', _nn(TINYINT)), ('scale', _nn(TINYINT)), ('is_nullable', BIT),
                    ('is_identity', _nn(BIT))]
            rows = []
            for t in db.tables():
                for i, c in enumerate(t.columns):
                    tid = SYSTEM_TYPE_IDS.get(c.type.name, 0)
                    rows.append([t.object_id, c.name, i + 1, tid, tid, _max_length(c.type), c.type.precision or 0,
                                 c.type.scale or 0, 1 if c.nullable else 0, 1 if c.identity else 0])
            return cols, rows
        if n == 'databases':
            cols = [('name', SYSNAME), ('database_id', _nn(INT)), ('create_date', _nn(T('datetime'))),
                    ('compatibility_level', _nn(TINYINT)), ('collation_name', SYSNAME),
                    ('user_access', TINYINT), ('user_access_desc', T('nvarchar', 60)), ('is_read_only', BIT),
                    ('state', TINYINT), ('state_desc', T('nvarchar', 60)), ('recovery_model', TINYINT),
                    ('recovery_model_desc', T('nvarchar', 60))]
            access = {'MULTI_USER': 0, 'SINGLE_USER': 1, 'RESTRICTED_USER': 2}
            rows = [[d.name, d.id, _dt(d.created), 170, d.collation, access[d.access], d.access, 0, 0, 'ONLINE',
                     3 if d.name.casefold() in ('master', 'tempdb', 'msdb') else 1,
                     'SIMPLE' if d.name.casefold() in ('master', 'tempdb', 'msdb') else 'FULL']
                    for d in sorted(engine.dbs.values(), key=lambda x: x.id)]
            return cols, rows
        if n == 'dm_exec_sessions':
            cols = [('session_id', _nn(SMALLINT)), ('login_name', _nn(SYSNAME)), ('status', _nn(T('nvarchar', 30))),
                    ('database_id', _nn(SMALLINT)), ('is_user_process', _nn(BIT)), ('host_name', SYSNAME),
                    ('program_name', SYSNAME), ('open_transaction_count', _nn(INT))]
            rows = [[x.spid, x.login, 'running' if x is session else 'sleeping', x.db.id if x.db else 0, 1,
                     x.host_name, x.app_name, x.trancount]
                    for x in sorted(engine.sessions, key=lambda y: y.spid)]
            return cols, rows
        if n == 'dm_exec_connections':
            cols = [('session_id', SMALLINT), ('net_transport', _nn(T('nvarchar', 40))),
                    ('protocol_type', T('nvarchar', 40)), ('protocol_version', INT),
                    ('encrypt_option', _nn(T('nvarchar', 40))), ('auth_scheme', _nn(T('nvarchar', 40))),
                    ('client_net_address', T('varchar', 48)), ('local_tcp_port', INT)]
            rows = [[x.spid, 'TCP', 'TSQL', x.io.tds_version, 'TRUE' if x.io.encryption == 'full' else 'FALSE',
                     'SQL', x.io.client, x.io.server.cfg.port]
                    for x in sorted(engine.sessions, key=lambda y: y.spid)]
            return cols, rows
        return None
    if s == 'information_schema':
        if n == 'tables':
            cols = [('TABLE_CATALOG', SYSNAME), ('TABLE_SCHEMA', SYSNAME), ('TABLE_NAME', _nn(SYSNAME)),
                    ('TABLE_TYPE', T('varchar', 10))]
            rows = [[db.name, t.schema.name, t.name, 'BASE TABLE'] for t in db.tables() if not t.ms_shipped]
            return cols, rows
        if n == 'schemata':
            cols = [('CATALOG_NAME', SYSNAME), ('SCHEMA_NAME', _nn(SYSNAME)), ('SCHEMA_OWNER', SYSNAME)]
            rows = [[db.name, sc.name, 'dbo'] for sc in sorted(db.schemas.values(), key=lambda x: x.schema_id)]
            return cols, rows
        if n == 'columns':
            cols = [('TABLE_CATALOG', SYSNAME), ('TABLE_SCHEMA', SYSNAME), ('TABLE_NAME', _nn(SYSNAME)),
                    ('COLUMN_NAME', SYSNAME), ('ORDINAL_POSITION', INT), ('IS_NULLABLE', T('varchar', 3)),
                    ('DATA_TYPE', T('nvarchar', 128))]
            rows = []
            for t in db.tables():
                if t.ms_shipped:
                    continue
                for i, c in enumerate(t.columns):
                    rows.append([db.name, t.schema.name, t.name, c.name, i + 1, 'YES' if c.nullable else 'NO',
                                 c.type.name])
            return cols, rows
        return None
    return None


def add_master_objects(db):
    """The tables that ship inside master, marked as shipped (is_ms_shipped = 1)."""
    dbo = db.schema('dbo')
    for name, cols in (('spt_fallback_db', [('xserver_name', T('varchar', 30)), ('dbid', SMALLINT)]),
                       ('spt_fallback_dev', [('xserver_name', T('varchar', 30)), ('name', T('varchar', 30))]),
                       ('spt_fallback_usg', [('xserver_name', T('varchar', 30)), ('dbid', SMALLINT)]),
                       ('spt_monitor', [('lastrun', T('datetime', nullable=False)), ('cpu_busy', INT)]),
                       ('MSreplication_options', [('optname', SYSNAME), ('value', BIT)])):
        t = Table(db, dbo, name, [Column(n, ty, ty.nullable) for n, ty in cols], ms_shipped=True)
        dbo.objects[name.casefold()] = t
