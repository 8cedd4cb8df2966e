"""A Python production script records its boards as the command line does: ledger= on the session's calls."""
import hashlib

import pytest

import quillan

IMAGE = bytes((i * 13 + 5) & 0xFF for i in range(4096))

pytestmark = pytest.mark.skipif(not hasattr(quillan._core, "Ledger"), reason="built without the ledger")


def test_calls_are_recorded_as_they_ended(quillan_ledger, quillan_board_factory, tmp_path):
    board = quillan_board_factory(state="app")
    (tmp_path / "fw.bin").write_bytes(IMAGE)
    with quillan.open(board.port) as session:
        info = session.update(tmp_path / "fw.bin", ledger=quillan_ledger)
        data = session.read_memory(quillan.APP_START, 256, ledger=quillan_ledger)
    silent = quillan_board_factory(faults=["silent"])
    with quillan.open(silent.port) as session, pytest.raises(quillan.Timeout):
        session.update(IMAGE, tries=1, ledger=quillan_ledger)

    update, readout, failed = quillan_ledger.list()
    assert update["operation"] == "update" and update["status"] == 0 and update["error"] is None
    assert (update["image_name"], update["image_format"], update["image_size"], update["image_sha256"]) == \
        (str(tmp_path / "fw.bin"), "raw", len(IMAGE), hashlib.sha256(IMAGE).hexdigest())
    assert update["version_after"] == info.version and update["version_before"]
    assert update["port"] == board.port and update["requests"] > 0 and update["bytes_out"] > len(IMAGE)
    assert readout["operation"] == "readout" and data == IMAGE[:256]
    assert readout["requests"] < update["requests"]  # each call's own figures
    assert (failed["status"], failed["error"], failed["image_name"]) == (3, "no_reply", None)
    assert failed["retries"] > 0
    assert quillan_ledger.find(update["uuid"]) == update
    assert quillan_ledger.verify() == []
    with pytest.raises(quillan.Error) as refused:
        session.update(IMAGE, ledger="ledger.db")
    assert refused.value.code == "invalid_argument"
