import pytest

import quillan
from images import pattern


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
