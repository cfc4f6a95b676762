#!/usr/bin/env python3
"""Writes the seed corpus of the usb_framing_recv fuzz target into
fuzz/corpus/usb_framing_recv/.

Input layout: option byte (bit 0 short reads, bit 1 empty reads, bit 2 one failing read,
bit 3 echo, bit 4 echo from adopted memory), a byte shaping the read calls, then the
endpoint's bytes: frames of a 1024-byte header block and the payload in whole blocks.
"""
import os
import struct

OUT = os.path.join(os.path.dirname(__file__), "..", "corpus", "usb_framing_recv")
SEND = 0x444E4553


def frame(payload, length=None, handle=1):
    length = len(payload) if length is None else length
    header = struct.pack("<IiIIIIQ", SEND, handle, 0x000CAFFE, length, 0, ~SEND & 0xFFFFFFFF, 0)
    block = header.ljust(1024, b"\0")
    fill = (-len(payload)) % 1024
    return block + payload + b"\xee" * fill


def pattern(n, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


SEEDS = {
    "empty_message": bytes([0, 0]) + frame(b""),
    "one_byte": bytes([8, 0]) + frame(b"x"),
    "block_edges": bytes([8, 1]) + frame(pattern(1023, 1)) + frame(pattern(1024, 2))
    + frame(pattern(1025, 3)),
    "short_and_empty_reads": bytes([3, 5]) + frame(pattern(3000, 4)) + frame(b""),
    "adopted_echo": bytes([24, 2]) + frame(pattern(1500, 5)) + frame(pattern(2048, 6)),
    "failing_read": bytes([4, 3]) + frame(pattern(4096, 7)),
    "length_above_int_max": bytes([0, 0]) + frame(b"", length=0x80000000) + frame(b"ok"),
    "cut_short": bytes([1, 0]) + frame(pattern(5000, 8))[:3000],
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
