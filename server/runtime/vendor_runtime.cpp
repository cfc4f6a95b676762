/*
 * Drives the vendor NPU library through function pointers found at run time, and copies its
 * answers into an NNRuntime. A context starts in initModel, from bytes or a model file, and ends
 * in endVendorContext; dump mode changes process-wide environment variables and system properties
 * between the two. The attribute queries build on each other: queryInputs and queryOutputAttrs
 * create the records and counts that queryShapeRanges and queryCurrentAttrs later walk. State
 * lives in the runtime, not here: VendorFields is passed as const, but its reference members still
 * write through to the runtime's context handle and saved settings. The query steps that use the
 * context test it for 0 or rely on a caller that did.
 */
#include "vendor_runtime.h"

#include <android-base/properties.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server_log.h"
#include "tensor_utils.h"

namespace {

constexpr const char* kLibraryDirEnv = "QVNPU_RT_DIR";
constexpr const char* kDefaultDumpDir = "/data/dumps";
constexpr const char* kEnvLogLevel = "QVNN_LOG_LEVEL";
constexpr const char* kEnvDumpDir = "QVNN_DUMP_DIR";
constexpr const char* kEnvDumpQuant = "QVNN_DUMP_QUANT";
constexpr const char* kPropLogLevel = "persist.vendor.qvnn.log.level";
constexpr const char* kPropDumpDir = "persist.vendor.qvnn.dump.dir";
constexpr const char* kPropDumpQuant = "persist.vendor.qvnn.dump.quant";
constexpr const char* kDumpLogLevel = "5";
constexpr const char* kDumpQuant = "2";
// mkdir applies the process umask to this mode, so with umask 022 the directory ends up as 0755.
constexpr mode_t kDumpDirMode = 0775;
constexpr size_t kLibraryPathSize = 1024;
constexpr size_t kPropertyBufferSize = 256;
constexpr size_t kMemoryTextSize = 1024;

// The property's value, or an empty text when it does not exist; `found` tells which.
std::string read_property(const char* name, bool* found = nullptr) {
    char value[kPropertyBufferSize] = {};
    const prop_info* pi = __system_property_find(name);
    if (found) *found = pi != nullptr;
    if (pi != nullptr) __system_property_read(pi, nullptr, value);
    return value;
}

// dlerror clears the message as it returns it, so this must be called once per failure; a second
// call would give the fallback text.
const char* loader_error() {
    const char* error = dlerror();
    return error ? error : "unknown error";
}

// unique_ptr skips its deleter for a null pointer, so fclose is not called when the open failed.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// Picks the dump directory by rising priority: the default, then the environment variable, then
// the property. With the variable at "/a" and the property at "/b", dump_dir becomes "/b"; with
// neither set, the default is written to both.
void prepareDumpMode(const VendorFields& v) {
    std::string& dump_dir = v.rt.dump_dir;
    dump_dir = kDefaultDumpDir;
    // The settings must be saved before the first setenv below, or the values restored later would
    // be the ones dump mode wrote.
    storeEnvironment(v);
    setenv(kEnvLogLevel, kDumpLogLevel, 1);
    bool dump_quant = (v.create_flags & INIT_FLAG_DUMP_QUANT) != 0;
    if (dump_quant) setenv(kEnvDumpQuant, kDumpQuant, 1);
    if (const char* dir = getenv(kEnvDumpDir)) {
        dump_dir = dir;
    } else {
        setenv(kEnvDumpDir, dump_dir.c_str(), 1);
    }
    android::base::SetProperty(kPropLogLevel, kDumpLogLevel);
    if (dump_quant) android::base::SetProperty(kPropDumpQuant, kDumpQuant);
    std::string dir = read_property(kPropDumpDir);
    if (!dir.empty()) {
        dump_dir = dir;
    } else {
        android::base::SetProperty(kPropDumpDir, dump_dir);
    }

    struct stat st;
    // lstat looks at the path itself, so a dangling symbolic link also counts as existing and is
    // removed before mkdir, which would fail on it. Earlier dumps in the directory are lost here.
    if (lstat(dump_dir.c_str(), &st) == 0) {
        SLOGW("dump directory: %s is already existed, remove it!\n", dump_dir.c_str());
        removePath(dump_dir.c_str());
    }
    // A failed mkdir is only logged, and init goes on.
    if (mkdir(dump_dir.c_str(), kDumpDirMode) != 0) {
        SLOGW("create dump directory: %s failed\n", dump_dir.c_str());
    }
}

int32_t initFromFile(const VendorFields& v, const void* path_bytes, int32_t size) {
    // The client's bytes carry their length separately and need no terminator; the string copy
    // adds the one open() requires.
    std::string path(static_cast<const char*>(path_bytes), static_cast<size_t>(size));
    std::vector<char> model;
    if (!readModelFile(path.c_str(), &model)) return -1;
    // readModelFile refuses files above INT32_MAX bytes, so the cast to 32 bits loses nothing.
    int ret = v.qvnn_init(&v.vendor_ctx, model.data(), static_cast<uint32_t>(model.size()),
                          v.create_flags, nullptr);
    if (ret < 0) {
        SLOGE("qvnn_init fail! ret=%d\n", ret);
        v.vendor_ctx = 0;
        return ret;
    }
    // The library's 0 or more is success, as for a model given as bytes.
    return 0;
}

// The library's input or output count (a failed query reads as 0).
uint32_t queryIoCount(const VendorFields& v, bool outputs) {
    IoCount count{};
    v.qvnn_query(v.vendor_ctx, QVNN_QUERY_IO_COUNT, &count, sizeof(count));
    return outputs ? count.n_output : count.n_input;
}

}  // namespace

// Closing may unload the library, so entry points looked up through the old handle must not be
// called afterwards.
void LibraryHandle::reset(void* handle) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = handle;
}

int openVendorLibrary(const char* file_name, LibraryHandle* handle) {
    // RTLD_NOW resolves the library's undefined functions during the load, so a missing dependency
    // shows up here and not at a later call. The argument is evaluated first, so the new handle is
    // open before reset closes the old one.
    handle->reset(dlopen(file_name, RTLD_NOW));
    if (*handle != nullptr) return 0;
    SLOGW("try to dlopen %s fail: %s, it will try another path again\n", file_name, loader_error());
    char path[kLibraryPathSize] = {};
    const char* dir = getenv(kLibraryDirEnv);
    int length;
    if (dir != nullptr) {
        length = snprintf(path, sizeof(path), "%s/%s", dir, file_name);
    } else {
        SLOGW("get env %s failed, use CWD path\n", kLibraryDirEnv);
        length = snprintf(path, sizeof(path), "./%s", file_name);
    }
    // A directory too long for the path buffer is not tried: a cut path could name
    // another file.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        SLOGW("try to dlopen %s fail: %s\n", path, strerror(ENAMETOOLONG));
        return -1;
    }
    handle->reset(dlopen(path, RTLD_NOW));
    if (*handle == nullptr) {
        SLOGW("try to dlopen %s fail: %s\n", path, loader_error());
        return -1;
    }
    SLOGD("dlopen %s successfully!\n", path);
    return 0;
}

void* EntryLookup::lookup(const char* name) {
    // Clears any older loader error, so that the text read after a failed dlsym belongs to this
    // lookup.
    dlerror();
    void* entry = dlsym(library_.get(), name);
    // The counter goes up on each miss, but only the first one, when it was still 0, stores its
    // text.
    if (entry == nullptr && missing_++ == 0) error_ = loader_error();
    return entry;
}

void reportMissingEntry(const char* file_name, const EntryLookup& lookup) {
    SLOGE("dlsym %s fail: %s\n", file_name, lookup.error());
}

// loadVendorLibrary looks this entry up only after the others were found, so the first error kept
// by the lookup is the one for this entry.
void reportMissingSetInputShape(const char* file_name, const EntryLookup& lookup) {
    SLOGE("dlsym qvnn_set_input_shape %s fail: %s, reuqired vazorerod.so >= 1.4.4!\n", file_name,
          lookup.error());
}

// The whole file, or nothing. The path comes from a client: only a regular file is read,
// and it is opened without blocking, so a named pipe cannot hold the main thread, and
// without taking a terminal it names as the server's controlling terminal. A file
// that shrinks while it is read gives the bytes that were there, never bytes that were
// not read.
bool readModelFile(const char* path, std::vector<char>* bytes) {
    SLOGD("Loading %s ...\n", path);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        // The reason is kept apart from errno because close() may overwrite errno before the log
        // line reads it.
        int error = 0;
        if (fstat(fd, &st) != 0) {
            error = errno;
        } else if (S_ISDIR(st.st_mode)) {
            error = EISDIR;
        } else if (!S_ISREG(st.st_mode)) {
            error = EINVAL;
        }
        if (error != 0) {
            close(fd);
            fd = -1;
            errno = error;
        }
    }
    // Once fdopen succeeds, the FILE owns the descriptor and closes it on each return; if fdopen
    // fails, the descriptor is still ours to close.
    std::unique_ptr<FILE, FileCloser> file(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!file) {
        if (fd >= 0) close(fd);
        SLOGE("Open file %s failed (%s).\n", path, strerror(errno));
        return false;
    }
    long length = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) length = ftell(file.get());
    // A length of -1 means seek or tell failed and errno has the reason; an oversized file sets no
    // errno, so EFBIG is named instead. An empty file passes and gives an empty vector.
    if (length < 0 || length > INT32_MAX) {
        SLOGE("Open file %s failed (%s).\n", path, strerror(length < 0 ? errno : EFBIG));
        return false;
    }
    rewind(file.get());
    try {
        bytes->resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        SLOGE("buffer malloc failure.");
        return false;
    }
    size_t got = fread(bytes->data(), 1, bytes->size(), file.get());
    bytes->resize(got);
    return true;
}

// Each setting has one saved text, taken from the environment and then replaced by the property
// when that has a usable value. With the variable at "3" and the property at "4", "4" is kept.
void storeEnvironment(const VendorFields& v) {
    SLOGD("store environment variable!\n");
    if (const char* value = getenv(kEnvLogLevel)) v.saved_log_level = value;
    if (const char* value = getenv(kEnvDumpDir)) v.saved_dump_dir = value;
    if (const char* value = getenv(kEnvDumpQuant)) v.saved_dump_quant = value;

    bool found = false;
    std::string level = read_property(kPropLogLevel, &found);
    // A level property of "0" or non-numeric text does not replace the variable's value. This
    // matches restoreEnvironment, which writes "0" when no level was saved.
    if (found && atoi(level.c_str()) > 0) v.saved_log_level = level;
    std::string dir = read_property(kPropDumpDir);
    if (!dir.empty()) v.saved_dump_dir = dir;
    std::string quant = read_property(kPropDumpQuant);
    if (!quant.empty()) v.saved_dump_quant = quant;
}

// The single saved text goes back to both places, so a level that came only from the environment
// is also written to the property. With no saved directory, the variable and property keep what
// dump mode gave them.
void restoreEnvironment(const VendorFields& v) {
    SLOGD("restore environment variable!\n");
    if (!v.saved_log_level.empty()) {
        setenv(kEnvLogLevel, v.saved_log_level.c_str(), 1);
    } else {
        unsetenv(kEnvLogLevel);
    }
    if (!v.saved_dump_dir.empty()) setenv(kEnvDumpDir, v.saved_dump_dir.c_str(), 1);
    if (!v.saved_dump_quant.empty()) {
        setenv(kEnvDumpQuant, v.saved_dump_quant.c_str(), 1);
    } else {
        unsetenv(kEnvDumpQuant);
    }
    android::base::SetProperty(kPropLogLevel, v.saved_log_level.empty() ? "0" : v.saved_log_level);
    if (!v.saved_dump_dir.empty()) android::base::SetProperty(kPropDumpDir, v.saved_dump_dir);
    android::base::SetProperty(kPropDumpQuant,
                               v.saved_dump_quant.empty() ? "0" : v.saved_dump_quant);
}

int32_t initModel(const VendorFields& v, const void* model, int32_t size) {
    SLOGD("Init QVNN runtime!\n");
    if (!v.library_loaded) return -1;
    // A negative size would reach the library as a huge length.
    if (size < 0 || (model == nullptr && size > 0)) return -1;
    // Dump mode has to be in place before either qvnn_init call, since both init paths run after
    // this line.
    if (v.create_flags & INIT_FLAG_DUMP) prepareDumpMode(v);
    // A model given by path returns here, so the memory query below runs only for models given as
    // bytes.
    if (v.create_flags & INIT_FLAG_MODEL_PATH) return initFromFile(v, model, size);

    int ret = v.qvnn_init(&v.vendor_ctx, const_cast<void*>(model), static_cast<uint32_t>(size),
                          v.create_flags, nullptr);
    if (ret < 0) {
        SLOGE("qvnn_init fail! ret=%d\n", ret);
        // A failed init must leave no context behind, whatever the library wrote.
        v.vendor_ctx = 0;
        return ret;
    }
    if (v.create_flags & INIT_FLAG_MEMORY_INFO) v.rt.queryMemoryInfo();
    return 0;
}

// Call this while the library is still open, because qvnn_destroy points into it. Zeroing the
// handle makes a second call do nothing, so the settings are not restored twice.
void endVendorContext(const VendorFields& v) {
    if (v.vendor_ctx == 0) return;
    v.qvnn_destroy(v.vendor_ctx);
    v.vendor_ctx = 0;
    if (v.create_flags & INIT_FLAG_DUMP) {
        restoreEnvironment(v);
        v.rt.dump_dir.clear();
    }
}

void queryAttrs(const VendorFields& v, uint32_t cmd, uint64_t n,
                std::vector<std::unique_ptr<TensorAttr>>* attrs, const char* heading) {
    if (heading != nullptr) SLOGD("%s", heading);
    attrs->clear();
    attrs->resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        auto attr = std::make_unique<TensorAttr>();
        // The index tells the library which tensor to describe, so it is set before the query. The
        // query's result is not checked; the record starts zeroed apart from this index.
        attr->index = i;
        v.qvnn_query(v.vendor_ctx, cmd, attr.get(), sizeof(TensorAttr));
        if (heading != nullptr) dumpTensorAttr(attr.get());
        (*attrs)[i] = std::move(attr);
    }
}

int32_t queryInputs(const VendorFields& v, const char* heading) {
    NNRuntime& rt = v.rt;
    if (v.vendor_ctx == 0) return -1;
    rt.n_input = queryIoCount(v, false);
    if (rt.n_input == 0) return -1;
    queryAttrs(v, QVNN_QUERY_IN_ATTR, rt.n_input, &rt.input_attrs, heading);
    return 0;
}

int32_t queryOutputAttrs(const VendorFields& v, const char* heading) {
    NNRuntime& rt = v.rt;
    if (v.vendor_ctx == 0) return -1;
    uint32_t count = queryIoCount(v, true);
    // output_sizes has room for MAX_OUTPUT_NUM outputs, and the handlers index it by
    // output number: a model with more outputs is refused rather than half described.
    if (count > MAX_OUTPUT_NUM) {
        SLOGE("Unsupported output number:%d, max: %d\n", count, MAX_OUTPUT_NUM);
        rt.n_output = 0;
        rt.output_attrs.clear();
        return -1;
    }
    rt.n_output = count;
    if (rt.n_output == 0) return -1;
    queryAttrs(v, QVNN_QUERY_OUT_ATTR, rt.n_output, &rt.output_attrs, heading);
    return 0;
}

// With 4-byte elements, 1000 elements give 4000, while 2^30 elements give 2^32, which wraps to 0.
int32_t elementBytes(NNRuntime& rt, const TensorAttr& attr) {
    // A 32-bit product, as the handlers carry it; unsigned so it wraps instead of
    // overflowing.
    return static_cast<int32_t>(attr.n_elems * static_cast<uint32_t>(rt.typeSize(attr.type)));
}

// Needs n_input from queryInputs. It returns 0 even when no input has a range; has_shape_ranges
// tells the difference.
int32_t queryShapeRanges(const VendorFields& v) {
    NNRuntime& rt = v.rt;
    if (v.vendor_ctx == 0) return -1;
    rt.has_shape_ranges = false;
    // The list describes this model only: a repeated query replaces it.
    rt.shape_ranges.clear();
    for (uint32_t i = 0; i < rt.n_input; ++i) {
        auto range = std::make_unique<ShapeRange>();
        range->index = i;
        // An input whose query fails is skipped, so a position in the list is not an input number:
        // if only inputs 0 and 2 answer, the second entry describes input 2.
        if (v.qvnn_query(v.vendor_ctx, QVNN_QUERY_SHAPE_RANGE, range.get(), sizeof(ShapeRange)) !=
            0) {
            continue;
        }
        rt.shape_ranges.push_back(*range);
        dumpShapeRange(range.get());
        rt.has_shape_ranges = true;
    }
    return 0;
}

// On success this returns the read-back query's result, which may be above 0. The stored
// input_attrs are not refreshed here; queryCurrentAttrs does that.
int32_t setInputShape(const VendorFields& v, TensorAttr* attr) {
    if (attr == nullptr || v.vendor_ctx == 0) return -1;
    int ret = v.qvnn_set_input_shape(v.vendor_ctx, attr);
    if (ret < 0) {
        SLOGE("setInputShape failed, ret = %d\n", ret);
        return -1;
    }
    return queryCurrentInputAttr(v);
}

int queryCurrentInputAttr(const VendorFields& v) {
    // Zeroing sets the index to 0, which selects the first input. The record itself is dropped;
    // only the status matters.
    TensorAttr attr{};
    int ret = v.qvnn_query(v.vendor_ctx, QVNN_QUERY_CUR_IN_ATTR, &attr, sizeof(attr));
    if (ret < 0) {
        SLOGE("query input attr failed, ret = %d\n", ret);
        return -1;
    }
    return ret;
}

// Overwrites the existing records in place, reusing the index each one already holds. It stops at
// the first failure, so records before that one are already updated.
int32_t queryCurrentAttrs(const VendorFields& v) {
    NNRuntime& rt = v.rt;
    if (v.vendor_ctx == 0) return -1;
    int ret = 0;
    SLOGD("Current Inputs:\n");
    for (auto& attr : rt.input_attrs) {
        ret = v.qvnn_query(v.vendor_ctx, QVNN_QUERY_CUR_IN_ATTR, attr.get(), sizeof(TensorAttr));
        if (ret < 0) {
            SLOGE("query current input attr failed, ret = %d\n", ret);
            return -1;
        }
        dumpTensorAttr(attr.get());
    }
    SLOGD("Current Outputs:\n");
    for (size_t j = 0; j < rt.output_attrs.size(); ++j) {
        TensorAttr* attr = rt.output_attrs[j].get();
        ret = v.qvnn_query(v.vendor_ctx, QVNN_QUERY_CUR_OUT_ATTR, attr, sizeof(TensorAttr));
        if (ret < 0) {
            SLOGE("query current output attr failed, ret = %d\n", ret);
            return -1;
        }
        // The write stays in bounds because queryOutputAttrs keeps no more than MAX_OUTPUT_NUM
        // records. Sizes are recomputed here since a new input shape can change the outputs'
        // element counts.
        rt.output_sizes[j] = elementBytes(rt, *attr);
        dumpTensorAttr(attr);
    }
    return ret;
}

const char* queryPerfDetail(const VendorFields& v) {
    NNRuntime& rt = v.rt;
    // The reset comes before the checks, so a failed call does not leave the previous report in
    // place.
    rt.perf_detail.reset();
    if (v.vendor_ctx == 0) return nullptr;
    PerfDetail detail{};
    if (v.qvnn_query(v.vendor_ctx, QVNN_QUERY_PERF_DETAIL, &detail, sizeof(detail)) != 0) {
        SLOGE("query QVNN_QUERY_PERF_DETAIL info failed! \n");
        return nullptr;
    }
    return rt.perf_detail.assign(detail.text, detail.text_len);
}

const char* queryMemoryInfo(const VendorFields& v) {
    NNRuntime& rt = v.rt;
    rt.mem_detail.reset();
    if (v.vendor_ctx == 0) return nullptr;
    MemoryInfo info{};
    // The status is ignored; info starts zeroed, so a query that writes nothing is reported as
    // zeros.
    v.qvnn_query(v.vendor_ctx, QVNN_QUERY_MEMORY, &info, sizeof(info));
    char text[kMemoryTextSize] = {};
    snprintf(text, sizeof(text),
             "Total Weight Memory  : %d\nTotal Internal Memory: %d\nTotal Memory: %d\n",
             static_cast<int32_t>(info.weight_size), static_cast<int32_t>(info.internal_size),
             static_cast<int32_t>(static_cast<uint32_t>(info.total_size)));
    // The whole 1024-byte buffer is passed, zeroed tail included, so the length given is not the
    // text's length.
    return rt.mem_detail.assign(text, sizeof(text));
}
