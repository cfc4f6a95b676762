#!/usr/bin/env python3
"""Writes the seed corpus of the zero_copy_layout fuzz target into
fuzz/corpus/zero_copy_layout/: outputs as the reference runtime keeps them (NC1HWC2 of
INT8, INT16, FP16 and FP32, channels beyond one block, padded native dims, several
batches) and plain copies. The head layout is described in zero_copy_layout_fuzz.cpp.
"""
import os
import struct

OUT = os.path.join(os.path.dirname(__file__), "..", "corpus", "zero_copy_layout")
NCHW, NHWC, NC1HWC2, UNDEFINED = 0, 1, 2, 3
FP32, FP16, INT8, INT16 = 0, 1, 2, 4
SIZE = {FP32: 4, FP16: 2, INT8: 1, INT16: 2}


def seed(native_fmt, native_type, native_dims, required_fmt, required_dims, sws=(0, 0),
         dest=None, memory=None):
    elements = 1
    for d in native_dims:
        elements *= d
    if memory is None:
        memory = elements * SIZE[native_type]
    wanted = 1
    for d in required_dims:
        wanted *= d
    if dest is None:
        dest = wanted * SIZE[native_type]
    head = bytes([native_fmt, native_type, len(native_dims), required_fmt, native_type,
                  len(required_dims)])
    head += bytes((list(native_dims) + [0] * 5)[:5]) + bytes((list(required_dims) + [0] * 4)[:4])
    head += struct.pack("<HHH", sws[0], sws[1], dest) + bytes([SIZE[native_type], 0, 0])
    assert len(head) == 24
    return head + bytes(i % 251 for i in range(memory))


SEEDS = {
    "int8_nchw": seed(NC1HWC2, INT8, [1, 1, 2, 2, 16], NCHW, [1, 3, 2, 2]),
    "int8_nhwc": seed(NC1HWC2, INT8, [1, 1, 2, 2, 16], NHWC, [1, 2, 2, 3]),
    "int16_nchw": seed(NC1HWC2, INT16, [1, 1, 3, 4, 8], NCHW, [1, 2, 3, 4]),
    "fp16_nhwc": seed(NC1HWC2, FP16, [1, 1, 2, 3, 8], NHWC, [1, 2, 3, 4]),
    "fp32_nchw": seed(NC1HWC2, FP32, [1, 2, 2, 2, 4], NCHW, [1, 6, 2, 2]),
    "two_blocks_nhwc": seed(NC1HWC2, INT8, [1, 2, 2, 3, 16], NHWC, [1, 2, 3, 20]),
    "padded": seed(NC1HWC2, INT8, [1, 1, 3, 3, 16], NCHW, [1, 2, 2, 2]),
    "batches": seed(NC1HWC2, INT8, [3, 1, 2, 2, 16], NHWC, [3, 2, 2, 3]),
    "undefined_copy": seed(NC1HWC2, INT8, [1, 1, 2, 2, 16], UNDEFINED, [1, 3, 2, 2],
                           sws=(64, 48), dest=64),
    "plain_copy": seed(NCHW, FP32, [1, 3, 1, 2], NCHW, [1, 3, 1, 2], sws=(24, 24)),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
