"""A board on another machine: quillan.open("rfc2217://...") through a real ser2net."""
import os
import socket
import subprocess
import time

import pytest

import quillan

SER2NET = next((p for p in ("/usr/sbin/ser2net", "/usr/bin/ser2net") if os.access(p, os.X_OK)), None)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def ser2net(quillan_board, tmp_path):
    """ser2net in the foreground exporting the board's pty in RFC 2217 mode; yields (url, process)."""
    if SER2NET is None:
        pytest.skip("ser2net is not installed (scripts/setup.sh installs it); remote ports untested")
    port = _free_port()
    config = tmp_path / "ser2net.yaml"
    config.write_text("%YAML 1.1\n---\nconnection: &board\n"
                      f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                      f"  connector: serialdev,{quillan_board.port},115200n81,local\n")
    server = subprocess.Popen([SER2NET, "-n", "-d", "-c", str(config)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                server.kill()
                pytest.fail("ser2net did not come up")
            time.sleep(0.02)
    yield f"rfc2217://127.0.0.1:{port}", server
    server.kill()
    server.wait()


def test_a_remote_board_answers_and_a_dropped_connection_raises_port_lost(ser2net):
    url, server = ser2net
    with quillan.open(url) as board:
        assert board.port == url
        assert board.settings == "115200 8N1"
        assert board.identify().state == "bootloader"
        server.kill()
        server.wait()
        with pytest.raises(quillan.PortLost) as lost:
            board.identify()
    assert str(lost.value).startswith(f"The port {url} was lost: ")
    assert lost.value.code == "port_lost"


@pytest.mark.parametrize("url, error, text", [
    ("rfc2217://127.0.0.1", quillan.Error,
     "Malformed port address rfc2217://127.0.0.1, expected rfc2217://HOST:PORT or tcp://HOST:PORT"),
    ("tcp://127.0.0.1:1", quillan.PortError, "Could not connect to tcp://127.0.0.1:1: connection refused"),
])
def test_an_unusable_address_raises_with_one_line(url, error, text):
    with pytest.raises(error) as failed:
        quillan.open(url)
    assert str(failed.value).startswith(text)
    assert "\n" not in str(failed.value)
