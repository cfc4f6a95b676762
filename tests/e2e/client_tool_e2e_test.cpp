// The qvnn_client tool against the real server: what it checks before it sends, what it
// says when the server refuses, and how a run after refused inputs is reported.
#include <cstring>

#include "child_process.h"
#include "e2e_fixture.h"
#include "inference_calls.h"

namespace e2e {
namespace {

using qvnn_client::RunResult;
using qvnn_client::TensorInput;

// Bound on one run of the tool. A tool that waited for a reply that never comes would
// wait its default 30 s (and is then stopped by this bound).
constexpr int kToolLimitMs = 60000;

class ClientToolTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startServer();
        // Client 0 waits for the listener; each session of the tool is the next client.
        first_client_ = connect();
        ASSERT_TRUE(first_client_);
        fc_ = qv_test::writeFile(scratch.path() + "/fc.qvnn", qv_test::fcModel());
        dynamic_ = qv_test::writeFile(scratch.path() + "/dynamic.qvnn", qv_test::dynamicModel());
    }

    // One session of the tool, which ends before this returns: the server has seen its
    // client go when the result comes back.
    qv_test::ProgramResult session(const std::vector<std::string>& steps) {
        std::vector<std::string> argv = {QVNN_CLIENT_PATH};
        argv.insert(argv.end(), steps.begin(), steps.end());
        qv_test::ProgramResult r =
            qv_test::run_program(argv, qv_test::sanitizer_env(), {}, kToolLimitMs);
        EXPECT_FALSE(r.killed) << "the tool was still running after " << kToolLimitMs << " ms";
        ++sessions_;
        EXPECT_TRUE(server.waitLog('I', "Close client " + std::to_string(sessions_) + "!"));
        return r;
    }
    // Messages of command `cmd` that the server received from session `n`.
    int received(int n, int cmd) const {
        return server.countLog('I', "Recv a msg, client id=" + std::to_string(n) +
                                        ", type=0, cmd=" + std::to_string(cmd));
    }

    std::unique_ptr<NNClient> first_client_;
    std::string fc_, dynamic_;
    int sessions_ = 0;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Values that do not fit the model's inputs as they are now are refused by the tool
// itself: nothing is sent, so no run waits for a MSG_FINISH the server would never send.
TEST_F(ClientToolTest, InputsThatDoNotFitTheModelAreRefusedBeforeTheyAreSent) {
    struct Case {
        std::vector<std::string> steps;
        const char* error;
    };
    const Case cases[] = {
        {{"load", fc_, "inputs", "1,2", "run"},
         "inputs: input 0 (x, dims [1, 4]) takes 4 values, 2 given\n"},
        {{"load", fc_, "inputs", "1,2,3,4,5", "run"},
         "inputs: input 0 (x, dims [1, 4]) takes 4 values, 5 given\n"},
        {{"load", fc_, "inputs", "1,2,3,4/5", "run"},
         "inputs: values for 2 inputs given, the model has 1\n"},
        // The shape set first counts, not the one the model declares.
        {{"load", dynamic_, "shape", "0", "2,4", "inputs", "1,2,3,4", "run"},
         "inputs: input 0 (x, dims [2, 4]) takes 8 values, 4 given\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const qv_test::ProgramResult r = session(c.steps);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        EXPECT_FALSE(contains(r.out, "inputs:")) << r.out;
        EXPECT_EQ(received(sessions_, MSG_MULTI_INPUTS), 0);
        EXPECT_EQ(received(sessions_, MSG_RUN), 0);
    }
    // Values that fit are sent and run.
    const qv_test::ProgramResult ok = session({"load", fc_, "inputs", "1,2,3,4", "run"});
    EXPECT_EQ(ok.exit_status, 0) << ok.err;
    EXPECT_TRUE(contains(ok.out, "inputs: 1 set\nrun: status 0 (ACK_SUCCESS), 1 outputs\n"))
        << ok.out;
    EXPECT_EQ(received(sessions_, MSG_MULTI_INPUTS), 1);
    EXPECT_EQ(received(sessions_, MSG_RUN), 1);
}

// What the tool prints when the server says no: a failed run shows no outputs, a failed
// load says what to look at.
TEST_F(ClientToolTest, RefusalsSayWhatHappened) {
    const std::string garbage = qv_test::writeFile(scratch.path() + "/garbage.qvnn", {1, 2, 3});
    const std::string other =
        qv_test::writeFile(scratch.path() + "/other.qvnn", qv_test::otherTargetModel());
    struct Case {
        std::vector<std::string> steps;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        // One output asked for twice: fetching the outputs fails with status 4.
        {{"load", fc_, "inputs", "1,2,3,4", "run-sizes", "12,12"},
         "run: status 4 (ACK_OUTPUT_FAIL): the run failed, no outputs\n",
         ""},
        {{"load", garbage},
         "load: status 1 (ACK_FAIL)\n",
         "the server's QVNPU_RT_DIR names the folder of vazorerod.so; with "
         "QVNN_SERVER_LOGLEVEL=6 the server writes the loader's"},
        {{"load", other}, "load: status 8 (ACK_INIT_MINUS2)\n", "it was built for another target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const qv_test::ProgramResult r = session(c.steps);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        EXPECT_FALSE(contains(r.out, "output[")) << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
}

// The refusal of the inputs may arrive while the client waits for another reply; the run
// that follows still learns of it at once instead of waiting for a MSG_FINISH that the
// server never sends for that run.
TEST_F(ClientToolTest, RefusalKeptDuringAnotherCallAnswersTheNextRun) {
    NNClient& c = *first_client_;
    const int64_t ctx = load(c, qv_test::fcModel());
    TensorInput short_input;
    short_input.data.assign(3 * sizeof(float), 0);
    ASSERT_EQ(qvnn_client::sendInputs(c, ctx, {short_input}), 0);
    qvnn_client::IoctlReply info;
    ASSERT_EQ(qvnn_client::ioctl(c, ctx, IOCTL_CMD_MODEL_INFO, &info), 0);
    RunResult r;
    EXPECT_EQ(qvnn_client::runModel(c, ctx, {}, &r), 1);
    EXPECT_EQ(r.status, ACK_INPUT_FAIL);
}

}  // namespace
}  // namespace e2e
