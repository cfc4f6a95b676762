#!/usr/bin/env python3
"""Writes the seed corpus of the pcie_recv fuzz target into fuzz/corpus/pcie_recv/.

Input layout: option byte (bit 0: endpoint side), then one event per read-index request:
[flags][ready bitmap][rewrite mask][40 header bytes per slot in the mask].
"""
import os
import struct

OUT = os.path.join(os.path.dirname(__file__), "..", "corpus", "pcie_recv")
PART = 0xFFBF0
SEND = 0x444E4553


def header(seqnum, data_length, offset, length, handle=3):
    return struct.pack("<IiIIIIQII", SEND, handle, 0xCAFFE, data_length, 0,
                       ~SEND & 0xFFFFFFFF, seqnum, offset, length)


def event(bitmap, rewrites=(), flags=0):
    mask = 0
    body = b""
    for slot, h in sorted(rewrites):
        mask |= 1 << slot
        body += h
    return bytes([flags, bitmap, mask]) + body


SEEDS = {
    "one_part": b"\0" + event(1, [(0, header(0, 100, 0, 100))]),
    "empty_message_endpoint": b"\1" + event(4, [(2, header(7, 0, 0, 0))]),
    # Part 1 is ready before part 0: the receiver waits, then takes both in order.
    "overtaken": b"\0" + event(2, [(0, header(5, PART + 10, 0, PART)),
                                   (1, header(6, PART + 10, PART, 10))])
    + event(3) + event(2),
    # Two messages ready at once in reversed slots.
    "two_messages": b"\0" + event(3, [(0, header(9, 20, 0, 20)), (1, header(8, 30, 0, 30))])
    + event(1),
    "waits": b"\0" + event(1, [(0, header(1, 5, 0, 5))], flags=4 | 8) + event(0) + event(1),
    "failing_release": b"\0" + event(1, [(0, header(1, 5, 0, 5))], flags=2),
    "too_long": b"\0" + event(1, [(0, header(1, 10, 0, 11))]),
    "above_int_max": b"\0" + event(1, [(0, header(1, 0x80000000, 0, 10))]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
