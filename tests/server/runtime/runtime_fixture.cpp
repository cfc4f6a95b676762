/*
 * Gives each runtime test a scratch folder and a known environment, and undoes both afterwards.
 * The fixture's env_ member saves the variables when the test object is built, SetUp then
 * overwrites or clears them, and they return when the object is destroyed, after TearDown. The
 * static helpers read back environment, properties and loaded libraries.
 */
#include "runtime_fixture.h"

#include <sys/system_properties.h>

#include <dlfcn.h>
#include <ftw.h>

#include "qvnpu_runtime.h"

ScopedEnv::ScopedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = getenv(name);
        // Unset and empty are kept apart, so the destructor removes a variable that did not exist
        // instead of setting it to empty.
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void RuntimeTest::SetUp() {
    char pattern[] = "/tmp/qv-runtime-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    setenv("QVNPU_RT_DIR", rt_test::runtimeDir().c_str(), 1);
    setenv("QV_PROPERTY_DIR", (tmp_ + "/properties").c_str(), 1);
    unsetenv("QVNN_LOG_LEVEL");
    unsetenv("QVNN_DUMP_DIR");
    unsetenv("QVNN_DUMP_QUANT");
}

void RuntimeTest::TearDown() {
    // FTW_DEPTH visits the contents before their folder, which remove needs, as it only deletes
    // empty folders. FTW_PHYS keeps the walk from following symbolic links out of the scratch
    // folder.
    nftw(
        tmp_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string RuntimeTest::env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "<unset>";
}

std::string RuntimeTest::prop(const char* name) {
    char value[PROP_VALUE_MAX] = {};
    __system_property_get(name, value);
    return value;
}

void RuntimeTest::setProp(const char* name, const char* value) {
    ASSERT_EQ(__system_property_set(name, value), 0) << name << "=" << value;
}

bool RuntimeTest::resident(const char* file_name) {
    void* handle = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD loads nothing, but a hit still adds a reference. Without this dlclose the check
    // itself would keep the library resident.
    if (handle) dlclose(handle);
    return handle != nullptr;
}

void RuntimeTest::expectEveryVendorOperationRefused(NNRuntime& rt) {
    // The zero-copy context has nothing to release: its outputsRelease is always 0.
    const int32_t release = rt.writesOutputsInPlace() ? 0 : -1;
    qvnn_input in{};
    qvnn_output out{};
    TensorAttr attr{};
    EXPECT_EQ(rt.run(), -1);
    EXPECT_EQ(rt.inputsSet(1, &in), -1);
    EXPECT_EQ(rt.outputsGet(1, &out), -1);
    EXPECT_EQ(rt.outputsRelease(1, &out), release);
    EXPECT_EQ(rt.queryInputs(), -1);
    EXPECT_EQ(rt.queryOutputs(), -1);
    EXPECT_EQ(rt.queryShapeRanges(), -1);
    EXPECT_EQ(rt.queryCurrentAttrs(), -1);
    EXPECT_EQ(rt.setInputShape(&attr), -1);
    EXPECT_EQ(rt.setCoreMask(1), -1);
    EXPECT_EQ(rt.queryPerfDetail(), nullptr);
    EXPECT_EQ(rt.queryMemoryInfo(), nullptr);
}
