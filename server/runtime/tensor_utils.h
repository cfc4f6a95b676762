// Small helpers the handlers and runtimes share: checks and printed names of the tensor
// codes, one-line debug dumps of the vendor records, removal of a file tree, wall-clock
// readings and an MD5 digest as text.
#pragma once

#include <cstdint>
#include <memory>

#include "nn_runtime.h"

// Printed names of the tensor codes; "UNKNOW" for a value outside its table.
const char* get_format_string(uint32_t fmt);
const char* get_type_string(uint32_t type);
const char* get_qnt_type_string(uint32_t qnt_type);

// The code when it is known (quantisation 0-2, data type 0-9), else 255 with an error line.
uint32_t mapQntType(uint32_t qnt_type);
uint32_t mapDataType(uint32_t type);

// Debug lines describing one record.
void dumpTensorAttr(const TensorAttr* attr);
void dumpShapeRange(const ShapeRange* range);

// Removes a file, a symbolic link (never what it points to) or a whole directory tree.
// 0, or -1 when the status of `path` cannot be read. Nothing at `path` is 0.
int removePath(const char* path);

// Wall clock since the epoch.
int64_t now_ms();
int64_t now_us();

// MD5 (RFC 1321) of `length` bytes at `data`, as 32 upper-case hex digits and a NUL.
// A negative length digests nothing.
std::unique_ptr<char[]> md5_hex(const void* data, int32_t length);
