// MSG_VER: the server's version and the vendor runtime library's, probed through the
// shell. Needs no context.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "nn_service.h"
#include "server_log.h"

namespace {

// Fixed on purpose: the device's installed library, not the one the loader picked.
constexpr const char* kRuntimeLibraryPath = "/vendor/lib64/vazorerod.so";

std::string runtime_library_version(const char* path) {
    if (access(path, F_OK) != 0) {
        SLOGE("%s is not found\n", path);
        return "Not Found";
    }
    char cmd[512] = {};
    snprintf(cmd, sizeof(cmd),
             "strings %s|grep \"vazorerod version\"|awk -F 'version: ' '{print $2}'", path);
    FILE* pipe = popen(cmd, "r");
    if (pipe == nullptr) {
        SLOGE("get driver version failed\n");
        return "Unknown";
    }
    char line[256] = {};
    if (fgets(line, sizeof(line), pipe) != nullptr) {
        const size_t len = strlen(line);
        if (len > 0) line[len - 1] = '\0';
    }
    // pclose waits for the shell. With SIGCHLD ignored (the socket proxy does that) the
    // kernel reaps it and pclose reports ECHILD once it has ended, which is fine here.
    pclose(pipe);
    return line;
}

}  // namespace

int NNService::process_msg_ver(MsgItem* item, QV::MsgHeader* hdr) {
    MsgItem reply = makeReply(item, hdr, MSG_VER_ACK, MSG_VER_ACK_SIZE, "MSG_VER_ACK");
    SLOGD("vazorerod path = %s\n", kRuntimeLibraryPath);
    std::string text = "qvnn_server: ";
    text += QVNN_SERVER_VERSION;
    text += "\nqvnnrt: ";
    text += runtime_library_version(kRuntimeLibraryPath);
    if (!reply.second) return 0;

    auto* field = static_cast<uint8_t*>(reply.second->data()) + MSG_TEXT_OFFSET;
    // The field is zero already; a text of 256 characters or more fills it unterminated.
    std::memcpy(field, text.data(), std::min(text.size(), MSG_TEXT_SIZE));
    SLOGD("server & runtime version: %.*s\n", static_cast<int>(MSG_TEXT_SIZE),
          reinterpret_cast<const char*>(field));
    static_cast<QV::MsgHeader*>(reply.second->data())->param = ACK_SUCCESS;
    sendReply(reply, "MSG_VER_ACK");
    return 0;
}
