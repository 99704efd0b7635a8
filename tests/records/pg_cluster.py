"""A throw-away PostgreSQL cluster for the tests that need a real server.

initdb makes it in a temporary folder; the server listens on a Unix socket
in that folder and nowhere else (no TCP port, so tests that run at once
never meet), trusts every local user, and runs as an unprivileged user when
the tests run as root (initdb and postgres refuse root). The server dies
with the test process that started it, even one that is killed, and
remove() stops it and deletes its folder.

    cluster = Cluster()
    url = cluster.database("name")   # a postgresql:// URL of a new database
    cluster.stop(); cluster.start()  # a server that goes away and comes back
    cluster.remove()
"""

import ctypes
import grp
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

PG_BIN = os.environ.get("TKW_PG_BIN", "/usr/lib/postgresql/15/bin")
USER = "tkw"
READY_SECONDS = 60
STOP_SECONDS = 30
PR_SET_PDEATHSIG = 1


def _unprivileged():
    """(uid, gid) to run the server as: nobody when we are root, else us."""
    if os.getuid() != 0:
        return None
    uid = pwd.getpwnam("nobody").pw_uid
    for group in ("nogroup", "nobody"):
        try:
            return uid, grp.getgrnam(group).gr_gid
        except KeyError:
            continue
    return uid, pwd.getpwnam("nobody").pw_gid


def _become(ids, death_signal=None):
    """For the child, between fork and exec: the unprivileged user, then the
    signal it gets when the test process dies (a change of user clears it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getpid()

    def preexec():
        if ids is not None:
            os.setgroups([])
            os.setgid(ids[1])
            os.setuid(ids[0])
        if death_signal is not None:
            libc.prctl(PR_SET_PDEATHSIG, death_signal, 0, 0, 0)
            if os.getppid() != parent:
                os._exit(1)

    return preexec


class Cluster:
    def __init__(self, durable=False):
        # Tests need no durability, and go faster without it; a benchmark
        # measures a server that syncs its commits as a real one does.
        self.durable = durable
        self.ids = _unprivileged()
        self.folder = tempfile.mkdtemp(prefix="tkw-pg-")
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "server.log")
        self.proc = None
        try:
            if self.ids is not None:
                os.chown(self.folder, *self.ids)
            result = subprocess.run(
                [os.path.join(PG_BIN, "initdb"), "-D", self.data, "-U", USER, "-A", "trust",
                 "-E", "UTF8", "--locale=C", "--no-sync"],
                capture_output=True, preexec_fn=_become(self.ids), cwd=self.folder, timeout=120)
            if result.returncode != 0:
                raise RuntimeError("initdb failed: %s" % result.stderr.decode(errors="replace"))
            self.start()
        except BaseException:
            self.remove()
            raise

    def url(self, database="postgres"):
        return "postgresql:///%s?host=%s&user=%s" % (database, self.folder, USER)

    def start(self):
        with open(self.log, "ab") as log:
            # Immediate shutdown (SIGQUIT) when the test process dies.
            self.proc = subprocess.Popen(
                [os.path.join(PG_BIN, "postgres"), "-D", self.data, "-k", self.folder,
                 "-c", "listen_addresses=", "-c", "max_connections=60",
                 "-c", "shared_buffers=16MB"] +
                ([] if self.durable else ["-c", "fsync=off", "-c", "full_page_writes=off"]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.folder,
                preexec_fn=_become(self.ids, signal.SIGQUIT))
        self.wait_ready()

    def wait_ready(self):
        import psycopg
        deadline = time.monotonic() + READY_SECONDS
        while True:
            try:
                psycopg.connect(self.url(), connect_timeout=5).close()
                return
            except psycopg.OperationalError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    with open(self.log, errors="replace") as f:
                        raise RuntimeError("the server did not start: %s" % f.read()[-2000:])
                time.sleep(0.05)

    def database(self, name):
        """A new, empty database; its URL."""
        import psycopg
        with psycopg.connect(self.url(), autocommit=True) as connection:
            connection.execute('CREATE DATABASE "%s"' % name)
        return self.url(name)

    def password_role(self, name, password):
        """A role that must give `password` to log in; every other stays
        trusted."""
        import psycopg
        with psycopg.connect(self.url(), autocommit=True) as connection:
            connection.execute("SET password_encryption = 'scram-sha-256'")
            connection.execute("CREATE ROLE \"%s\" LOGIN SUPERUSER PASSWORD '%s'"
                               % (name, password))
        hba = os.path.join(self.data, "pg_hba.conf")
        with open(hba) as f:
            rules = f.read()
        # The first line that matches decides.
        with open(hba, "w") as f:
            f.write("local all %s scram-sha-256\n%s" % (name, rules))
        self.proc.send_signal(signal.SIGHUP)
        # The server reads its rules again at once, but says nothing when.
        deadline = time.monotonic() + READY_SECONDS
        while True:
            try:
                psycopg.connect(self.url().replace("user=" + USER, "user=" + name),
                                connect_timeout=5).close()
            except psycopg.OperationalError:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the server does not ask %s for a password" % name)
            time.sleep(0.05)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            # Fast shutdown: the clients are cut off, as when a server goes.
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def remove(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
