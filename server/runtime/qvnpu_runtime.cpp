/*
 * Runs a model through the vendor library, with inputs and outputs passed as records to the
 * library's own calls. The constructor resolves the entry points, init has to produce a vendor
 * context, and the later calls pass vendor_ctx along. Work that the zero-copy context needs as
 * well sits in free functions, which reach this object's fields through vendor().
 */
#include "qvnpu_runtime.h"

#include "server_log.h"

QVNPURuntime::QVNPURuntime(uint32_t flags) : create_flags(flags) {
    SLOGD("Create QVNN runtime!\n");
    loadRuntimeLibrary();
}

QVNPURuntime::~QVNPURuntime() {
    SLOGD("Unload QVNN runtime!\n");
    // The vendor context has to end while the library is still loaded, because qvnn_destroy points
    // into it; dropping lib_handle first would leave that pointer dangling.
    deinit();
    lib_handle.reset();
}

// Built afresh for each call, so the loaded flag reflects lib_handle at that moment and not at
// construction.
VendorFields QVNPURuntime::vendor() {
    return VendorFields{*this,           vendor_ctx,       lib_handle != nullptr, create_flags,
                        saved_log_level, saved_dump_quant, saved_dump_dir,        qvnn_init,
                        qvnn_destroy,    qvnn_query,       qvnn_set_input_shape};
}

int QVNPURuntime::loadRuntimeLibrary() {
    return loadVendorLibrary(
        kLibraryName, &lib_handle, &qvnn_set_input_shape, entry("qvnn_init", &qvnn_init),
        entry("qvnn_inputs_set", &qvnn_inputs_set), entry("qvnn_outputs_get", &qvnn_outputs_get),
        entry("qvnn_run", &qvnn_run), entry("qvnn_outputs_release", &qvnn_outputs_release),
        entry("qvnn_destroy", &qvnn_destroy), entry("qvnn_query", &qvnn_query),
        entry("qvnn_set_core_mask", &qvnn_set_core_mask));
}

bool QVNPURuntime::readModelFile(const char* path, std::vector<char>* bytes) {
    // The leading :: selects the free function; without it this member would call itself without
    // end.
    return ::readModelFile(path, bytes);
}

void QVNPURuntime::storeEnvironment() {
    ::storeEnvironment(vendor());
}

void QVNPURuntime::restoreEnvironment() {
    ::restoreEnvironment(vendor());
}

int32_t QVNPURuntime::init(const void* model, int32_t size) {
    return initModel(vendor(), model, size);
}

int32_t QVNPURuntime::deinit() {
    SLOGD("Deinit QVNN runtime!\n");
    endVendorContext(vendor());
    return 0;
}

// These four steps do nothing here and report success, so a 0 from them does not mean that a
// buffer was bound. Data moves through inputsSet and outputsGet instead.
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
    // The check comes before the entry point is used, since qvnn_inputs_set stays null when the
    // library did not load.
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

int32_t QVNPURuntime::queryInputs() {
    return ::queryInputs(vendor(), nullptr);
}

int32_t QVNPURuntime::queryOutputs() {
    const int32_t ret = queryOutputAttrs(vendor(), nullptr);
    if (ret != 0) return ret;
    // Sizes are computed from each output's attributes by elementBytes, whereas the zero-copy
    // context takes the attribute's own size field. The loop is reached only after a successful
    // query.
    for (uint32_t i = 0; i < n_output; ++i) output_sizes[i] = elementBytes(*this, *output_attrs[i]);
    return 0;
}

int32_t QVNPURuntime::queryShapeRanges() {
    return ::queryShapeRanges(vendor());
}

int32_t QVNPURuntime::setInputShape(TensorAttr* attr) {
    return ::setInputShape(vendor(), attr);
}

int QVNPURuntime::queryCurrentInputAttr() {
    return ::queryCurrentInputAttr(vendor());
}

int32_t QVNPURuntime::queryCurrentAttrs() {
    return ::queryCurrentAttrs(vendor());
}

const char* QVNPURuntime::queryPerfDetail() {
    return ::queryPerfDetail(vendor());
}

const char* QVNPURuntime::queryMemoryInfo() {
    return ::queryMemoryInfo(vendor());
}
