"""The ledger's tests: the real quillan and quillan-ledger against simulated boards, with an SQLite file and
with a throwaway PostgreSQL cluster that the test starts itself."""
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile

import pytest

PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")


def pytest_addoption(parser):
    parser.addoption("--quillan-ledger", help="the quillan-ledger program")


@pytest.fixture
def ledger_tool(request):
    return request.config.getoption("--quillan-ledger")


@pytest.fixture
def quillan_bin(request):
    return request.config.getoption("--quillan")


class Cluster:
    """initdb'd into a scratch folder, on 127.0.0.1 at a free port; run as postgres when the tests run as root."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.user = "postgres" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(folder, pw.pw_uid, pw.pw_gid)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self._run([str(PG_BIN / "initdb"), "-A", "trust", "-U", self.user, "-D", str(folder / "data")])
        self.start()

    def _run(self, argv):
        if os.geteuid() == 0:
            argv = ["runuser", "-u", "postgres", "--"] + argv
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)

    def start(self):
        self._run([str(PG_BIN / "pg_ctl"), "-w", "-D", str(self.folder / "data"), "-l", str(self.folder / "log"),
                   "-o", f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1", "start"])

    def stop(self):
        self._run([str(PG_BIN / "pg_ctl"), "-w", "-m", "immediate", "-D", str(self.folder / "data"), "stop"])

    @property
    def uri(self):
        return f"postgresql://{self.user}@127.0.0.1:{self.port}/postgres"


@pytest.fixture
def postgres():
    if not (PG_BIN / "initdb").exists():
        pytest.skip("PostgreSQL 15 is not installed")
    # Where the postgres user may reach it: pytest's own folders are private to this user.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillan-pg-"))
    os.chmod(folder, 0o755)
    cluster = Cluster(folder)
    yield cluster
    try:
        cluster.stop()
    except subprocess.CalledProcessError:
        pass  # stopped by the test
    shutil.rmtree(folder, ignore_errors=True)
