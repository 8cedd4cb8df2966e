"""The Python examples of the README and of docs/, run as they stand there."""

import pathlib
import re
import subprocess
import sys

import pytest

import quillan
from images import intel_hex, pattern

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_section() -> str:
    text = (ROOT / "README.md").read_text()
    return text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0] if "\n## From Python\n" in text else ""


DOCS = {"README": readme_section, "docs/python-module.md": lambda: (ROOT / "docs/python-module.md").read_text(),
        "docs/python.md": lambda: (ROOT / "docs/python.md").read_text()}


def example(doc: str, marker: str) -> str:
    blocks = [b for b in re.findall(r"```python\n(.*?)```", DOCS[doc](), re.S) if marker in b]
    if not blocks:
        pytest.skip(f"{doc} shows no such example")
    return blocks[0]


@pytest.mark.parametrize("doc", DOCS)
def test_the_session_example_updates_a_board(doc, quillan_board, tmp_path, capsys):
    session_example = example(doc, "def update_board")
    image = tmp_path / "firmware.hex"
    image.write_text(intel_hex(pattern(3000), quillan.APP_START))
    scope = {}
    exec(compile(session_example, doc, "exec"), scope)
    scope["update_board"](quillan_board.port, str(image))
    shown = capsys.readouterr().out
    assert "Image(3000 bytes: 0x08010200-0x08010e00)" in shown
    assert "BoardInfo(state='bootloader', version='BOOT 2.1')" in shown
    assert quillan_board.flash(quillan.APP_START, 3000) == pattern(3000)


def test_the_port_listing_example_runs(capsys):
    listing = example("docs/python.md", "list_ports()")
    exec(compile(listing, "docs/python.md", "exec"), {"quillan": quillan})
    assert len(capsys.readouterr().out.splitlines()) == len(quillan.list_ports())


@pytest.mark.parametrize("doc", ["README", "docs/python-module.md"])
def test_the_pytest_example_passes(doc, request, tmp_path):
    pytest_example = example(doc, "def test_")
    assert len(pytest_example.strip().splitlines()) <= 10
    (tmp_path / "test_firmware.py").write_text(pytest_example)
    board = request.config.getoption("quillan_board")
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "quillan.pytest_plugin",
               *([f"--quillan-board={board}"] if board else []), "test_firmware.py"]
    run = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout
