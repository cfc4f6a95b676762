// What the two runtime contexts over the vendor NPU library (QVNPURuntime over
// "vazorerod.so", QVNPUZCRuntime over "libqvnnmrt.so") share, written once: the entry
// points' types, opening the library, model init with dump mode, the end of the vendor
// context, and the queries with their log lines.
//
// Each runtime keeps these members among its own fields, in its own order; VendorFields
// hands the ones the shared steps need over by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime.h"

// ---- The library's entry points, as the library defines them -------------------------

using QvnnInitFn = int (*)(uint64_t* ctx, void* model, uint32_t size, uint32_t flags, void* extend);
using QvnnDestroyFn = int (*)(uint64_t ctx);
using QvnnQueryFn = int (*)(uint64_t ctx, uint32_t cmd, void* info, uint32_t size);
using QvnnRunFn = int (*)(uint64_t ctx, void* extend);
using QvnnInputsSetFn = int (*)(uint64_t ctx, uint32_t n, qvnn_input* inputs);
using QvnnOutputsGetFn = int (*)(uint64_t ctx, uint32_t n, qvnn_output* outputs, void* extend);
using QvnnOutputsReleaseFn = int (*)(uint64_t ctx, uint32_t n, qvnn_output* outputs);
using QvnnSetCoreMaskFn = int (*)(uint64_t ctx, uint32_t mask);
using QvnnSetInputShapeFn = int (*)(uint64_t ctx, TensorAttr* attr);
using QvnnCreateMemFn = IoMemory* (*)(uint64_t ctx, uint32_t size);
using QvnnSetIoMemFn = int (*)(uint64_t ctx, IoMemory* mem, TensorAttr* attr);
using QvnnDestroyMemFn = int (*)(uint64_t ctx, IoMemory* mem);

// ---- The loaded library ---------------------------------------------------------------

// A dlopen handle, closed when dropped.
class LibraryHandle {
  public:
    LibraryHandle() = default;
    ~LibraryHandle() { reset(); }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    bool operator==(std::nullptr_t) const { return handle_ == nullptr; }
    bool operator!=(std::nullptr_t) const { return handle_ != nullptr; }
    // Closes the library held, then holds `handle`.
    void reset(void* handle = nullptr);

  private:
    void* handle_ = nullptr;
};

// Opens `file_name` by its bare name (the loader's search path), else in $QVNPU_RT_DIR or,
// without that variable, in the working directory, with the warning lines of each failed
// attempt. 0, or -1 with nothing held.
int openVendorLibrary(const char* file_name, LibraryHandle* handle);

// Looks entry points up in one library and keeps the loader's reason for the first one
// missing (a later lookup that succeeds would clear it).
class EntryLookup {
  public:
    explicit EntryLookup(const LibraryHandle& library) : library_(library) {}

    // Sets *entry to the function named `name`, or null; true when it was found.
    template <typename Fn>
    bool find(const char* name, Fn* entry) {
        *entry = reinterpret_cast<Fn>(lookup(name));
        return *entry != nullptr;
    }
    // No lookup so far has failed.
    bool complete() const { return missing_ == 0; }
    const char* error() const { return error_.c_str(); }

  private:
    void* lookup(const char* name);

    const LibraryHandle& library_;
    int missing_ = 0;
    std::string error_;
};

// The error lines of a library that lacks an entry point: one of the entries looked up
// together, or qvnn_set_input_shape, which is looked up alone.
void reportMissingEntry(const char* file_name, const EntryLookup& lookup);
void reportMissingSetInputShape(const char* file_name, const EntryLookup& lookup);

template <typename Fn>
struct Entry {
    const char* name;
    Fn* slot;
};
template <typename Fn>
Entry<Fn> entry(const char* name, Fn* slot) {
    return Entry<Fn>{name, slot};
}

// Opens the library (openVendorLibrary), looks `entries` up together and tests them once,
// then qvnn_set_input_shape alone. 0; or -1, with the error line, the library closed and
// every entry null.
template <typename... Fns>
int loadVendorLibrary(const char* file_name, LibraryHandle* library,
                      QvnnSetInputShapeFn* set_input_shape, Entry<Fns>... entries) {
    if (openVendorLibrary(file_name, library) != 0) return -1;
    EntryLookup lookup(*library);
    (lookup.find(entries.name, entries.slot), ...);
    if (!lookup.complete()) {
        reportMissingEntry(file_name, lookup);
    } else if (!lookup.find("qvnn_set_input_shape", set_input_shape)) {
        reportMissingSetInputShape(file_name, lookup);
    } else {
        return 0;
    }
    library->reset();
    ((*entries.slot = nullptr), ...);
    *set_input_shape = nullptr;
    return -1;
}

// ---- Model init, dump mode and the end of the vendor context ---------------------------

// The members of one runtime that the shared steps read and write.
struct VendorFields {
    NNRuntime& rt;
    uint64_t& vendor_ctx;
    bool library_loaded;
    uint32_t create_flags;
    std::string& saved_log_level;
    std::string& saved_dump_quant;
    std::string& saved_dump_dir;
    QvnnInitFn qvnn_init;
    QvnnDestroyFn qvnn_destroy;
    QvnnQueryFn qvnn_query;
    QvnnSetInputShapeFn qvnn_set_input_shape;
};

// The whole file into `bytes`; false (with an error line) when it cannot be read. Only a
// regular file is read: the path comes from a client.
bool readModelFile(const char* path, std::vector<char>* bytes);

// Saves / puts back the dump-mode settings (environment and properties).
void storeEnvironment(const VendorFields& v);
void restoreEnvironment(const VendorFields& v);

// Dump mode when the flags ask for it, then qvnn_init on the model bytes or, with
// INIT_FLAG_MODEL_PATH, on the file the bytes name. 0, the vendor result, or -1.
int32_t initModel(const VendorFields& v, const void* model, int32_t size);

// Destroys the vendor context and puts the dump-mode settings back; nothing without one.
void endVendorContext(const VendorFields& v);

// ---- Queries --------------------------------------------------------------------------

// With a `heading`, the debug log gets it and then every record after its query; with
// null nothing is dumped.
//
// `n_input` and `input_attrs` from the library. 0; -1 without context or inputs.
int32_t queryInputs(const VendorFields& v, const char* heading);
// `n_output` and `output_attrs` from the library (their sizes are the caller's), refusing
// more outputs than `output_sizes` has room for. 0; -1 without context, outputs or room.
int32_t queryOutputAttrs(const VendorFields& v, const char* heading);
// `n` new records, each queried with `cmd` for its index.
void queryAttrs(const VendorFields& v, uint32_t cmd, uint64_t n,
                std::vector<std::unique_ptr<TensorAttr>>* attrs, const char* heading);
int32_t queryShapeRanges(const VendorFields& v);
int32_t setInputShape(const VendorFields& v, TensorAttr* attr);
// Checks the current attribute of input 0; the query result, or -1.
int queryCurrentInputAttr(const VendorFields& v);
int32_t queryCurrentAttrs(const VendorFields& v);
const char* queryPerfDetail(const VendorFields& v);
const char* queryMemoryInfo(const VendorFields& v);

// An output's byte size as the full runtime counts it: elements times element size, in
// 32 bits.
int32_t elementBytes(NNRuntime& rt, const TensorAttr& attr);
