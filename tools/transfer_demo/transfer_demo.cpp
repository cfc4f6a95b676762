// Opens the link layer the way the inference server does (AUTO, no parameter) and tells
// what came of it; the layer's own lines, the start line first, go to the Android log
// (standard error on a host).
#include <cstdio>

#include "transfer_server.h"

int main() {
    auto server = QV::TransferServer::create();
    int result = server->open(AUTO, nullptr);
    std::printf("transfer open: %d (%s)\n", result, result >= 0 ? "opened" : "no transport");
    return 0;
}
