// gtest's own main, except for how a run that skipped cases ends. CTest counts one binary
// as one test and knows only its exit status, so a binary whose cases skipped themselves
// (GTEST_SKIP: not root, no private namespaces) would be counted as passed. Such a run,
// when no case failed, exits with QV_SKIP_EXIT_CODE, which CTest reports as skipped; a
// failure still fails the binary, whatever else skipped.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest* run = ::testing::UnitTest::GetInstance();
    if (result == 0 && run->skipped_test_count() > 0) {
        printf("%d of %d cases skipped: this binary is reported as skipped\n",
               run->skipped_test_count(), run->test_to_run_count());
        return QV_SKIP_EXIT_CODE;
    }
    return result;
}
