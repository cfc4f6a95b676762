// The board side of the link checks: opens the link as qvnn_server does (AUTO, no
// parameter, which finds the gadget function) and sends every message back to the handle
// it came from, unchanged, until the link dies. Exit status 0 then, 1 when the link never
// opened.
#include <cstdio>

#include "transfer_server.h"

int main() {
    auto link = QV::TransferServer::create();
    if (link->open(AUTO, nullptr) < 0) {
        std::fprintf(stderr, "board_echo: the link did not open\n");
        return 1;
    }
    for (;;) {
        QV::TransferMessage message;
        const int received = link->recv(&message);
        if (received < 0) return 0;
        if (received == 0) continue;  // a closed handle: nothing to answer
        if (link->send(&message) < 0) return 0;
    }
}
