/*
 * Runs a model through a vendor library that is opened at run time, with each entry point held as
 * a function pointer. Construction loads the library, init creates the vendor context from model
 * bytes or from a file path, and the query methods then cache tensor attributes, output sizes and
 * shape ranges that later calls rely on. A non-zero vendor_ctx is the shared sign that library and
 * model are ready, and calls that need a context test it before using a pointer. In dump mode,
 * init first redirects the logging and dump settings in the environment and system properties, and
 * deinit puts saved values back after the context is destroyed.
 */
#include "qvnpu_runtime.h"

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
#include <memory>
#include <vector>

#include "server_log.h"
#include "tensor_utils.h"

namespace {

constexpr const char* kEnvLogLevel = "QVNN_LOG_LEVEL";
constexpr const char* kEnvDumpDir = "QVNN_DUMP_DIR";
constexpr const char* kEnvDumpQuant = "QVNN_DUMP_QUANT";
constexpr const char* kPropLogLevel = "persist.vendor.qvnn.log.level";
constexpr const char* kPropDumpDir = "persist.vendor.qvnn.dump.dir";
constexpr const char* kPropDumpQuant = "persist.vendor.qvnn.dump.quant";
constexpr const char* kDumpLogLevel = "5";
constexpr const char* kDumpQuant = "2";
constexpr mode_t kDumpDirMode = 0775;
constexpr size_t kLibraryPathSize = 1024;
constexpr size_t kPropertyBufferSize = 256;
constexpr size_t kMemoryTextSize = 1024;

// The property's value, or an empty text when it does not exist; `found` tells which.
std::string read_property(const char* name, bool* found = nullptr) {
    // Zero-filled, so an absent property reads as an empty text; 256 bytes is more than the
    // platform's PROP_VALUE_MAX, which bounds what the read call writes.
    char value[kPropertyBufferSize] = {};
    const prop_info* pi = __system_property_find(name);
    if (found) *found = pi != nullptr;
    if (pi != nullptr) __system_property_read(pi, nullptr, value);
    return value;
}

// dlerror() hands out a pending error once and then forgets it, so this is called once per
// failure. The substitute text keeps a null pointer away from the %s formats and from std::string.
const char* loader_error() {
    const char* error = dlerror();
    return error ? error : "unknown error";
}

// Lets unique_ptr close the stream on every return path; fclose also closes the descriptor that
// fdopen took over.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

// The whole file, or nothing. The path comes from a client: only a regular file is read,
// and it is opened without blocking, so a named pipe cannot hold the main thread, and
// without taking a terminal it names as the server's controlling terminal. A file
// that shrinks while it is read gives the bytes that were there, never bytes that were
// not read.
bool QVNPURuntime::readModelFile(const char* path, std::vector<char>* bytes) {
    SLOGD("Loading %s ...\n", path);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        int error = 0;
        // The type is asked of the open descriptor rather than of the path, so the answer holds
        // for the very file that is read below, even if the path is replaced meanwhile.
        if (fstat(fd, &st) != 0) {
            // The reason is held in a local because close() below may overwrite errno, which the
            // failure log prints.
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
    std::unique_ptr<FILE, FileCloser> file(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!file) {
        if (fd >= 0) close(fd);
        SLOGE("Open file %s failed (%s).\n", path, strerror(errno));
        return false;
    }
    // Stays -1 when the seek fails, so a failed seek and a failed ftell end in the same check. A
    // file of exactly INT32_MAX bytes is still accepted, one byte more is reported as EFBIG, and
    // an empty file succeeds with no bytes.
    long length = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) length = ftell(file.get());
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

// A failed load is not reported from here: loadRuntimeLibrary leaves lib_handle null and init
// answers -1 for it.
QVNPURuntime::QVNPURuntime(uint32_t flags) : create_flags(flags) {
    SLOGD("Create QVNN runtime!\n");
    loadRuntimeLibrary();
}

QVNPURuntime::~QVNPURuntime() {
    SLOGD("Unload QVNN runtime!\n");
    // The context has to go first, because qvnn_destroy is code inside the library that the next
    // call closes.
    deinit();
    unloadLibrary();
}

// Clears the entry points along with the handle, since after dlclose they may point into unmapped
// code. It also serves a load that failed halfway, which then looks the same as no library at all.
void QVNPURuntime::unloadLibrary() {
    if (lib_handle != nullptr) dlclose(lib_handle);
    lib_handle = nullptr;
    qvnn_init = nullptr;
    qvnn_destroy = nullptr;
    qvnn_inputs_set = nullptr;
    qvnn_outputs_get = nullptr;
    qvnn_run = nullptr;
    qvnn_outputs_release = nullptr;
    qvnn_query = nullptr;
    qvnn_set_core_mask = nullptr;
    qvnn_set_input_shape = nullptr;
}

int QVNPURuntime::loadRuntimeLibrary() {
    // The plain name goes through the loader's own search first; only then is a directory tried,
    // from the environment variable or else the current one. RTLD_NOW makes an unresolved function
    // symbol fail here instead of at its first call.
    lib_handle = dlopen(kLibraryName, RTLD_NOW);
    if (lib_handle == nullptr) {
        SLOGW("try to dlopen %s fail: %s, it will try another path again\n", kLibraryName,
              loader_error());
        char path[kLibraryPathSize] = {};
        const char* dir = getenv(kLibraryDirEnv);
        // snprintf returns the length the whole path needs, without the terminator: 1023 still
        // fits the 1024-byte buffer, while 1024 means that the last character was cut.
        int length;
        if (dir != nullptr) {
            length = snprintf(path, sizeof(path), "%s/%s", dir, kLibraryName);
        } else {
            SLOGW("get env %s failed, use CWD path\n", kLibraryDirEnv);
            length = snprintf(path, sizeof(path), "./%s", kLibraryName);
        }
        // A directory too long for the path buffer is not tried: a cut path could name
        // another file.
        if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
            SLOGW("try to dlopen %s fail: %s\n", path, strerror(ENAMETOOLONG));
            return -1;
        }
        lib_handle = dlopen(path, RTLD_NOW);
        if (lib_handle == nullptr) {
            SLOGW("try to dlopen %s fail: %s\n", path, loader_error());
            return -1;
        }
        SLOGD("dlopen %s successfully!\n", path);
    }

    // The loader's error text is kept from the first lookup that failed: a later lookup
    // that succeeds clears it.
    std::string lookup_error;
    auto lookup = [this, &lookup_error](const char* name) {
        // Drops an error left by an earlier loader call, so that the text read after a failed
        // dlsym belongs to this name.
        dlerror();
        void* entry = dlsym(lib_handle, name);
        if (entry == nullptr && lookup_error.empty()) lookup_error = loader_error();
        return entry;
    };
    qvnn_init = reinterpret_cast<InitFn>(lookup("qvnn_init"));
    qvnn_inputs_set = reinterpret_cast<InputsSetFn>(lookup("qvnn_inputs_set"));
    qvnn_outputs_get = reinterpret_cast<OutputsGetFn>(lookup("qvnn_outputs_get"));
    qvnn_run = reinterpret_cast<RunFn>(lookup("qvnn_run"));
    qvnn_outputs_release = reinterpret_cast<OutputsReleaseFn>(lookup("qvnn_outputs_release"));
    qvnn_destroy = reinterpret_cast<DestroyFn>(lookup("qvnn_destroy"));
    qvnn_query = reinterpret_cast<QueryFn>(lookup("qvnn_query"));
    qvnn_set_core_mask = reinterpret_cast<SetCoreMaskFn>(lookup("qvnn_set_core_mask"));
    // One missing entry point rejects the library as a whole, so the methods can call through the
    // pointers without testing each of them.
    if (!qvnn_init || !qvnn_inputs_set || !qvnn_outputs_get || !qvnn_run || !qvnn_outputs_release ||
        !qvnn_destroy || !qvnn_query || !qvnn_set_core_mask) {
        SLOGE("dlsym %s fail: %s\n", kLibraryName, lookup_error.c_str());
        unloadLibrary();
        return -1;
    }

    // Looked up apart from the others so that its absence gets a message naming the library
    // version it needs. All earlier lookups succeeded by now, so lookup_error can only hold this
    // one's text.
    qvnn_set_input_shape = reinterpret_cast<SetInputShapeFn>(lookup("qvnn_set_input_shape"));
    if (!qvnn_set_input_shape) {
        SLOGE("dlsym qvnn_set_input_shape %s fail: %s, reuqired vazorerod.so >= 1.4.4!\n",
              kLibraryName, lookup_error.c_str());
        unloadLibrary();
        return -1;
    }
    return 0;
}

// Must run before prepareDumpMode overwrites the settings. Properties are read second and win over
// variables: a variable of 3 with a level property of 4 saves 4, while a property of 0, or one
// that atoi cannot read as a number, leaves the 3.
void QVNPURuntime::storeEnvironment() {
    SLOGD("store environment variable!\n");
    if (const char* value = getenv(kEnvLogLevel)) saved_log_level = value;
    if (const char* value = getenv(kEnvDumpDir)) saved_dump_dir = value;
    if (const char* value = getenv(kEnvDumpQuant)) saved_dump_quant = value;

    bool found = false;
    std::string level = read_property(kPropLogLevel, &found);
    if (found && atoi(level.c_str()) > 0) saved_log_level = level;
    std::string dir = read_property(kPropDumpDir);
    if (!dir.empty()) saved_dump_dir = dir;
    std::string quant = read_property(kPropDumpQuant);
    if (!quant.empty()) saved_dump_quant = quant;
}

void QVNPURuntime::restoreEnvironment() {
    SLOGD("restore environment variable!\n");
    if (!saved_log_level.empty()) {
        // The last argument asks setenv to overwrite, which is needed because the dump value is
        // still set.
        setenv(kEnvLogLevel, saved_log_level.c_str(), 1);
    } else {
        unsetenv(kEnvLogLevel);
    }
    if (!saved_dump_dir.empty()) setenv(kEnvDumpDir, saved_dump_dir.c_str(), 1);
    if (!saved_dump_quant.empty()) {
        setenv(kEnvDumpQuant, saved_dump_quant.c_str(), 1);
    } else {
        unsetenv(kEnvDumpQuant);
    }
    // A "0" stands for no saved level; storeEnvironment ignores a level that is not above zero, so
    // it does not come back as a saved value.
    android::base::SetProperty(kPropLogLevel, saved_log_level.empty() ? "0" : saved_log_level);
    if (!saved_dump_dir.empty()) android::base::SetProperty(kPropDumpDir, saved_dump_dir);
    android::base::SetProperty(kPropDumpQuant, saved_dump_quant.empty() ? "0" : saved_dump_quant);
}

// Called before qvnn_init, so the settings are in place when the library sets up the model. The
// directory is chosen in rising priority: the default, then the variable, then the property; with
// /a in the variable and /b in the property, dump_dir is /b.
void QVNPURuntime::prepareDumpMode() {
    dump_dir = kDefaultDumpDir;
    storeEnvironment();
    setenv(kEnvLogLevel, kDumpLogLevel, 1);
    bool dump_quant = (create_flags & INIT_FLAG_DUMP_QUANT) != 0;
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
    // lstat looks at the entry itself, so a symbolic link whose target is gone is noticed too;
    // mkdir would fail on such a leftover.
    if (lstat(dump_dir.c_str(), &st) == 0) {
        SLOGW("dump directory: %s is already existed, remove it!\n", dump_dir.c_str());
        removePath(dump_dir.c_str());
    }
    // The process umask can narrow the 0775 mode. A failure is only logged, and init carries on
    // with the model.
    if (mkdir(dump_dir.c_str(), kDumpDirMode) != 0) {
        SLOGW("create dump directory: %s failed\n", dump_dir.c_str());
    }
}

int32_t QVNPURuntime::initFromFile(const void* path_bytes, int32_t size) {
    // The path is taken by its length, so the caller's bytes need no terminator; init has already
    // ruled out a negative size.
    std::string path(static_cast<const char*>(path_bytes), static_cast<size_t>(size));
    std::vector<char> model;
    if (!readModelFile(path.c_str(), &model)) return -1;
    int ret = qvnn_init(&vendor_ctx, model.data(), static_cast<uint32_t>(model.size()),
                        create_flags, nullptr);
    if (ret < 0) {
        SLOGE("qvnn_init fail! ret=%d\n", ret);
        vendor_ctx = 0;
        return ret;
    }
    // The library's 0 or more is success, as for a model given as bytes.
    return 0;
}

// The two arguments carry either the model itself or, with INIT_FLAG_MODEL_PATH, the characters of
// a file path. Any library result of 0 or more becomes 0, so callers can test for plain zero.
int32_t QVNPURuntime::init(const void* model, int32_t size) {
    SLOGD("Init QVNN runtime!\n");
    if (lib_handle == nullptr) return -1;
    // A negative size would reach the library as a huge length.
    if (size < 0 || (model == nullptr && size > 0)) return -1;
    if (create_flags & INIT_FLAG_DUMP) prepareDumpMode();
    if (create_flags & INIT_FLAG_MODEL_PATH) return initFromFile(model, size);

    int ret = qvnn_init(&vendor_ctx, const_cast<void*>(model), static_cast<uint32_t>(size),
                        create_flags, nullptr);
    if (ret < 0) {
        SLOGE("qvnn_init fail! ret=%d\n", ret);
        // A failed init must leave no context behind, whatever the library wrote.
        vendor_ctx = 0;
        return ret;
    }
    if (create_flags & INIT_FLAG_MEMORY_INFO) queryMemoryInfo();
    return 0;
}

// Can be called repeatedly: the zeroed vendor_ctx makes a later call, such as the destructor's,
// return before it destroys or restores anything twice.
int32_t QVNPURuntime::deinit() {
    SLOGD("Deinit QVNN runtime!\n");
    if (vendor_ctx == 0) return 0;
    qvnn_destroy(vendor_ctx);
    vendor_ctx = 0;
    // Settings are restored only after qvnn_destroy, so the library still sees the dump values
    // while it tears the context down. Clearing dump_dir forgets the name and leaves the files on
    // disk.
    if (create_flags & INIT_FLAG_DUMP) {
        restoreEnvironment();
        dump_dir.clear();
    }
    return 0;
}

// This and the next three methods report success without doing anything, so a 0 from them does not
// mean that data was taken; in this class tensors pass through inputsSet and outputsGet.
int32_t QVNPURuntime::setInput(uint32_t, const void*, uint32_t) {
    return 0;
}
int32_t QVNPURuntime::bindOutput(uint32_t, void*, uint32_t) {
    return 0;
}
int32_t QVNPURuntime::reserved() {
    return 0;
}
int32_t QVNPURuntime::prepareIoMemory() {
    return 0;
}

int32_t QVNPURuntime::inputsSet(uint32_t n, qvnn_input* inputs) {
    // The context test also covers a library that did not load: init then refuses before any
    // context is created, and the function pointer would be null. Past this test the library's own
    // code is returned unchanged.
    if (vendor_ctx == 0) return -1;
    return qvnn_inputs_set(vendor_ctx, n, inputs);
}

int32_t QVNPURuntime::outputsGet(uint32_t n, qvnn_output* outputs) {
    if (vendor_ctx == 0) return -1;
    return qvnn_outputs_get(vendor_ctx, n, outputs, nullptr);
}

int32_t QVNPURuntime::outputsRelease(uint32_t n, qvnn_output* outputs) {
    if (vendor_ctx == 0) return -1;
    return qvnn_outputs_release(vendor_ctx, n, outputs);
}

int32_t QVNPURuntime::run() {
    if (vendor_ctx == 0) return -1;
    return qvnn_run(vendor_ctx, nullptr);
}

int32_t QVNPURuntime::setCoreMask(uint32_t mask) {
    SLOGD("QVNN Set Core Mask: mask = %d!\n", mask);
    if (vendor_ctx == 0) return -1;
    return qvnn_set_core_mask(vendor_ctx, mask);
}

uint32_t QVNPURuntime::queryIoCount(bool outputs) {
    // Zeroed because the query's result is not checked: if the library fails without writing, the
    // count reads 0, which queryInputs and queryOutputs both turn into -1.
    IoCount count{};
    qvnn_query(vendor_ctx, QVNN_QUERY_IO_COUNT, &count, sizeof(count));
    return outputs ? count.n_output : count.n_input;
}

void QVNPURuntime::queryAttrs(uint32_t cmd, uint64_t n,
                              std::vector<std::unique_ptr<TensorAttr>>* attrs) {
    attrs->clear();
    attrs->resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        auto attr = std::make_unique<TensorAttr>();
        // Set before the query because it tells the library which tensor is meant. Results are not
        // checked, so a record whose query failed without writing keeps its initial values and
        // this index.
        attr->index = i;
        qvnn_query(vendor_ctx, cmd, attr.get(), sizeof(TensorAttr));
        (*attrs)[i] = std::move(attr);
    }
}

// Has to run before queryShapeRanges and queryCurrentAttrs, which walk n_input and input_attrs and
// find nothing to do while these are empty.
int32_t QVNPURuntime::queryInputs() {
    if (vendor_ctx == 0) return -1;
    n_input = queryIoCount(false);
    if (n_input == 0) return -1;
    queryAttrs(QVNN_QUERY_IN_ATTR, n_input, &input_attrs);
    return 0;
}

int32_t QVNPURuntime::queryOutputs() {
    if (vendor_ctx == 0) return -1;
    uint32_t count = queryIoCount(true);
    // output_sizes has room for MAX_OUTPUT_NUM outputs, and the handlers index it by
    // output number: a model with more outputs is refused rather than half described.
    if (count > MAX_OUTPUT_NUM) {
        SLOGE("Unsupported output number:%d, max: %d\n", count, MAX_OUTPUT_NUM);
        n_output = 0;
        output_attrs.clear();
        return -1;
    }
    n_output = count;
    if (n_output == 0) return -1;
    queryAttrs(QVNN_QUERY_OUT_ATTR, n_output, &output_attrs);
    // The loop stays inside output_sizes because a count above MAX_OUTPUT_NUM has already been
    // refused.
    for (uint32_t i = 0; i < n_output; ++i) output_sizes[i] = outputSize(*output_attrs[i]);
    return 0;
}

// For 1000 elements of type 0, which tensorTypeBytes gives 4 bytes, the result is 4000. An unknown
// type has size -1, which wraps to a negative result: 1000 elements give -1000.
int32_t QVNPURuntime::outputSize(const TensorAttr& attr) {
    // A 32-bit product, as the handlers carry it; unsigned so it wraps instead of
    // overflowing.
    return static_cast<int32_t>(attr.n_elems * static_cast<uint32_t>(typeSize(attr.type)));
}

int32_t QVNPURuntime::queryShapeRanges() {
    if (vendor_ctx == 0) return -1;
    has_shape_ranges = false;
    // The list describes this model only: a repeated query replaces it.
    shape_ranges.clear();
    // An input whose query fails is skipped, so the list can be shorter than n_input and entries
    // must be matched by their index, not their position. With three inputs of which 0 and 2 have
    // ranges, position 1 holds index 2. The method returns 0 even if none has; has_shape_ranges
    // tells.
    for (uint32_t i = 0; i < n_input; ++i) {
        auto range = std::make_unique<ShapeRange>();
        range->index = i;
        if (qvnn_query(vendor_ctx, QVNN_QUERY_SHAPE_RANGE, range.get(), sizeof(ShapeRange)) != 0) {
            continue;
        }
        shape_ranges.push_back(*range);
        dumpShapeRange(range.get());
        has_shape_ranges = true;
    }
    return 0;
}

// Changes the shape inside the library only. The cached input_attrs and output_sizes keep
// describing the earlier shape until queryCurrentAttrs is called.
int32_t QVNPURuntime::setInputShape(TensorAttr* attr) {
    if (attr == nullptr || vendor_ctx == 0) return -1;
    int ret = qvnn_set_input_shape(vendor_ctx, attr);
    if (ret < 0) {
        SLOGE("setInputShape failed, ret = %d\n", ret);
        return -1;
    }
    return queryCurrentInputAttr();
}

int QVNPURuntime::queryCurrentInputAttr() {
    // Zeroed, so the query is for input 0. The attributes are dropped on return; only the result
    // code matters, as a check that the library can describe its current input.
    TensorAttr attr{};
    int ret = qvnn_query(vendor_ctx, QVNN_QUERY_CUR_IN_ATTR, &attr, sizeof(attr));
    if (ret < 0) {
        SLOGE("query input attr failed, ret = %d\n", ret);
        return -1;
    }
    return ret;
}

int32_t QVNPURuntime::queryCurrentAttrs() {
    if (vendor_ctx == 0) return -1;
    int ret = 0;
    SLOGD("Current Inputs:\n");
    // Each record is refreshed in place and still carries the index queryAttrs gave it, which
    // selects the tensor. A failure returns at once, leaving the records before it updated and the
    // later ones as they were.
    for (auto& attr : input_attrs) {
        ret = qvnn_query(vendor_ctx, QVNN_QUERY_CUR_IN_ATTR, attr.get(), sizeof(TensorAttr));
        if (ret < 0) {
            SLOGE("query current input attr failed, ret = %d\n", ret);
            return -1;
        }
        dumpTensorAttr(attr.get());
    }
    SLOGD("Current Outputs:\n");
    for (size_t j = 0; j < output_attrs.size(); ++j) {
        TensorAttr* attr = output_attrs[j].get();
        ret = qvnn_query(vendor_ctx, QVNN_QUERY_CUR_OUT_ATTR, attr, sizeof(TensorAttr));
        if (ret < 0) {
            SLOGE("query current output attr failed, ret = %d\n", ret);
            return -1;
        }
        // Recomputed here because a new input shape can change the element count of an output.
        output_sizes[j] = outputSize(*attr);
        dumpTensorAttr(attr);
    }
    return ret;
}

// The returned text is a copy owned by perf_detail, valid until the next call or the end of this
// object. Null means no context, a failed query or no text from the library.
const char* QVNPURuntime::queryPerfDetail() {
    perf_detail.reset();
    if (vendor_ctx == 0) return nullptr;
    PerfDetail detail{};
    if (qvnn_query(vendor_ctx, QVNN_QUERY_PERF_DETAIL, &detail, sizeof(detail)) != 0) {
        SLOGE("query QVNN_QUERY_PERF_DETAIL info failed! \n");
        return nullptr;
    }
    return perf_detail.assign(detail.text, detail.text_len);
}

const char* QVNPURuntime::queryMemoryInfo() {
    mem_detail.reset();
    if (vendor_ctx == 0) return nullptr;
    // Zeroed because the query result is not checked; a query that fails without writing yields a
    // report of zeros instead of stray values.
    MemoryInfo info{};
    qvnn_query(vendor_ctx, QVNN_QUERY_MEMORY, &info, sizeof(info));
    char text[kMemoryTextSize] = {};
    snprintf(text, sizeof(text),
             "Total Weight Memory  : %d\nTotal Internal Memory: %d\nTotal Memory: %d\n",
             static_cast<int32_t>(info.weight_size), static_cast<int32_t>(info.internal_size),
             static_cast<int32_t>(static_cast<uint32_t>(info.total_size)));
    // The whole 1024-byte buffer is stored, so the recorded length is 1024 whatever the numbers
    // are; the bytes after the text are zeros from the initialiser. The pointer is valid until the
    // next call.
    return mem_detail.assign(text, sizeof(text));
}
