// qvnn_client: talks to qvnn_server through the local proxy, one session of steps:
//
//   qvnn_client [--spec SPEC] [--timeout MS] STEP...
//     version               print the server's and the runtime library's versions
//     flags N               init flags for the next load (decimal or 0x hex)
//     load MODEL            load the model file's bytes; it becomes the current context
//     load-path PATH        have the server's runtime read the model from PATH
//     attrs                 print the current context's input and output attributes
//     core MASK             set the NPU core mask
//     shape INDEX D0,D1,..  set the dims of input INDEX and print the resulting attributes
//     inputs V,V,../V,V,..  FP32 values of each model input (MSG_MULTI_INPUTS)
//     input INDEX V,V,..    FP32 values of one input (MSG_INPUT)
//     run                   run the model; print its outputs (all at full size)
//     run-sizes S0,S1,..    run, asking for outputs of these byte sizes
//     runtime               the last run's duration (IOCTL_CMD_PERF_RUN)
//     info                  the model description (IOCTL_CMD_MODEL_INFO)
//     perf | memory | dump  the perf-detail text, memory text, dump directory
//     ranges                the dynamic input shape ranges
//     unload                release the current context
//
// Exit status 0 when every step was answered with success, 1 otherwise, 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "inference_steps.h"
#include "nn_client.h"

namespace {

using qvnn_client::NNClient;

const char* statusName(uint32_t status) {
    static const char* const names[] = {"ACK_SUCCESS",
                                        "ACK_FAIL",
                                        "(unused)",
                                        "ACK_INPUT_FAIL",
                                        "ACK_OUTPUT_FAIL",
                                        "ACK_VERSION_MISMATCH",
                                        "ACK_EXCLUSIVE_REFUSED",
                                        "ACK_IOCTL_UNKNOWN_CMD",
                                        "ACK_INIT_MINUS2",
                                        "ACK_SET_CORE_FAIL",
                                        "ACK_SET_INPUT_SHAPE_FAIL"};
    return status < sizeof(names) / sizeof(names[0]) ? names[status] : "unknown status";
}

void usage() {
    fprintf(stderr,
            "usage: qvnn_client [--spec SPEC] [--timeout MS] STEP...\n"
            "steps: version | flags N | load MODEL | load-path PATH | attrs | core MASK |\n"
            "       shape INDEX D0,D1,... | inputs V,V,../V,.. | input INDEX V,V,.. |\n"
            "       run | run-sizes S0,S1,.. | runtime | info | perf | memory | dump |\n"
            "       ranges | unload\n");
}

bool parseU32(const char* text, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool checkStatus(const char* what, uint32_t status) {
    printf("%s: status %u (%s)\n", what, status, statusName(status));
    return status == ACK_SUCCESS;
}

void printAttrs(const qvnn_client::ShapeReply& attrs) {
    for (size_t i = 0; i < attrs.inputs.size(); ++i) {
        printf("  input[%zu]:  %s\n", i, qvnn_client::describe(attrs.inputs[i]).c_str());
    }
    for (size_t i = 0; i < attrs.outputs.size(); ++i) {
        printf("  output[%zu]: %s\n", i, qvnn_client::describe(attrs.outputs[i]).c_str());
    }
}

class Session {
  public:
    explicit Session(NNClient& client) : client_(client), steps_(client) {}

    // Runs the steps from argv[i]; false at the first failure.
    bool run(int argc, char** argv, int i) {
        for (; i < argc; ++i) {
            const std::string step = argv[i];
            const bool has_arg = i + 1 < argc;
            bool ok;
            if (step == "version") {
                ok = version();
            } else if (step == "flags" && has_arg) {
                ok = parseU32(argv[++i], &flags_);
                if (!ok) fprintf(stderr, "bad flags: %s\n", argv[i]);
            } else if ((step == "load" || step == "load-path") && has_arg) {
                ok = load(argv[++i], step == "load-path");
            } else if (step == "attrs") {
                ok = attrs();
            } else if (step == "core" && has_arg) {
                ok = core(argv[++i]);
            } else if (step == "shape" && i + 2 < argc) {
                ok = shape(argv[i + 1], argv[i + 2]);
                i += 2;
            } else if (step == "inputs" && has_arg) {
                ok = steps_.inputs(argv[++i]);
            } else if (step == "input" && i + 2 < argc) {
                ok = steps_.input(argv[i + 1], argv[i + 2]);
                i += 2;
            } else if (step == "run") {
                ok = steps_.run("");
            } else if (step == "run-sizes" && has_arg) {
                ok = steps_.run(argv[++i]);
            } else if (step == "runtime") {
                ok = steps_.runtime();
            } else if (step == "info") {
                ok = steps_.info();
            } else if (step == "perf") {
                ok = steps_.text(IOCTL_CMD_PERF_DETAIL, "perf detail");
            } else if (step == "memory") {
                ok = steps_.text(IOCTL_CMD_MEMORY_DETAIL, "memory");
            } else if (step == "dump") {
                ok = steps_.text(IOCTL_CMD_DUMP, "dump directory");
            } else if (step == "ranges") {
                ok = steps_.ranges();
            } else if (step == "unload") {
                ok = unload();
            } else {
                usage();
                exit(2);
            }
            if (!ok) return false;
        }
        return true;
    }

  private:
    bool noReply(const char* what) {
        fprintf(stderr, "%s: no reply from the server\n", what);
        return false;
    }
    bool needContext(const char* what) {
        if (ctx_ > 0) return true;
        fprintf(stderr, "%s: no model loaded\n", what);
        return false;
    }

    bool version() {
        std::string text;
        if (client_.version(&text) != 0) return noReply("version");
        printf("versions:\n%s\n", text.c_str());
        return true;
    }

    bool load(const std::string& model, bool by_path) {
        int64_t ctx = 0;
        uint32_t status = 0;
        int ret;
        if (by_path) {
            ret = client_.initPath(model, flags_, &ctx, &status);
        } else {
            std::vector<uint8_t> bytes;
            if (!readFile(model, &bytes)) {
                fprintf(stderr, "load: cannot read %s\n", model.c_str());
                return false;
            }
            ret = client_.init(bytes, flags_, &ctx, &status);
        }
        if (ret != 0) return noReply("load");
        if (!checkStatus("load", status)) return false;
        ctx_ = ctx;
        steps_.setContext(ctx);
        printf("model %s loaded, ctx_id %lld\n", model.c_str(), static_cast<long long>(ctx));
        return true;
    }

    bool attrs() {
        if (!needContext("attrs")) return false;
        if (client_.setInputShape(ctx_, {}, &last_) != 0) return noReply("attrs");
        if (!checkStatus("attrs", last_.status)) return false;
        printf("attributes of ctx_id %lld:\n", static_cast<long long>(ctx_));
        printAttrs(last_);
        return true;
    }

    bool core(const char* text) {
        uint32_t mask = 0, status = 0;
        if (!parseU32(text, &mask)) {
            fprintf(stderr, "bad core mask: %s\n", text);
            return false;
        }
        if (!needContext("core")) return false;
        if (client_.setCore(ctx_, mask, &status) != 0) return noReply("core");
        return checkStatus("core", status);
    }

    bool shape(const char* index_text, const char* dims_text) {
        uint32_t index = 0;
        if (!parseU32(index_text, &index)) {
            fprintf(stderr, "bad input index: %s\n", index_text);
            return false;
        }
        if (!needContext("shape")) return false;
        if (last_.inputs.empty() && client_.setInputShape(ctx_, {}, &last_) != 0) {
            return noReply("shape");
        }
        if (index >= last_.inputs.size()) {
            fprintf(stderr, "shape: the model has no input %u\n", index);
            return false;
        }
        PackedTensorAttr attr = last_.inputs[index];
        std::vector<uint32_t> dims;
        std::stringstream ss(dims_text);
        std::string item;
        while (std::getline(ss, item, ',')) {
            uint32_t d = 0;
            if (!parseU32(item.c_str(), &d) || dims.size() == 16) {
                fprintf(stderr, "bad dims: %s\n", dims_text);
                return false;
            }
            dims.push_back(d);
        }
        uint32_t packed_dims[16] = {};
        std::copy(dims.begin(), dims.end(), packed_dims);
        std::memcpy(attr.dims, packed_dims, sizeof(packed_dims));
        attr.n_dims = static_cast<uint32_t>(dims.size());
        if (client_.setInputShape(ctx_, {attr}, &last_) != 0) return noReply("shape");
        const bool ok = checkStatus("shape", last_.status);
        printAttrs(last_);
        return ok;
    }

    bool unload() {
        if (!needContext("unload")) return false;
        uint32_t status = 0;
        if (client_.deinit(ctx_, &status) != 0) return noReply("unload");
        ctx_ = 0;
        steps_.setContext(0);
        last_ = {};
        return checkStatus("unload", status);
    }

    NNClient& client_;
    qvnn_client::InferenceSteps steps_;
    uint32_t flags_ = 0;
    int64_t ctx_ = 0;
    qvnn_client::ShapeReply last_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string spec = qvclient::kDefaultSpec;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "--spec") == 0) {
            spec = argv[i + 1];
        } else {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    NNClient client;
    std::string error;
    if (client.connect(spec, &error) != 0) {
        fprintf(stderr, "cannot connect to %s: %s\n", spec.c_str(), error.c_str());
        return 1;
    }
    Session session(client);
    return session.run(argc, argv, i) ? 0 : 1;
}
