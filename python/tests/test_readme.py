"""The README's "From Python" examples, run as they stand there."""

import pathlib
import re
import subprocess
import sys

import pytest

import quillan
from images import intel_hex, pattern

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_examples() -> list[str]:
    text = README.read_text()
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_session_example_updates_a_board(quillan_board, tmp_path, capsys):
    session_example = readme_examples()[0]
    image = tmp_path / "firmware.hex"
    image.write_text(intel_hex(pattern(3000), quillan.APP_START))
    scope = {}
    exec(compile(session_example, "README.md", "exec"), scope)
    scope["update_board"](quillan_board.port, str(image))
    shown = capsys.readouterr().out
    assert "Image(3000 bytes: 0x08010200-0x08010e00)" in shown
    assert "BoardInfo(state='bootloader', version='BOOT 2.1')" in shown
    assert quillan_board.flash(quillan.APP_START, 3000) == pattern(3000)


def test_the_pytest_example_passes(request, tmp_path):
    pytest_example = readme_examples()[1]
    assert len(pytest_example.strip().splitlines()) <= 10
    (tmp_path / "test_firmware.py").write_text(pytest_example)
    board = request.config.getoption("quillan_board")
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "quillan.pytest_plugin",
               *([f"--quillan-board={board}"] if board else []), "test_firmware.py"]
    run = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout
