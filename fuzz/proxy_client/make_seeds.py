#!/usr/bin/env python3
"""Writes the seed corpus of the proxy_client fuzz target into fuzz/corpus/proxy_client/.

Input layout: option byte (bits 0-1: clients - 1, bit 2: close the clients' sockets,
bit 3: raw peer bytes, bit 4: client lengths above 1 MiB kept as they are), then chunks
[tag][length][bytes]; tag % (K + 1) picks a client or, for K, the peer, whose chunk starts
with the handle choice.
"""
import os
import struct

OUT = os.path.join(os.path.dirname(__file__), "..", "corpus", "proxy_client")


def request(text=b""):
    return struct.pack("<iiii", 0, 0, 0, 0) + text[:32].ljust(32, b"\0")


def message(payload):
    return struct.pack("<i", len(payload)) + payload


def chunks(tag, data):
    out = b""
    for i in range(0, max(len(data), 1), 255):
        part = data[i:i + 255]
        out += bytes([tag, len(part)]) + part
    return out


def header(handle, length, magic_ok=True, ready=True):
    command = 0x444E4553
    magic = (~command & 0xFFFFFFFF) if magic_ok else 0x12345678
    status = 0x000CAFFE if ready else 0
    return struct.pack("<IiIIIIQ", command, handle, status, length, 0, magic, 0).ljust(1024, b"\0")


SEEDS = {
    "messages_and_reply": bytes([0]) + chunks(0, request() + message(b"hello") +
                                              message(bytes(range(200))))
    + chunks(1, b"\0reply"),
    "finddevs": bytes([0]) + chunks(0, request(b"cmd:finddevs")),
    "short_request": bytes([0]) + chunks(0, b"0123456789"),
    "length_zero": bytes([0]) + chunks(0, request() + message(b"a") + struct.pack("<i", 0)),
    "negative_length": bytes([0]) + chunks(0, request() + struct.pack("<i", -5)),
    "empty_peer_message": bytes([0]) + chunks(0, request() + message(b"a")) + chunks(1, b"\0"),
    "stranger_ids": bytes([1]) + chunks(0, request()) + chunks(1, request(b"x" * 32))
    + chunks(2, b"\x02to nobody") + chunks(2, b"\x03negative") + chunks(2, b"\x01second"),
    "four_clients": bytes([3]) + chunks(0, request() + message(b"zero"))
    + chunks(1, request(b"cmd:finddevs")) + chunks(2, b"short") + chunks(3, request() +
                                                                         message(b"three"))
    + chunks(4, b"\x00to zero") + chunks(4, b"\x03to three") + chunks(4, b"\x00"),
    "close_clients": bytes([4 | 1]) + chunks(0, request() + message(b"a" * 300))
    + chunks(1, request() + message(b"b")) + chunks(2, b"\x00x") + chunks(2, b"\x01y"),
    "huge_length": bytes([16]) + chunks(0, request() + struct.pack("<i", 0x7FFFFFFF) + b"abc"),
    "long_length_cut": bytes([0]) + chunks(0, request() + struct.pack("<i", 0x100003) + b"abc"),
    "raw_bad_magic": bytes([8]) + chunks(0, request() + message(b"m"))
    + chunks(1, header(0, 0, magic_ok=False)),
    "raw_not_ready": bytes([8]) + chunks(0, request()) + chunks(1, header(0, 0, ready=False)),
    "raw_good_frames": bytes([8]) + chunks(0, request() + message(b"m"))
    + chunks(1, header(0, 3) + b"abc" + header(0, 0)),
    "raw_half_frame": bytes([8]) + chunks(0, request()) + chunks(1, header(0, 100000) + b"ab"),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
