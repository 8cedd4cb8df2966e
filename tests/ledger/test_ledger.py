"""Every board's record, as the run saw it, in SQLite and in PostgreSQL; nothing lost when the server goes; the
chain shows what was changed, removed or inserted; a ledger that cannot be used stops the run before it sends."""
import hashlib
import json
import os
import re
import sqlite3
import subprocess
import threading
import time

import pytest

IMAGE = bytes((i * 37 + 11) & 0xFF for i in range(8 * 1024))


def run(argv, cwd, env=None, timeout=120):
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def events(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def export(ledger_tool, where, *extra):
    r = run([ledger_tool, "--ledger", where, *extra, "export", "--ndjson"], cwd="/")
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.decode().splitlines()]


@pytest.fixture(params=["sqlite", "postgresql"])
def ledger_at(request, tmp_path):
    if request.param == "sqlite":
        return str(tmp_path / "ledger.db")
    return request.getfixturevalue("postgres").uri


def test_several_boards_one_record_each(ledger_at, quillan_bin, ledger_tool, quillan_board_factory, tmp_path):
    good = quillan_board_factory(state="app")
    silent = quillan_board_factory(faults=["silent"])
    stuck = quillan_board_factory(faults=["stuck=0x08010300=0x00"])
    boards = [good, silent, stuck]
    (tmp_path / "fw.bin").write_bytes(IMAGE)
    r = run([quillan_bin, "-p", ",".join(b.port for b in boards), "-r", "fw.bin", "-v", "--ledger", ledger_at,
             "--events", "ev.json"], cwd=tmp_path)
    assert r.returncode == 3, r.stderr
    stream = events(tmp_path / "ev.json")
    summary = {row["port"]: row for row in stream[-2]["ports"]}
    records = export(ledger_tool, ledger_at)
    assert sorted(rec["uuid"] for rec in records) == sorted(stream[-1]["records"])
    assert len(records) == 3
    by_port = {rec["port"]: rec for rec in records}
    image_sha256 = hashlib.sha256(IMAGE).hexdigest()
    for board in boards:
        rec = by_port[board.port]
        row = summary[os.path.basename(board.port)]
        assert rec["operation"] == "update"
        assert json.loads(rec["options"]) == {"baud": 115200, "verify": True}
        assert (rec["status"], rec["version_before"] or "", rec["version_after"] or "") == \
            (row["status"], row["version_before"], row["version_after"])
        assert (rec["image_name"], rec["image_format"], rec["image_size"], rec["image_sha256"]) == \
            ("fw.bin", "raw", len(IMAGE), image_sha256)
        assert (rec["image_start"], rec["image_end"]) == (0x08010200, 0x08010200 + len(IMAGE))
        assert rec["station"] and rec["operator"] and rec["quillan_version"]
        assert rec["ended_ms"] >= rec["started_ms"] and rec["duration_ms"] == rec["ended_ms"] - rec["started_ms"]
        assert rec["requests"] > 0 and rec["bytes_out"] > 0
    assert by_port[good.port]["status"] != 3 and by_port[good.port]["error"] is None
    assert by_port[good.port]["bytes_in"] > len(IMAGE)  # every block read back
    assert (by_port[silent.port]["error"], by_port[silent.port]["bytes_in"]) == ("no_reply", 0)
    assert by_port[silent.port]["retries"] > 0
    assert by_port[stuck.port]["error"] == "verify_mismatch"
    assert by_port[stuck.port]["message"] == row_message(summary, stuck)
    verified = run([ledger_tool, "--ledger", ledger_at, "verify"], cwd="/")
    assert verified.returncode == 0, verified.stdout


def row_message(summary, board):
    return summary[os.path.basename(board.port)]["message"]


def test_a_read_out_records_its_file(quillan_bin, ledger_tool, quillan_board_factory, tmp_path):
    board = quillan_board_factory(memory={0x08010200: IMAGE[:512]})
    where = str(tmp_path / "ledger.db")
    r = run([quillan_bin, "-p", board.port, "-w", "out.bin", "-g", "0x08010200", "-l", "512", "--ledger", where],
            cwd=tmp_path)
    assert r.returncode != 3, r.stdout
    (rec,) = export(ledger_tool, where)
    assert rec["operation"] == "readout"
    assert json.loads(rec["options"]) == {"baud": 115200, "address": 0x08010200, "length": 512}
    assert rec["output_sha256"] == hashlib.sha256((tmp_path / "out.bin").read_bytes()).hexdigest()
    assert rec["image_sha256"] is None


def test_the_server_stopped_mid_run_leaves_every_record_in_the_spool(postgres, quillan_bin, ledger_tool,
                                                                     quillan_board_factory, tmp_path):
    boards = [quillan_board_factory(state="app") for _ in range(8)]
    (tmp_path / "fw.bin").write_bytes(IMAGE * 4)
    spool = str(tmp_path / "spool.db")
    argv = [quillan_bin, "-p", ",".join(b.port for b in boards), "-r", "fw.bin", "-v", "--ledger", postgres.uri,
            "--ledger-spool", spool, "--events", "ev.json"]
    run_with_server = run(argv, cwd=tmp_path)
    assert run_with_server.returncode != 3 and b"Warning" not in run_with_server.stderr
    proc = subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    time.sleep(0.5)  # the ledger is open and the boards are being updated
    postgres.stop()
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == run_with_server.returncode, out
    warnings = [line for line in err.decode().splitlines() if line.startswith("Warning: the ledger")]
    assert len(warnings) == 1, err
    spooled = export(ledger_tool, spool)
    assert sorted(rec["uuid"] for rec in spooled) == sorted(events(tmp_path / "ev.json")[-1]["records"])

    postgres.start()
    synced = run([ledger_tool, "--ledger", postgres.uri, "--ledger-spool", spool, "sync"], cwd="/")
    assert synced.returncode == 0, synced.stderr
    stored = export(ledger_tool, postgres.uri, "--ledger-spool", spool)
    uuids = [rec["uuid"] for rec in stored]
    assert len(uuids) == 16 and len(set(uuids)) == 16
    assert set(rec["uuid"] for rec in spooled) <= set(uuids)
    assert export(ledger_tool, spool) == []
    again = run([ledger_tool, "--ledger", postgres.uri, "--ledger-spool", spool, "sync"], cwd="/")
    assert again.stdout.startswith(b"0 records sent")
    assert run([ledger_tool, "--ledger", postgres.uri, "verify"], cwd="/").returncode == 0


def test_a_record_stored_nowhere_fails_the_board(postgres, quillan_bin, quillan_board_factory, tmp_path):
    board = quillan_board_factory(state="app")
    (tmp_path / "fw.bin").write_bytes(IMAGE * 8)
    # A spool that cannot be created, and the server gone during the update.
    proc = subprocess.Popen([quillan_bin, "-p", board.port, "-r", "fw.bin", "--ledger", postgres.uri,
                             "--ledger-spool", "/proc/quillan/spool.db"], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    time.sleep(0.5)
    postgres.stop()
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 3, out
    lost = [line for line in err.decode().splitlines() if "its record was lost" in line]
    assert len(lost) == 1, err
    # The board itself was updated: the line gives its own outcome, and the run still fails.
    assert re.match(re.escape(board.port) + r": the board's run ended with status [012], and its record was lost: ",
                    lost[0]), lost[0]


def test_two_stations_write_to_one_server_at_once(postgres, quillan_bin, ledger_tool, quillan_board_factory,
                                                  tmp_path):
    (tmp_path / "fw.bin").write_bytes(IMAGE)
    procs = []
    for station in ("line-1", "line-2"):
        ports = ",".join(quillan_board_factory(state="app").port for _ in range(8))
        env = dict(os.environ, QUILLAN_STATION=station)
        procs.append(subprocess.Popen([quillan_bin, "-p", ports, "-r", "fw.bin", "--ledger", postgres.uri],
                                      cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL))
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode != 3, err
    records = export(ledger_tool, postgres.uri)
    assert sorted(rec["station"] for rec in records) == ["line-1"] * 8 + ["line-2"] * 8
    for station in ("line-1", "line-2"):
        assert sorted(rec["seq"] for rec in records if rec["station"] == station) == list(range(1, 9))
    verified = run([ledger_tool, "--ledger", postgres.uri, "verify"], cwd="/")
    assert verified.returncode == 0, verified.stdout


def tamper(db, sql):
    with sqlite3.connect(db) as c:
        c.execute(sql)


@pytest.mark.parametrize("case, sql, named", [
    ("changed", "UPDATE records SET port = 'elsewhere' WHERE seq = 2", "record 2 {uuid2} changed"),
    ("removed", "DELETE FROM records WHERE seq = 2", "record 3 {uuid3} removed"),
    ("removed last", "DELETE FROM records WHERE seq = 3", "record 3 removed"),
    ("inserted", "INSERT INTO records SELECT 'forged', station, started_ms, ended_ms, operation, options, operator, "
                 "quillan_version, port, usb_id, usb_serial, board_id, version_before, version_after, image_name, "
                 "image_format, image_start, image_end, image_size, image_sha256, image_crc32, output_sha256, status, "
                 "error, steps, message, requests, retries, fences, foreign_replies, bad_frames, bytes_out, bytes_in, "
                 "duration_ms, 4, sha256, sha256 FROM records WHERE seq = 3", "record 4 forged inserted"),
])
def test_verify_names_what_was_changed_removed_or_inserted(case, sql, named, quillan_bin, ledger_tool,
                                                           quillan_board_factory, tmp_path):
    board = quillan_board_factory()
    where = str(tmp_path / "ledger.db")
    for _ in range(3):
        run([quillan_bin, "-p", board.port, "-w", "out.bin", "-l", "128", "--ledger", where], cwd=tmp_path)
    uuids = [rec["uuid"] for rec in sorted(export(ledger_tool, where), key=lambda rec: rec["seq"])]
    assert len(uuids) == 3
    tamper(where, sql)
    r = run([ledger_tool, "--ledger", where, "verify"], cwd="/")
    assert r.returncode == 3, case
    line = r.stdout.decode()
    assert named.format(uuid2=uuids[1], uuid3=uuids[2]) in line, (case, line)


def test_an_unusable_ledger_stops_the_run_before_anything_is_sent(quillan_bin, quillan_board_factory, tmp_path):
    with socket_free_port() as port:
        unreachable = f"postgresql://nobody@127.0.0.1:{port}/none"
    (tmp_path / "garbage.db").write_bytes(b"not a database at all" * 100)
    foreign = tmp_path / "foreign.db"
    with sqlite3.connect(foreign) as c:
        c.execute("CREATE TABLE records (id INTEGER)")
    (tmp_path / "fw.bin").write_bytes(IMAGE)
    for where, says in ((unreachable, "Could not open the ledger postgresql://nobody@127.0.0.1"),
                        (str(tmp_path / "garbage.db"), "garbage.db"),
                        (str(foreign), "is not quillan's"),
                        (str(tmp_path / "no" / "such" / "folder.db"), "Could not open the ledger")):
        board = quillan_board_factory(state="app")
        r = run([quillan_bin, "-p", board.port, "-r", "fw.bin", "--ledger", where], cwd=tmp_path)
        assert r.returncode == 3, where
        assert says in r.stderr.decode(), (where, r.stderr)
        board.stop()
        assert [line for line in board.log() if line.event == "rx"] == [], where


class socket_free_port:
    def __enter__(self):
        import socket
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        return self.s.getsockname()[1]

    def __exit__(self, *exc):
        self.s.close()


def requests_before_erase(board):
    kinds = [line.kind for line in board.log() if line.event == "rx"]
    return kinds[:kinds.index("erase")]


def test_board_id_is_read_before_anything_is_erased(quillan_bin, ledger_tool, quillan_board_factory, tmp_path):
    identity = bytes.fromhex("0123456789abcdef00ff7e42") + b"SN-000042"
    (tmp_path / "fw.bin").write_bytes(IMAGE)
    where = str(tmp_path / "ledger.db")
    for given, wanted in (("0x0800C000", identity[:12]), ("0x0800C000:21", identity)):
        board = quillan_board_factory(state="app", memory={0x0800C000: identity})
        r = run([quillan_bin, "-p", board.port, "-r", "fw.bin", "--ledger", where, "--board-id", given], cwd=tmp_path)
        assert r.returncode != 3, r.stdout
        board.stop()
        assert "read" in requests_before_erase(board)
        rec = export(ledger_tool, where)[-1]
        assert rec["board_id"] == wanted.hex()
        listed = run([ledger_tool, "--ledger", where, "list", "--board-id", wanted.hex(), "--ndjson"], cwd="/")
        assert [json.loads(line)["uuid"] for line in listed.stdout.decode().splitlines()] == [rec["uuid"]]
    # Without the option no extra request goes out.
    board = quillan_board_factory(state="app", memory={0x0800C000: identity})
    run([quillan_bin, "-p", board.port, "-r", "fw.bin", "--ledger", where], cwd=tmp_path)
    board.stop()
    assert "read" not in requests_before_erase(board)
    assert export(ledger_tool, where)[-1]["board_id"] is None
