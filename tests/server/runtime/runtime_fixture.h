// Shared set-up of the QVNPURuntime tests: the library folder in QVNPU_RT_DIR, a private
// temporary folder and property store, and the dump-mode environment put back after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "server_log_capture.h"
#include "test_models.h"

class ScopedEnv {
  public:
    explicit ScopedEnv(std::initializer_list<const char*> names);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class NNRuntime;

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The environment variable's value, or "<unset>".
    static std::string env(const char* name);
    // The property's value through the platform call; empty when it does not exist.
    static std::string prop(const char* name);
    static void setProp(const char* name, const char* value);
    // Whether the library is still loaded under that name (the bare-name attempt of a new
    // context would find it).
    static bool resident(const char* file_name);
    // Every operation that needs a vendor context answers -1 (null for the two texts).
    // Works for both runtimes.
    static void expectEveryVendorOperationRefused(NNRuntime& rt);

    std::string tmp_;
    qv_test::ServerLogCapture log_;
    ScopedEnv env_{"QVNPU_RT_DIR", "QV_PROPERTY_DIR", "QVNN_LOG_LEVEL", "QVNN_DUMP_DIR",
                   "QVNN_DUMP_QUANT"};
};
