// Fixture of the end-to-end tests: the real qvnn_server in the binary's sandbox (see
// sandbox.h), the reference runtime found through QVNPU_RT_DIR, a property store of the
// test's own, and clients that connect to "local:hopwire" as an app does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nn_client.h"
#include "qv_test_model.h"
#include "sandbox.h"
#include "server_process.h"
#include "temp_dir.h"

namespace e2e {

using qvnn_client::Message;
using qvnn_client::NNClient;

// Paths of this build.
std::string serverPath();
std::string runtimeDir();
std::string runtimeLibrary();  // the reference vazorerod.so
std::string lsanSuppressions();

// Models of the reference runtime.
using qv_test::addModel;          // two FP32 [1, 4] inputs, one output
using qv_test::dynamicModel;      // input [rows, 4], rows 1, 2 or 4
using qv_test::otherTargetModel;  // init answers -2

using qv_test::TempDir;

// Holds the main thread in MSG_VER: the runtime library file that the version probe
// reads is a FIFO, so the probe's `strings` waits until the test writes to it.
class BlockedMainThread {
  public:
    BlockedMainThread();
    // Sends the blocking MSG_VER from `client` and waits until the handler is inside it.
    bool block(NNClient& client, ServerProcess& server);
    // Feeds the probe its version line; later probes find no library and do not wait.
    bool release();
    int64_t verMsgId() const { return ver_msg_id_; }

  private:
    bool ok_ = false;
    int64_t ver_msg_id_ = -1;
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // The server's output goes to the test log when the test failed.
    void TearDown() override;

    // QVNPU_RT_DIR, the test's property store, log level 6 and the leak-check settings.
    ServerEnv defaultEnv() const;
    void startServer() { startServer(defaultEnv()); }
    void startServer(const ServerEnv& env);

    // A client connected through the proxy (retried until the listener is up).
    std::unique_ptr<NNClient> connect();

    // Sends `request` and shows that no reply comes for it: a MSG_VER sent behind it is
    // answered next, and nothing else arrives.
    void expectNoReply(NNClient& client, const std::vector<uint8_t>& request);

    // MSG_INIT that must succeed; the new context id.
    int64_t load(NNClient& client, const std::vector<uint8_t>& model, uint32_t flags = 0);

    void setProperty(const std::string& name, const std::string& value);

    TempDir scratch{"qv-e2e"};  // the property store and files of the test
    ServerProcess server;
};

}  // namespace e2e
