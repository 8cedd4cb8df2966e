"""Image files of every form, written here so that each test shows its bytes."""

import struct


def pattern(length: int, seed: int = 3) -> bytes:
    """Bytes that differ from their neighbours and from 0xFF blocks."""
    return bytes((i * 7 + seed) & 0xFF for i in range(length))


def intel_hex(data: bytes, address: int, *more: tuple[bytes, int]) -> str:
    """The bytes at the address, and further (bytes, address) pairs, as one file."""
    lines = []

    def record(kind: int, at: int, payload: bytes) -> None:
        body = bytes([len(payload), (at >> 8) & 0xFF, at & 0xFF, kind]) + payload
        lines.append(":" + body.hex().upper() + f"{(-sum(body)) & 0xFF:02X}")

    upper = None
    for part, start in ((data, address), *more):
        for offset in range(0, len(part), 16):
            at = start + offset
            if at >> 16 != upper:
                upper = at >> 16
                record(4, 0, struct.pack(">H", upper))
            record(0, at & 0xFFFF, part[offset:offset + 16])
    record(1, 0, b"")
    return "\n".join(lines) + "\n"


def elf(data: bytes, address: int) -> bytes:
    """A 32-bit little-endian ARM executable with one loaded segment and no sections."""
    header_size, segment_size = 52, 32
    offset = header_size + segment_size
    header = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header += struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, address, header_size, 0, 0x05000000, header_size,
                          segment_size, 1, 40, 0, 0)
    segment = struct.pack("<IIIIIIII", 1, offset, address, address, len(data), len(data), 5, 4)
    return header + segment + data
