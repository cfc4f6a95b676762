// A reference runtime library opened with dlopen, and its entry points. Includes the
// runtime's interface records (qvnn_api.h).
//
//   qv_test::NpuLibrary lib(qv_test::vazorerodPath());
//   lib.init(&ctx, bytes.data(), size, 0, nullptr);
#ifndef QV_TEST_NPU_LIBRARY_H
#define QV_TEST_NPU_LIBRARY_H

#include <string>

#include "qv_test_model.h"
#include "qvnn_api.h"

namespace qv_test {

// Opened RTLD_NOW | RTLD_LOCAL; an entry point the library lacks stays null.
class NpuLibrary {
  public:
    explicit NpuLibrary(const std::string& path);
    ~NpuLibrary();
    NpuLibrary(const NpuLibrary&) = delete;
    NpuLibrary& operator=(const NpuLibrary&) = delete;
    bool loaded() const { return handle_ != nullptr; }

    decltype(&::qvnn_init) init = nullptr;
    decltype(&::qvnn_destroy) destroy = nullptr;
    decltype(&::qvnn_query) query = nullptr;
    decltype(&::qvnn_inputs_set) inputs_set = nullptr;
    decltype(&::qvnn_run) run = nullptr;
    decltype(&::qvnn_outputs_get) outputs_get = nullptr;
    decltype(&::qvnn_outputs_release) outputs_release = nullptr;
    decltype(&::qvnn_set_core_mask) set_core_mask = nullptr;
    decltype(&::qvnn_set_input_shape) set_input_shape = nullptr;
    decltype(&::qvnn_create_mem) create_mem = nullptr;
    decltype(&::qvnn_set_io_mem) set_io_mem = nullptr;
    decltype(&::qvnn_destroy_mem) destroy_mem = nullptr;

  private:
    void* handle_ = nullptr;
};

}  // namespace qv_test

#endif  // QV_TEST_NPU_LIBRARY_H
