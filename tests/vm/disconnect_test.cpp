// A host-side disconnect (the gadget unbound from its controller, as a pulled cable looks
// to both ends) while an app is connected: the server's link read fails and the server
// ends as it does on any dead link; the PC's proxy drops the board and its clients, and
// opens the board again for the next client once the board is back.
#include "nn_client.h"
#include "transfer_context.h"
#include "vm_rig.h"

namespace vm {
namespace {

using qvnn_client::NNClient;

using Disconnect = UsbRig;

TEST_F(Disconnect, TheServerEndsAndTheProxyOpensTheBoardAgainWhenItIsBack) {
    ServerProcess& first = startServer();
    ASSERT_NO_FATAL_FAILURE(plugIntoPc());
    NNClient client;
    ASSERT_NO_FATAL_FAILURE(connectApp(&client));
    std::string version;
    std::string error;
    ASSERT_EQ(client.version(&version), 0);

    ASSERT_TRUE(unbindUdc(&error)) << error;
    ASSERT_TRUE(waitHostDevice(false));
    EXPECT_TRUE(first.waitTransferLog(
        'E', "USB read failed: ret = -1: Cannot send after transport endpoint shutdown"));
    EXPECT_TRUE(first.waitLog('E', "transfer may error, restart server!"));
    EXPECT_EQ(first.waitExit(kWaitMs), 0);

    // The proxy's receive thread sees the board gone, closes the link and ends the client.
    EXPECT_TRUE(proxy().waitTransferLog('D', "Recv process exit!"));
    qvnn_client::Message nothing;
    EXPECT_EQ(client.receive(&nothing, kWaitMs), -1) << "the client's connection stayed open";

    // While the board is away a request finds nothing to open and is refused.
    NNClient early;
    EXPECT_EQ(early.connect(kProxySpec, &error, USB_HOST, kBoardSpec), -1);
    EXPECT_TRUE(proxy().waitTransferLog('E', "Transfer interface not found!, USB_HOST:0"));

    // The board's init starts the server again; it sets the function up afresh, and the
    // next client is served through a newly opened link.
    startServer();
    ASSERT_TRUE(waitHostDevice(true));
    NNClient later;
    ASSERT_NO_FATAL_FAILURE(connectApp(&later));
    ASSERT_EQ(later.version(&version), 0);
    EXPECT_EQ(version.rfind("qvnn_server: ", 0), 0u) << version;
}

}  // namespace
}  // namespace vm
