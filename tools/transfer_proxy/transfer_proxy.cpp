// transfer_proxy [SPEC]: the transfer client proxy on its own, as it runs on a PC beside a
// board. It listens on SPEC ("local:hopwire" when none is given) with no transport of its
// own: the first client's request names the transfer type and the board ("devid:" and a
// serial), the proxy opens that board, and every later client shares it until the link
// dies; the next request then opens it again. "cmd:finddevs" lists the boards it can see.
// Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "proxy/transfer_client_proxy.h"

int main(int argc, char** argv) {
    const char* spec = argc > 1 ? argv[1] : "local:hopwire";
    // Blocked before the proxy starts its threads, which inherit the mask, so that only
    // sigwait below ever takes these.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    TransferClientProxy proxy;
    if (proxy.start(spec) != 0) {
        std::fprintf(stderr, "transfer_proxy: cannot start on %s\n", spec);
        return 1;
    }
    std::printf("transfer proxy on %s\n", spec);
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
