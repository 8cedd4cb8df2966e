"""The port listing and the USB selectors."""

import subprocess

import pytest

import quillan

FTDI = quillan.PortInfo("/dev/ttyUSB0", "ttyUSB0", "ftdi_sio", True, 0x0403, 0x6001, "A10K", "FTDI", "FT232R")
TWIN = FTDI._replace(path="/dev/ttyUSB1", name="ttyUSB1", serial="B20K")
CP210 = quillan.PortInfo("/dev/ttyUSB2", "ttyUSB2", "cp210x", True, 0x10C4, 0xEA60)
UART = quillan.PortInfo("/dev/ttyS0", "ttyS0", "serial")


def test_list_ports_shows_what_the_command_line_lists(request):
    listed = subprocess.run([request.config.getoption("quillan"), "--list-ports"], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    ports = quillan.list_ports()
    if not ports:
        assert listed == ["No serial port found."]
        return
    assert [line.split()[0] for line in listed[1:]] == [p.path for p in ports]
    for line, p in zip(listed[1:], ports):
        assert line.split()[1] == (p.driver or "-")
        assert all(isinstance(getattr(p, f), t) for f, t in (("path", str), ("usb", bool), ("vendor_id", int)))


@pytest.mark.parametrize("selector, picked", [
    ("usb:0403:6001:A10K", "/dev/ttyUSB0"),
    ("usb-serial:B20K", "/dev/ttyUSB1"),
    ("usb:10c4:EA60", "/dev/ttyUSB2"),
    (FTDI.selector, "/dev/ttyUSB0"),
])
def test_a_selector_picks_its_one_adapter(selector, picked):
    assert quillan.find_port(selector, [UART, FTDI, TWIN, CP210]) == picked


@pytest.mark.parametrize("selector, ports, cls, text", [
    ("usb:0403:6001", [FTDI, TWIN], quillan.Error,
     "2 serial ports match usb:0403:6001: /dev/ttyUSB0 (usb:0403:6001:A10K), /dev/ttyUSB1 (usb:0403:6001:B20K)."),
    ("usb-serial:C30K", [UART, FTDI], quillan.PortError,
     "No serial port matches usb-serial:C30K; the USB serial ports present: /dev/ttyUSB0 (usb:0403:6001:A10K)."),
    ("usb:1234:5678", [UART], quillan.PortError,
     "No serial port matches usb:1234:5678, and no USB serial port is present."),
    ("usb-serial:", [FTDI], quillan.Error,
     "usb-serial: is not a port selector (usb:VID:PID, usb:VID:PID:SERIAL or usb-serial:SERIAL)."),
])
def test_a_selector_that_picks_no_one_port_says_why(selector, ports, cls, text):
    with pytest.raises(cls) as failed:
        quillan.find_port(selector, ports)
    assert type(failed.value) is cls and str(failed.value) == text
    assert UART.selector is None
