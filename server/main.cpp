// qvnn_server: prints its start line, builds the one NNService, installs the crash report
// and serves until the link dies (exit status 0).
#include <cstdio>

#include "crash_report.h"
#include "nn_service.h"

int main(int /*argc*/, char** /*argv*/) {
    printf("start qvnn server, version:%s\n", QVNN_SERVER_VERSION);
    fflush(stdout);

    NNService* service = new NNService();
    service_instance.store(service);
    // SIGSEGV, then SIGABRT, go to the crash report from here on, init included.
    install_crash_report();

    service->init();
    const int ret = service->run();

    // The service takes itself out of the crash report's reach as it lets go of the link.
    delete service;
    return ret;
}
