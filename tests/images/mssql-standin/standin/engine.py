"""The server's state shared by all sessions: databases, sessions and table locks."""
import itertools
import threading
import time

from .catalog import Database, SYSTEM_DATABASES, add_master_objects
from .tsql import SqlError


class Engine:
    def __init__(self, server_name, log):
        self.mu = threading.RLock()
        self.cond = threading.Condition(self.mu)
        self.server_name = server_name
        self.log = log
        self.dbs = {}
        for i, name in enumerate(SYSTEM_DATABASES, start=1):
            self.dbs[name] = Database(name, i)
        add_master_objects(self.dbs['master'])
        self.sessions = set()
        self.spids = itertools.count(51)
        self.txn_ids = itertools.count(0x100000001)
        self.lock_holders = {}     # table -> {session: 'S' | 'X'}

    def db(self, name):
        return self.dbs.get(name.casefold()) if name is not None else None

    def new_db_id(self):
        used = {d.id for d in self.dbs.values()}
        i = 5
        while i in used:
            i += 1
        return i

    def users_of(self, db, exclude=None):
        return [s for s in self.sessions if s.db is db and s is not exclude]

    # --- table locks ---------------------------------------------------------------------------------
    def conflicts(self, sess, table, mode):
        holders = self.lock_holders.get(table)
        if not holders:
            return []
        return [s for s, m in holders.items() if s is not sess and (mode == 'X' or m == 'X')]

    def deadlocked(self, sess, blockers):
        seen = set()
        stack = list(blockers)
        while stack:
            s = stack.pop()
            if s is sess:
                return True
            if s in seen:
                continue
            seen.add(s)
            w = s.waiting_for
            if w is not None:
                stack.extend(self.conflicts(s, w[0], w[1]))
        return False

    def acquire(self, sess, table, mode):
        """Takes a lock on a table for the session, waiting while another session holds a conflicting one."""
        start = None
        while True:
            blockers = self.conflicts(sess, table, mode)
            if not blockers:
                holders = self.lock_holders.setdefault(table, {})
                if holders.get(sess) != 'X':
                    holders[sess] = mode
                return
            if start is None:
                start = time.monotonic()
                sess.before_wait()
            sess.waiting_for = (table, mode)
            try:
                if self.deadlocked(sess, blockers):
                    raise SqlError(1205, "Transaction (Process ID %d) was deadlocked on lock resources with another "
                                   "process and has been chosen as the deadlock victim. Rerun the transaction."
                                   % sess.spid, 13, 51, 'deadlock')
                sess.check_interrupt()
                if sess.lock_timeout >= 0 and (time.monotonic() - start) * 1000 >= sess.lock_timeout:
                    raise SqlError(1222, "Lock request time out period exceeded.", 16, 51)
                self.cond.wait(0.05)
            finally:
                sess.waiting_for = None

    def release(self, sess, tables=None):
        changed = False
        for table in list(self.lock_holders):
            if tables is not None and table not in tables:
                continue
            holders = self.lock_holders[table]
            if sess in holders:
                del holders[sess]
                changed = True
            if not holders:
                del self.lock_holders[table]
        if changed:
            self.cond.notify_all()

    def held_by(self, sess):
        return {t: h[sess] for t, h in self.lock_holders.items() if sess in h}

    def forget_table(self, table):
        self.lock_holders.pop(table, None)
