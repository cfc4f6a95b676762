// The server's log level from persist.vendor.qvnn.server.log.level and
// QVNN_SERVER_LOGLEVEL, read by the real binary at start: which lines of each priority
// reach the log.
#include "e2e_fixture.h"

namespace e2e {
namespace {

// One line of each priority that a short session writes.
constexpr const char* kDebugLine = "send MSG_VER_ACK success!";               // 3
constexpr const char* kInfoLine = "Recv a msg, client id=0, type=0, cmd=11";  // 4
constexpr const char* kErrorLine = "unknown msg:cmd=6!";                      // 6

// At level 4, for instance, the debug (3) and info (4) lines are expected and the error line (6)
// is not: a line passes when its priority is at most the level.
struct LevelCase {
    const char* what;
    const char* property;  // null: not set
    const char* env;       // null: not set
    int level;
};

class LogLevelTest : public ServerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, LinesPassTheGateOfTheLevelReadAtStart) {
    const LevelCase& c = GetParam();
    // Both settings have to be in place before startServer, because the server reads them at
    // start.
    if (c.property) setProperty("persist.vendor.qvnn.server.log.level", c.property);
    ServerEnv env = defaultEnv();
    // Erased first, so that a null env means unset even if the default environment carries the
    // variable.
    env.vars.erase("QVNN_SERVER_LOGLEVEL");
    if (c.env) env.set("QVNN_SERVER_LOGLEVEL", c.env);
    startServer(env);

    auto client = connect();
    ASSERT_TRUE(client);
    std::string text;
    ASSERT_EQ(client->version(&text), 0);
    // The version call produces the debug and info lines; cmd 6, which gets no reply, produces the
    // error line.
    expectNoReply(*client, qvnn_client::makeRequest(6, 0, 0, client->nextMsgId()));
    // The checks below also expect lines to be absent, which proves something only once the output
    // is complete.
    server.kill();  // all its output is read now

    EXPECT_EQ(server.hasLog('D', kDebugLine), c.level >= 3);
    EXPECT_EQ(server.hasLog('I', kInfoLine), c.level >= 4);
    EXPECT_EQ(server.hasLog('E', kErrorLine), c.level >= 6);
    // Level 0 silences more than the three sample lines: rfind from position 0 matches only at the
    // start, so no line may begin with this prefix.
    if (c.level == 0) {
        for (const std::string& line : server.lines()) {
            EXPECT_NE(line.rfind("QVNN SERVER", 0), 0u) << line;
        }
    }
}

// A negative property yields to the variable, but a non-numeric one counts as 0 and still wins:
// "abc" with "4" gives 0.
INSTANTIATE_TEST_SUITE_P(Gate, LogLevelTest,
                         ::testing::Values(LevelCase{"nothing set", nullptr, nullptr, 0},
                                           LevelCase{"variable only", nullptr, "4", 4},
                                           LevelCase{"negative property falls back", "-1", "4", 4},
                                           LevelCase{"non-numeric property is 0", "abc", "4", 0},
                                           LevelCase{"property wins", "3", "6", 3},
                                           LevelCase{"warnings but no errors", "5", nullptr, 5},
                                           LevelCase{"errors need 6", "6", nullptr, 6},
                                           LevelCase{"non-numeric variable", nullptr, "x", 0}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             std::string name = info.param.what;
                             // Test names may hold only letters, digits and underscores, so
                             // "nothing set" becomes "nothing_set"; names must stay distinct after
                             // this.
                             for (char& ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace e2e
