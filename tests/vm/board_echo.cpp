// The board side of the link checks: opens the link as qvnn_server does (AUTO, no
// parameter, which finds the gadget function) and sends every message back to the handle
// it came from, unchanged, until the link dies. Exit status 0 then, 1 when the link never
// opened.
//
// With BOARD_ECHO_HOLD=1 it holds each reply: it prints "holding a reply" and sends it
// only on SIGUSR1, so that a check can pull the cable while the board is between two
// endpoint calls.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "transfer_server.h"

int main() {
    const char* hold_setting = std::getenv("BOARD_ECHO_HOLD");
    const bool hold = hold_setting && std::atoi(hold_setting) != 0;
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &go, nullptr);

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
        if (hold) {
            std::printf("holding a reply\n");
            std::fflush(stdout);
            int signal_number = 0;
            sigwait(&go, &signal_number);
        }
        if (link->send(&message) < 0) return 0;
    }
}
