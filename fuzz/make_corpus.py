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


# Firmware images as text: Intel HEX and S-records, good and with faults.
def ihex(rtype, offset, data=b""):
    body = bytes([len(data), offset >> 8, offset & 0xFF, rtype]) + data
    return ":%s%02X\n" % (body.hex().upper(), (-sum(body)) & 0xFF)


def srec(rtype, address, data=b""):
    width = [2, 2, 3, 4, 0, 2, 3, 4, 3, 2][rtype]
    body = bytes([width + len(data) + 1]) + address.to_bytes(width, "big") + data
    return "S%d%s%02X\n" % (rtype, body.hex().upper(), ~sum(body) & 0xFF)


FW = bytes((i * 37 + 11) & 0xFF for i in range(80))
hex_good = (ihex(4, 0, b"\x08\x01") + "".join(ihex(0, 0x0200 + i, FW[i:i + 16]) for i in range(0, 80, 16)) +
            ihex(5, 0, b"\x08\x01\x02\x00") + ihex(1, 0))
write("fuzz_image", "hex_good", hex_good.encode())
write("fuzz_image", "hex_crlf_lower", hex_good.replace("\n", "\r\n").lower().encode())
write("fuzz_image", "hex_segment_and_across", (ihex(2, 0, b"\xF0\x00") + ihex(0, 0xFFF8, FW[:16]) +
                                              ihex(4, 0, b"\x08\x01") + ihex(0, 0xFFF8, FW[:16]) +
                                              ihex(3, 0, b"\x00\x00\x01\x00") + ihex(1, 0)).encode())
write("fuzz_image", "hex_faults", (ihex(4, 0, b"\x08\x01") + ihex(0, 0x0200, FW[:16]) + ihex(0, 0x0208, FW[:4]) +
                                  ":10020000FF\n\n" + ihex(7, 0) + ihex(1, 0) + ihex(0, 0, b"\x01")).encode())
write("fuzz_image", "hex_end_only", ihex(1, 0).encode())
srec_good = (srec(0, 0, b"fw") + "".join(srec(3, 0x08010200 + i, FW[i:i + 16]) for i in range(0, 80, 16)) +
             srec(5, 5) + srec(7, 0x08010200))
write("fuzz_image", "srec_good", srec_good.encode())
write("fuzz_image", "srec_s1_s2_s6_s8_s9", (srec(1, 0x0200, FW[:8]) + srec(2, 0x010200, FW[:8]) + srec(6, 2) +
                                           srec(8, 0) + srec(9, 0)).encode())
write("fuzz_image", "srec_faults", (srec(3, 0x0803FFF8, FW[:16]) + "S4030000FC\nS31508010200\n" +
                                   srec(5, 9) + srec(7, 0, b"\x01")).encode())


# Firmware images as ELF executables: header, program headers, the parts'
# bytes from offset 0x200, then section headers (none, one per part, a comment).
def elf(parts, sections=True, headers_in_first=False, ident=b"\x7fELF\x01\x01\x01"):
    phnum = len(parts) + 1
    body = bytearray(0x200)
    offsets = []
    for _, _, data, _ in parts:
        body += bytes(-len(body) % 4)
        offsets.append(len(body))
        body += data
    phdrs = b""
    for i, (vaddr, paddr, data, bss) in enumerate(parts):
        below = offsets[0] if i == 0 and headers_in_first else 0
        phdrs += struct.pack("<8I", 1, offsets[i] - below, vaddr - below, paddr - below, len(data) + below,
                             len(data) + below + bss, 5, 4)
    phdrs += struct.pack("<8I", 0x6474E551, 0, 0, 0, 0, 0, 6, 0)
    shoff = shnum = 0
    if sections:
        comment_at = len(body)
        body += b"build\0" + bytes(-(len(body) + 6) % 4)
        shoff = len(body)
        shdrs = bytes(40)
        for i, (vaddr, paddr, data, _) in enumerate(parts):
            shdrs += struct.pack("<10I", 0, 1, 2 | (4 if vaddr == paddr else 1), vaddr, offsets[i], len(data), 0, 0, 4, 0)
        shdrs += struct.pack("<10I", 0, 1, 0, 0, comment_at, 6, 0, 0, 1, 0)
        body += shdrs
        shnum = len(parts) + 2
    header = ident.ljust(16, b"\0") + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, parts[0][0] | 1, 52, shoff, 0, 52, 32,
                                                  phnum, 40, shnum, 0)
    body[0:52] = header
    body[52:52 + len(phdrs)] = phdrs
    return bytes(body)


FIRMWARE_ELF = [(0x08010200, 0x08010200, FW, 0), (0x20000000, 0x08010250, FW[:24], 64),
                (0x08020000, 0x08020000, FW[:8], 0)]
write("fuzz_image", "elf_good", elf(FIRMWARE_ELF))
write("fuzz_image", "elf_without_sections", elf(FIRMWARE_ELF, sections=False))
write("fuzz_image", "elf_headers_in_first_segment", elf(FIRMWARE_ELF, headers_in_first=True))
write("fuzz_image", "elf_small_area", elf([(0x100, 0x100, FW[:40], 0), (0x2000, 0x128, FW[:8], 8)]))
write("fuzz_image", "elf_big_endian", elf(FIRMWARE_ELF, ident=b"\x7fELF\x01\x02\x01"))
write("fuzz_image", "elf_64_bit", elf(FIRMWARE_ELF, ident=b"\x7fELF\x02\x01\x01"))

# Telnet / RFC 2217 server streams (the first byte picks where the stream is split).
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254


def sub(*body):
    return bytes([IAC, SB, 44]) + bytes(body).replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


GREETING = bytes([IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44])
ANSWERS = sub(101, 0, 1, 0xC2, 0) + sub(102, 8) + sub(103, 1) + sub(104, 1) + sub(105, 1)
write("fuzz_telnet", "greeting", b"\x07" + GREETING + sub(107, 0))
write("fuzz_telnet", "settings_answered", b"\x20" + ANSWERS + b"\x3f\x01\xff\xff\x02")
write("fuzz_telnet", "rate_with_iac", b"\x05" + sub(101, 0, 1, 0xFF, 0xFF) + sub(112, 1))
write("fuzz_telnet", "foreign_options", b"\x09" + bytes([IAC, DO, 24, IAC, WILL, 31, IAC, SB, 24, 1, IAC, SE, IAC, 241]))
write("fuzz_telnet", "unterminated_sub", b"\x03" + bytes([IAC, SB, 44, 101, 0, IAC, DO, 0, 0x41]))
