// The getprop and setprop programs, run as people and scripts run them.
#include <gtest/gtest.h>
#include <sys/system_properties.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using qv_test::ProgramResult;

// Runs the two tools as child processes and checks their exit status, standard output and standard
// error. Every call is a new process, so a value set by one call reaches the next only through the
// directory that QV_PROPERTY_DIR names. GoogleTest builds a new fixture for each test, so each has
// its own tmp_ and must set the properties it expects to read.
class PropertyToolsTest : public ::testing::Test {
  protected:
    ProgramResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        std::vector<std::string> env = qv_test::sanitizer_env();
        env.push_back("QV_PROPERTY_DIR=" + tmp_.path());
        return qv_test::run_program(args, env);
    }
    ProgramResult getprop(std::vector<std::string> args) { return run(GETPROP_PATH, args); }
    ProgramResult setprop(std::vector<std::string> args) { return run(SETPROP_PATH, args); }

    qv_test::TempDir tmp_;
};

TEST_F(PropertyToolsTest, SetThenGetAcrossProcesses) {
    ProgramResult set = setprop({"persist.vendor.qvnn.server.log.level", "5"});
    EXPECT_EQ(set.exit_status, 0) << set.err;
    ProgramResult get = getprop({"persist.vendor.qvnn.server.log.level"});
    EXPECT_EQ(get.exit_status, 0);
    EXPECT_EQ(get.out, "5\n");

    // The library in this process reads what the other process wrote.
    setenv("QV_PROPERTY_DIR", tmp_.path().c_str(), 1);
    char value[PROP_VALUE_MAX];
    // The call returns the value's length without the terminator, so "5" gives 1.
    EXPECT_EQ(__system_property_get("persist.vendor.qvnn.server.log.level", value), 1);
    EXPECT_STREQ(value, "5");
    // The environment belongs to the whole test process, so a variable left set would point later
    // tests at this fixture's directory.
    unsetenv("QV_PROPERTY_DIR");
}

TEST_F(PropertyToolsTest, GetpropGivesDefaultOrEmptyLineForMissing) {
    EXPECT_EQ(getprop({"sys.usb.controller", "none"}).out, "none\n");
    EXPECT_EQ(getprop({"sys.usb.controller"}).out, "\n");
}

TEST_F(PropertyToolsTest, GetpropListsEveryPropertyInNameOrder) {
    // Set in the reverse of name order, so a listing in order of insertion would fail the
    // comparison below.
    ASSERT_EQ(setprop({"sys.usb.controller", "fe800000.usb"}).exit_status, 0);
    ASSERT_EQ(setprop({"persist.vendor.qvnn.dump.dir", "/data/dumps"}).exit_status, 0);
    ProgramResult all = getprop({});
    EXPECT_EQ(all.exit_status, 0);
    EXPECT_EQ(all.out,
              "[persist.vendor.qvnn.dump.dir]: [/data/dumps]\n"
              "[sys.usb.controller]: [fe800000.usb]\n");
}

TEST_F(PropertyToolsTest, RefusalsAndUsageErrorsExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"bad..name", "1"}, "setprop: failed to set property 'bad..name' to '1'\n"},
        {{"x", std::string(PROP_VALUE_MAX, 'v')}, "setprop: failed to set property"},
        {{"only-name"}, "usage: setprop NAME VALUE\n"},
        {{}, "usage: setprop NAME VALUE\n"},
    };
    for (const Case& c : cases) {
        ProgramResult result = setprop(c.args);
        EXPECT_EQ(result.exit_status, 1);
        // rfind with position 0 matches only at the start, so err is a prefix; the overlong
        // value's case can thus leave out the name and value.
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    }
    ProgramResult too_many = getprop({"a", "b", "c"});
    EXPECT_EQ(too_many.exit_status, 1);
    EXPECT_EQ(too_many.err, "usage: getprop [NAME [DEFAULT]]\n");
    // An empty listing prints nothing, not even a newline, which also shows that none of the
    // refused calls stored a property.
    EXPECT_EQ(getprop({}).out, "");
}

}  // namespace
