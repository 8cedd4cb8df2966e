#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def frame(cls, cmd, data=b"", seq=1, a=1, b=0):
    body = bytes([0x3F, a, b, seq, cls, cmd]) + struct.pack(">H", len(data)) + data
    return body + struct.pack(">H", crc16(body))


def record(cls, cmd, data=b"", seq=1, a=1, b=0):
    return bytes([a, b, seq, cls, cmd]) + struct.pack(">H", len(data)) + data


def write(target, name, content):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(content)


TOOL_ID = b"QX_TOOL170418A\0"

# Byte streams for the receiver.
write("fuzz_frame", "version", frame(1, 2, TOOL_ID))
write("fuzz_frame", "run_app", frame(3, 6))
write("fuzz_frame", "block", frame(2, 2, struct.pack(">I", 0x08010200) + bytes(range(128))))
write("fuzz_frame", "max_len", frame(3, 0x21, bytes(502)))
write("fuzz_frame", "too_long", bytes([0x3F, 1, 0, 1, 3, 0x21, 0x01, 0xF7]) + bytes(20))
write("fuzz_frame", "bad_crc_then_good", frame(3, 6)[:-1] + b"\x00" + b"xyz" + frame(1, 4, b"\x80\x08\x01\x02\x00"))
write("fuzz_frame", "garbage", b"\x00\xff\x3e\x40" * 8 + frame(3, 9, bytes(8)))

# Request records for the serving side.
def create(name, size):
    return record(3, 0x20, struct.pack(">I", size) + name + b"\0")

write("fuzz_serve", "put", create(b"new.bin", 700) + record(3, 0x21, bytes(502)) +
      record(3, 0x21, b"x" * 198) + record(3, 0x21))
write("fuzz_serve", "get", record(3, 0x23, b"a.bin") + record(3, 0x24) * 4)
write("fuzz_serve", "get_sub", record(3, 0x23, b"sub/b.bin") + record(3, 0x24) * 3)
write("fuzz_serve", "get_empty", record(3, 0x23, b"empty.bin") + record(3, 0x24))
write("fuzz_serve", "escape", create(b"../x", 1) + record(3, 0x23, b"/etc/passwd") +
      record(3, 0x38, b"..\\a.bin") + record(3, 0x23, b"C:a.bin"))
write("fuzz_serve", "dir_mac_remove", record(3, 0x25) + record(3, 0x29, b"0123456789ABCDEF") +
      record(3, 0x38, b"a.bin") + record(3, 0x30) + record(3, 0x19, b"\x10"))
write("fuzz_serve", "version_and_classes", record(1, 2, TOOL_ID) + record(1, 4, b"\x80\x08\x01\x02\x00") +
      record(2, 2, bytes(132)) + record(0, 0) + record(7, 0x55, b"zz"))
write("fuzz_serve", "repeat", create(b"r.bin", 10) + record(3, 0x21, b"abcde", seq=3) +
      record(3, 0x21, b"abcde", seq=3) + record(3, 0x21, b"abcde", seq=4))
write("fuzz_serve", "long_names", record(3, 0x20, b"\0\0\0\1" + b"n" * 300) + record(3, 0x23, b"m" * 256) +
      record(3, 0x20, b"\0\0"))
write("fuzz_serve", "links_fifo_folder", record(3, 0x23, b"fifo") + create(b"fifo", 3) + record(3, 0x21, b"abc") +
      create(b"v", 5) + record(3, 0x21, b"hello") + record(3, 0x21) + create(b"out/x", 1) +
      create(b"dangling", 2) + record(3, 0x23, b"out/victim") + record(3, 0x38, b"v") +
      record(3, 0x38, b"sub") + record(3, 0x38, b"out/victim") + record(3, 0x23, b"sub"))
write("fuzz_serve", "device_names", create(b"nul.txt", 1) + create(b"sub/CON", 1) + record(3, 0x23, b"a.bin:s") +
      record(3, 0x38, b"COM1"))

# Command lines, arguments separated by zero bytes.
def argv(*args):
    return b"\0".join(a.encode() for a in args)

write("fuzz_options", "download", argv("-p", "/dev/ttyS0", "-b", "921600", "-vr", "image.bin"))
write("fuzz_options", "readout", argv("-w", "out.bin", "-l", "0x100", "-g", "0x08010200"))
write("fuzz_options", "serve", argv("-s", "--", "-r", "x.bin"))
write("fuzz_options", "files", argv("-W", "a.bin", "-R", "b.bin", "-D", ".", "-M", "c", "-n", "-c"))
write("fuzz_options", "errors", argv("-x", "-b", "1000", "-pCOM12", "extra", "-", "-l"))
write("fuzz_options", "numbers", argv("-l", "-1", "-g", "0777", "-b", "0x1c200", "-w", "o", "-r", "i"))
