import threading

import pytest

import quillan
from images import pattern
from quillan.pytest_plugin import _NullModem


def test_put_list_get_remove_against_a_serving_station(quillan_station, tmp_path):
    data = pattern(1200)
    local = tmp_path / "fw.bin"
    local.write_bytes(data)
    served = quillan_station.folder
    with quillan.open(quillan_station.port) as station:
        station.put(local, "copy.bin", verify=True)
        assert (served / "copy.bin").read_bytes() == data
        station.put(local)
        assert sorted(station.list()) == ["copy.bin", "fw.bin"]
        station.get("copy.bin", tmp_path / "back.bin", verify=True)
        assert (tmp_path / "back.bin").read_bytes() == data
        station.remove("copy.bin")
        assert not (served / "copy.bin").exists()
        with pytest.raises(quillan.Refused) as missing:
            station.get("copy.bin", tmp_path / "again.bin")
        assert str(missing.value) == "The serving station has no file copy.bin."
        with pytest.raises(FileNotFoundError) as unreadable:
            station.put(tmp_path / "no-such-file")
        assert isinstance(unreadable.value, quillan.FileError)
        assert str(unreadable.value) == f"Could not open {tmp_path / 'no-such-file'}: no such file or directory."
        with pytest.raises(FileNotFoundError) as uncreatable:
            station.get("fw.bin", tmp_path / "no-such-folder" / "fw.bin")
        assert isinstance(uncreatable.value, quillan.FileError)
        assert uncreatable.value.filename == str(tmp_path / "no-such-folder" / "fw.bin")


def test_a_session_serves_a_folder_of_its_own_and_nothing_outside_it(tmp_path):
    served = tmp_path / "served"
    served.mkdir()
    data = pattern(700)
    (tmp_path / "fw.bin").write_bytes(data)
    (tmp_path / "secret.bin").write_bytes(b"not to be served")
    line = _NullModem()
    stopped = threading.Event()
    failures = []

    def serve():
        try:
            with quillan.open(line.a) as station:
                station.serve(served, stop=stopped.is_set)
        except quillan.Error as e:
            failures.append(e)

    server = threading.Thread(target=serve)
    server.start()
    try:
        with quillan.open(line.b) as master:
            master.put(tmp_path / "fw.bin", "fw.bin", verify=True)
            assert (served / "fw.bin").read_bytes() == data
            assert master.list() == ["fw.bin"]
            # Names that lead out of the folder are refused, whichever way they go.
            for name in ("../outside.bin", "./../outside.bin"):
                with pytest.raises(quillan.Refused):
                    master.put(tmp_path / "fw.bin", name)
            with pytest.raises(quillan.Refused):
                master.get("../secret.bin", tmp_path / "fetched.bin")
        assert not (tmp_path / "outside.bin").exists()
        assert not (tmp_path / "fetched.bin").exists()
    finally:
        stopped.set()
        server.join(timeout=10)
        line.close()
    assert not server.is_alive() and failures == []


def test_serving_a_folder_that_cannot_be_read_fails_before_serving(quillan_board, tmp_path):
    with quillan.open(quillan_board.port) as station, pytest.raises(quillan.FileError) as failed:
        station.serve(tmp_path / "missing", stop=lambda: True)
    assert failed.value.code == "file_open_failed"
