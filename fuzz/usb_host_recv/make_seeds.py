#!/usr/bin/env python3
"""Writes the seed corpus of the usb_host_recv fuzz target into fuzz/corpus/usb_host_recv/.

Input layout: option byte (bits 0-3: a timeout every n * 512 bytes, bit 4: the stream ends
with a transfer error), then the bytes the board sends: frames of a 1024-byte header block
and the payload filled up to whole 1024-byte blocks.
"""
import os
import struct

OUT = os.path.join(os.path.dirname(__file__), "..", "corpus", "usb_host_recv")


def frame(handle, payload, length=None):
    command = 0x444E4553
    length = len(payload) if length is None else length
    header = struct.pack("<IiIIIIQ", command, handle, 0x000CAFFE, length, 0,
                         ~command & 0xFFFFFFFF, 0).ljust(1024, b"\0")
    fill = (-len(payload)) % 1024
    return header + payload + b"\0" * fill


SEEDS = {
    "empty_message": bytes([0]) + frame(3, b""),
    "one_byte": bytes([0]) + frame(1, b"x"),
    "two_messages_in_pieces": bytes([1]) + frame(1, bytes(range(256)) * 6) + frame(2, b"ab"),
    "ends_with_an_error": bytes([0x13]) + frame(5, b"hello") + frame(6, b"cut")[:1500],
    "length_above_int_max": bytes([0]) + frame(1, b"", length=0x80000001),
    "payload_cut_short": bytes([0]) + frame(4, b"y" * 3000)[:2500],
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
