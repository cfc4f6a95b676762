// Cases that pass, skip and fail, picked by --gtest_filter, for the check of how the
// shared main ends a run (see CMakeLists.txt).
#include <gtest/gtest.h>

TEST(Probe, Passes) {
    SUCCEED();
}

TEST(Probe, Skips) {
    GTEST_SKIP() << "skipped on purpose";
}

TEST(Probe, Fails) {
    ADD_FAILURE() << "failed on purpose";
}
