/*
 * Runs a separate probe program under controlled settings, then checks the level it prints and the
 * log lines it leaves on standard error. Each test owns a temporary directory that holds the
 * property store and the two capture files. Settings reach the child through that store and
 * through an environment list built by hand, and its output comes back through the files once it
 * has exited. A new process for each case means no level read earlier can carry over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/system_properties.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kLevelProperty = "persist.vendor.qvnn.server.log.level";

struct ProbeResult {
    std::string out;
    std::string err;
    // Raw wait status, to be decoded with WIFEXITED and WEXITSTATUS. It stays -1 when the spawn
    // fails, which does not decode as a normal exit.
    int status = -1;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ServerLogGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qv-log-gate-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        store_ = dir_ + "/properties";
        setenv("QV_PROPERTY_DIR", store_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_PROPERTY_DIR");
        // FTW_DEPTH visits the contents before their directory, so remove() finds each directory
        // already empty; FTW_PHYS keeps the walk from following links out of the tree.
        nftw(
            dir_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    // Runs the probe with only the property store and, when given, the level variable.
    ProbeResult probe(std::optional<std::string> env_level) {
        // This list is the child's whole environment, so a QVNN_SERVER_LOGLEVEL set in the shell
        // that runs the tests cannot change a result.
        std::vector<std::string> env = {"QV_PROPERTY_DIR=" + store_};
        if (env_level) env.push_back("QVNN_SERVER_LOGLEVEL=" + *env_level);
        // Sanitizer settings of the test run go on to the child.
        for (char** e = environ; *e; ++e) {
            // The lengths 13 and 14 include the equals sign, so a longer variable name with the
            // same beginning does not match.
            if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || strncmp(*e, "UBSAN_OPTIONS=", 14) == 0) {
                env.push_back(*e);
            }
        }
        std::vector<char*> envp;
        // envp points into the strings of env, so env must be complete before this loop and must
        // outlive the spawn.
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);

        std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Cases in one test reuse the same two files; O_TRUNC drops what the previous child wrote.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char path[] = SERVER_LOG_PROBE;
        char* argv[] = {path, nullptr};
        pid_t pid;
        ProbeResult result;
        int rc = posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        // After a failed spawn pid was not set, so waitpid must not be reached.
        if (rc != 0) return result;
        EXPECT_EQ(waitpid(pid, &result.status, 0), pid);
        result.out = slurp(out_path);
        result.err = slurp(err_path);
        return result;
    }

    void setLevelProperty(const char* value) {
        ASSERT_EQ(__system_property_set(kLevelProperty, value), 0) << value;
    }

    std::string dir_;
    std::string store_;
};

struct GateCase {
    const char* property;  // null: no property
    const char* variable;  // null: unset
    int level;
};

// A property of 0 or more wins, a negative one counts as absent, and text that is no number reads
// as 0. So "-1" with variable "4" gives 4, but "abc" with "4" gives 0 because the property still
// wins. The variable has no such lower limit: "-2" is reported as -2.
TEST_F(ServerLogGateTest, LevelFromPropertyThenVariableThenZero) {
    const GateCase cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "4", 4},   {nullptr, "abc", 0}, {"-1", "4", 4},
        {"abc", "4", 0},       {"3", "6", 3},       {"6", nullptr, 6},   {"-7", nullptr, 0},
        {"0", "5", 0},         {nullptr, "-2", -2}, {"12", "1", 12},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(std::string("property=") + (c.property ? c.property : "<none>") +
                     " variable=" + (c.variable ? c.variable : "<unset>"));
        // The store lasts for the whole test, so the previous case's property has to go before a
        // case that expects none.
        unlink((store_ + "/" + kLevelProperty).c_str());
        if (c.property) setLevelProperty(c.property);
        ProbeResult r = probe(c.variable ? std::optional<std::string>(c.variable) : std::nullopt);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        std::string both = std::to_string(c.level);
        EXPECT_EQ(r.out, "level=" + both + " other=" + both + "\n");
    }
}

// A line of priority P is written from level P on: debug 3, info 4, warning 5, error 6.
TEST_F(ServerLogGateTest, LinePriorityNeedsThatLevel) {
    struct Written {
        const char* variable;
        bool debug, info, warning, error;
    };
    const Written cases[] = {
        {"0", false, false, false, false}, {"2", false, false, false, false},
        {"3", true, false, false, false},  {"4", true, true, false, false},
        {"5", true, true, true, false},    {"6", true, true, true, true},
        {"9", true, true, true, true},
    };
    for (const Written& c : cases) {
        SCOPED_TRACE(std::string("QVNN_SERVER_LOGLEVEL=") + c.variable);
        ProbeResult r = probe(std::string(c.variable));
        EXPECT_EQ(r.err.find("probe debug line") != std::string::npos, c.debug) << r.err;
        EXPECT_EQ(r.err.find("probe info line") != std::string::npos, c.info) << r.err;
        EXPECT_EQ(r.err.find("probe warning line") != std::string::npos, c.warning) << r.err;
        // The 6 is passed as a format argument by the probe, so this also checks that arguments
        // are formatted.
        EXPECT_EQ(r.err.find("probe error line 6") != std::string::npos, c.error) << r.err;
        if (c.debug) {
            EXPECT_NE(r.err.find("QVNN SERVER"), std::string::npos) << r.err;
        }
    }
}

// The texts end in a line end of their own, and the log ends each line itself: every text
// is one line, with no empty line behind it.
TEST_F(ServerLogGateTest, EachTextIsWrittenAsOneLine) {
    ProbeResult r = probe(std::string("6"));
    std::vector<std::string> lines;
    std::stringstream ss(r.err);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    const char* const texts[] = {"probe debug line", "probe info line", "probe warning line",
                                 "probe error line 6"};
    // An extra empty line would make the count 5. Stopping here also keeps the index into texts
    // within its four entries.
    ASSERT_EQ(lines.size(), 4u) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string tail = std::string(" ") + texts[i];
        // The subtraction below is unsigned and would wrap around for a line shorter than the
        // tail.
        ASSERT_GE(lines[i].size(), tail.size()) << r.err;
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << r.err;
    }
}

TEST_F(ServerLogGateTest, DefaultWritesNothingAtAll) {
    ProbeResult r = probe(std::nullopt);
    EXPECT_EQ(r.out, "level=0 other=0\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
