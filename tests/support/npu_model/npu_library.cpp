/*
 * Loads a shared library and fills typed function pointers by symbol name; they can be called only
 * until the destructor closes the library.
 */
#include "npu_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace qv_test {

NpuLibrary::NpuLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The entry points all stay null here, so check loaded() before calling one.
    if (!handle_) return;
    // The cast takes its type from the member passed in, so a name paired with the wrong member
    // still compiles.
    auto sym = [this](auto* fn, const char* name) {
        *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(dlsym(handle_, name));
    };
    sym(&init, "qvnn_init");
    sym(&destroy, "qvnn_destroy");
    sym(&query, "qvnn_query");
    sym(&inputs_set, "qvnn_inputs_set");
    sym(&run, "qvnn_run");
    sym(&outputs_get, "qvnn_outputs_get");
    sym(&outputs_release, "qvnn_outputs_release");
    sym(&set_core_mask, "qvnn_set_core_mask");
    sym(&set_input_shape, "qvnn_set_input_shape");
    sym(&create_mem, "qvnn_create_mem");
    sym(&set_io_mem, "qvnn_set_io_mem");
    sym(&destroy_mem, "qvnn_destroy_mem");
}

NpuLibrary::~NpuLibrary() {
    if (handle_) dlclose(handle_);
}

}  // namespace qv_test
