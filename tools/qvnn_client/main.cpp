// qvnn_client: talks to qvnn_server through the local proxy, one session of steps:
//
//   qvnn_client [--spec SPEC] [--timeout MS] STEP...
//   qvnn_client --help
//
// The steps and their arguments are in kSteps below, which --help prints. The whole
// command line is checked before the tool connects.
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

// The status is the index into the table, so the order of the names carries meaning and the
// "(unused)" entry must stay to keep the later ones in place. A value past the end, such as
// UINT32_MAX, gets the fallback text.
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

struct StepSyntax {
    const char* name;
    const char* args;  // as usage shows them; one word per argument
    int arg_count;
    const char* meaning;
};

// parseSteps and usage both read this table, while Session::runStep picks the action by comparing
// the same names. A new step needs an entry here and a branch there, and its arg_count must cover
// every argument that the branch indexes.
constexpr StepSyntax kSteps[] = {
    {"version", "", 0, "the server's and the runtime library's versions"},
    {"flags", "N", 1, "init flags for the next load (decimal or 0x hex)"},
    {"load", "MODEL", 1, "load the model file's bytes; it becomes the current context"},
    {"load-path", "PATH", 1, "have the server's runtime read the model from PATH"},
    {"attrs", "", 0, "the current context's input and output attributes"},
    {"core", "MASK", 1, "set the NPU core mask"},
    {"shape", "INDEX D0,D1,..", 2, "set the dims of input INDEX; print the attributes"},
    {"inputs", "V,V,../V,V,..", 1, "FP32 values of each model input (MSG_MULTI_INPUTS)"},
    {"input", "INDEX V,V,..", 2, "FP32 values of one input (MSG_INPUT)"},
    {"run", "", 0, "run the model; print its outputs (all at full size)"},
    {"run-sizes", "S0,S1,..", 1, "run, asking for outputs of these byte sizes"},
    {"runtime", "", 0, "the last run's duration (IOCTL_CMD_PERF_RUN)"},
    {"info", "", 0, "the model description (IOCTL_CMD_MODEL_INFO)"},
    {"perf", "", 0, "the last run's perf-detail text (needs flags 0x8 at load)"},
    {"memory", "", 0, "the memory text (needs flags 0x80000000 at load)"},
    {"dump", "", 0, "the dump directory (needs flags 0x20000000 at load)"},
    {"ranges", "", 0, "the dynamic input shape ranges"},
    {"unload", "", 0, "release the current context"},
};

// The whole text for --help and for a call without steps; after a usage error only the
// two ways to call the tool.
void usage(FILE* to, bool whole) {
    fprintf(to,
            "usage: qvnn_client [--spec SPEC] [--timeout MS] STEP...\n"
            "       qvnn_client --help\n");
    if (!whole) return;
    fprintf(to,
            "  --spec SPEC   where the server's proxy listens (default %s)\n"
            "  --timeout MS  how long each reply is waited for (default %d)\n"
            "steps, run in order on one connection:\n",
            qvclient::kDefaultSpec, qvnn_client::kDefaultTimeoutMs);
    for (const StepSyntax& s : kSteps) {
        // The blank is added only when there are arguments; the joined call is then padded as one
        // column.
        const std::string call = std::string(s.name) + (*s.args ? " " : "") + s.args;
        fprintf(to, "  %-24s %s\n", call.c_str(), s.meaning);
    }
}

struct Step {
    std::string name;
    std::vector<std::string> args;
};

// Splits argv[i..] into steps with their arguments; false at an unknown step or one
// whose arguments are missing.
bool parseSteps(int argc, char** argv, int i, std::vector<Step>* out) {
    // Only step names and argument counts are checked here. The argument values are parsed when
    // their step runs, so a malformed number stops the session at that step, after the earlier
    // ones have taken effect.
    for (; i < argc; ++i) {
        const StepSyntax* syntax = nullptr;
        for (const StepSyntax& s : kSteps) {
            if (strcmp(argv[i], s.name) == 0) syntax = &s;
        }
        if (syntax == nullptr) {
            fprintf(stderr, "qvnn_client: unknown step: %s\n", argv[i]);
            return false;
        }
        // The last argument needed is argv[i + arg_count], which must lie below argc. With argc 4
        // and "load" at index 3, 3 + 1 >= 4 reports the missing model.
        if (i + syntax->arg_count >= argc) {
            fprintf(stderr, "qvnn_client: %s needs: %s\n", syntax->name, syntax->args);
            return false;
        }
        Step step{syntax->name, {}};
        // The words after a step are taken as they come, even when they look like a step or an
        // option: "load run" loads a file named run, and values such as "-1,2" are accepted for
        // inputs.
        for (int k = 0; k < syntax->arg_count; ++k) step.args.push_back(argv[++i]);
        out->push_back(std::move(step));
    }
    return true;
}

// Base 0 accepts decimal, 0x hex and octal with a leading zero. *out is written only on success,
// so a caller's former value survives a bad text.
bool parseU32(const char* text, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    // The comparison with UINT32_MAX matters where unsigned long has 64 bits: 0x100000000 parses
    // without a range error there and would be cut to 0 by the cast.
    if (errno != 0 || end == text || *end != '\0' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Replaces *out with the whole file, held in memory. False means that the file could not be
// opened; an empty file gives true and no bytes.
bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Prints the status for success as well as failure, so a step that ends with this call has already
// reported its outcome.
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

// Carries what one step leaves for the next: the init flags, the current context and the last
// attributes reply. The context id is held both here and in steps_, so load and unload must change
// the two together, or the inference steps would address another context than attrs, core and
// shape.
class Session {
  public:
    explicit Session(NNClient& client) : client_(client), steps_(client) {}

    // Runs the steps in order; false at the first failure.
    bool run(const std::vector<Step>& steps) {
        // Steps build on each other, so nothing after a failed one is run; a run after a refused
        // load would otherwise use whichever context was current before.
        for (const Step& step : steps) {
            if (!runStep(step.name, step.args)) return false;
        }
        return true;
    }

  private:
    // Indexing a[0] and a[1] without a check relies on parseSteps having collected exactly
    // arg_count arguments for the step.
    bool runStep(const std::string& step, const std::vector<std::string>& a) {
        if (step == "version") return version();
        if (step == "flags") {
            // Nothing is sent here. The flags are kept for every later load until another flags
            // step replaces them.
            if (parseU32(a[0].c_str(), &flags_)) return true;
            fprintf(stderr, "bad flags: %s\n", a[0].c_str());
            return false;
        }
        if (step == "load" || step == "load-path") return load(a[0], step == "load-path");
        if (step == "attrs") return attrs();
        if (step == "core") return core(a[0].c_str());
        if (step == "shape") return shape(a[0].c_str(), a[1].c_str());
        if (step == "inputs") return steps_.inputs(a[0]);
        if (step == "input") return steps_.input(a[0], a[1]);
        if (step == "run") return steps_.run("");
        if (step == "run-sizes") return steps_.run(a[0]);
        if (step == "runtime") return steps_.runtime();
        if (step == "info") return steps_.info();
        if (step == "perf") return steps_.text(IOCTL_CMD_PERF_DETAIL, "perf detail");
        if (step == "memory") return steps_.text(IOCTL_CMD_MEMORY_DETAIL, "memory");
        if (step == "dump") return steps_.text(IOCTL_CMD_DUMP, "dump directory");
        if (step == "ranges") return steps_.ranges();
        // No comparison is needed for "unload": it is the one name in kSteps that no branch above
        // has handled.
        return unload();
    }

    bool noReply(const char* what, int ret) { return qvnn_client::noReply(client_, what, ret); }
    bool needContext(const char* what) {
        if (ctx_ > 0) return true;
        fprintf(stderr, "%s: no model loaded\n", what);
        return false;
    }

    bool version() {
        std::string text;
        const int ret = client_.version(&text);
        if (ret != 0) return noReply("version", ret);
        printf("versions:\n%s\n", text.c_str());
        return true;
    }

    // What to look at when the server could not take a model.
    static void loadHint(uint32_t status, const std::string& model, bool by_path) {
        // Only three statuses have advice; for others the line printed by checkStatus stands
        // alone. The wording depends on by_path because in that case the file must be readable by
        // the server and not by this tool.
        if (status == ACK_FAIL) {
            fprintf(stderr,
                    "load: the server could not initialise %s. Check that %s a model file, "
                    "and that the server's QVNPU_RT_DIR names the folder of vazorerod.so; "
                    "with QVNN_SERVER_LOGLEVEL=6 the server writes the loader's and the "
                    "runtime's reasons to its standard error.\n",
                    model.c_str(), by_path ? "the server can read it as" : "it is");
        } else if (status == ACK_INIT_MINUS2) {
            fprintf(stderr,
                    "load: the runtime refused %s with -2: it was built for another target "
                    "(qvnn_model describe shows a model file's target).\n",
                    model.c_str());
        } else if (status == ACK_EXCLUSIVE_REFUSED) {
            fprintf(stderr,
                    "load: flags 0x8 (perf detail) and 0x20000000 (dump) need a server that "
                    "holds no other model; unload the others first.\n");
        }
    }

    // The new id goes into a local first and becomes current only after a success status, so a
    // failed load leaves the previous context in use.
    bool load(const std::string& model, bool by_path) {
        int64_t ctx = 0;
        uint32_t status = 0;
        int ret;
        // With load-path only the path travels, and it is resolved on the server's side. Otherwise
        // the file is read here and its bytes are sent, and an unreadable file ends the step
        // before any request.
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
        if (ret != 0) return noReply("load", ret);
        if (!checkStatus("load", status)) {
            loadHint(status, model, by_path);
            return false;
        }
        ctx_ = ctx;
        // Also drops the model description held for the former context, which would otherwise be
        // used to print the new model's outputs.
        steps_.setContext(ctx);
        printf("model %s loaded, ctx_id %lld\n", model.c_str(), static_cast<long long>(ctx));
        return true;
    }

    bool attrs() {
        if (!needContext("attrs")) return false;
        // An empty attribute list asks for no change, which makes the shape request serve as a
        // query. The reply stays in last_, where a later shape step finds its starting attributes.
        const int ret = client_.setInputShape(ctx_, {}, &last_);
        if (ret != 0) return noReply("attrs", ret);
        if (!checkStatus("attrs", last_.status)) return false;
        printf("attributes of ctx_id %lld:\n", static_cast<long long>(ctx_));
        printAttrs(last_);
        return true;
    }

    // The mask may be given in hex, so "0x3" sends 3. It is not remembered here, so a context
    // loaded later needs its own core step.
    bool core(const char* text) {
        uint32_t mask = 0, status = 0;
        if (!parseU32(text, &mask)) {
            fprintf(stderr, "bad core mask: %s\n", text);
            return false;
        }
        if (!needContext("core")) return false;
        const int ret = client_.setCore(ctx_, mask, &status);
        if (ret != 0) return noReply("core", ret);
        return checkStatus("core", status);
    }

    bool shape(const char* index_text, const char* dims_text) {
        uint32_t index = 0;
        if (!parseU32(index_text, &index)) {
            fprintf(stderr, "bad input index: %s\n", index_text);
            return false;
        }
        if (!needContext("shape")) return false;
        // The index check and the attribute copied below both need the model's inputs, so they are
        // fetched when no earlier reply holds them.
        if (last_.inputs.empty()) {
            const int ret = client_.setInputShape(ctx_, {}, &last_);
            if (ret != 0) return noReply("shape", ret);
        }
        if (index >= last_.inputs.size()) {
            fprintf(stderr, "shape: the model has no input %u\n", index);
            return false;
        }
        // Starts from the input's attribute as the server described it and replaces only its dims
        // and their count; the other fields go back unchanged.
        PackedTensorAttr attr = last_.inputs[index];
        std::vector<uint32_t> dims;
        std::stringstream ss(dims_text);
        std::string item;
        while (std::getline(ss, item, ',')) {
            uint32_t d = 0;
            // The array holds 16 dims, so the size test refuses a seventeenth before it could
            // overrun packed_dims.
            if (!parseU32(item.c_str(), &d) || dims.size() == 16) {
                fprintf(stderr, "bad dims: %s\n", dims_text);
                return false;
            }
            dims.push_back(d);
        }
        // Zeroing first gives the unused places a defined value: "1,3" is sent as 1, 3 and
        // fourteen zeros, with n_dims 2.
        uint32_t packed_dims[16] = {};
        std::copy(dims.begin(), dims.end(), packed_dims);
        std::memcpy(attr.dims, packed_dims, sizeof(packed_dims));
        attr.n_dims = static_cast<uint32_t>(dims.size());
        // Only the changed input is sent. The reply replaces last_, so a following shape step
        // builds on the outcome of this one.
        const int ret = client_.setInputShape(ctx_, {attr}, &last_);
        if (ret != 0) return noReply("shape", ret);
        const bool ok = checkStatus("shape", last_.status);
        // The attributes in the reply are printed for a refusing status too; ok keeps the verdict
        // for the return value.
        printAttrs(last_);
        return ok;
    }

    // A missing reply leaves the context current, so the id is still known to this session.
    bool unload() {
        if (!needContext("unload")) return false;
        uint32_t status = 0;
        const int ret = client_.deinit(ctx_, &status);
        if (ret != 0) return noReply("unload", ret);
        // Once the server has answered, the context is forgotten whatever the status says, so
        // later steps report that no model is loaded. Clearing last_ makes the next shape step ask
        // for attributes again.
        ctx_ = 0;
        steps_.setContext(0);
        last_ = {};
        return checkStatus("unload", status);
    }

    // Session and steps_ refer to the same client and do not own it, so it must outlive them.
    NNClient& client_;
    qvnn_client::InferenceSteps steps_;
    uint32_t flags_ = 0;
    // 0 stands for no context; needContext accepts only ids above it.
    int64_t ctx_ = 0;
    qvnn_client::ShapeReply last_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string spec = qvclient::kDefaultSpec;
    int timeout_ms = qvnn_client::kDefaultTimeoutMs;
    int i = 1;
    // Options end at the first word without a leading dash. After that point "--timeout" is no
    // longer an option and is reported as an unknown step unless a step takes it as an argument.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            usage(stdout, true);
            return 0;
        }
        uint32_t value = 0;
        if (option == "--spec" && i + 1 < argc) {
            // Steps over the value as well, so that the loop does not read it as the next option.
            // An option missing its value falls through to the bad option branch.
            spec = argv[++i];
        } else if (option == "--timeout" && i + 1 < argc && parseU32(argv[i + 1], &value) &&
                   value > 0 && value <= INT32_MAX) {
            // The cast keeps the value because the condition limits it to 1..INT32_MAX; a timeout
            // of 0 counts as bad usage.
            timeout_ms = static_cast<int>(value);
            ++i;
        } else {
            fprintf(stderr, "qvnn_client: bad option: %s\n", argv[i]);
            usage(stderr, false);
            return 2;
        }
    }
    if (i >= argc) {
        usage(stderr, true);
        return 2;
    }
    std::vector<Step> steps;
    // Parsed before connecting, so an unknown step or a missing argument ends with status 2 and no
    // traffic.
    if (!parseSteps(argc, argv, i, &steps)) {
        usage(stderr, false);
        return 2;
    }
    NNClient client;
    client.setTimeout(timeout_ms);
    std::string error;
    if (client.connect(spec, &error) != 0) {
        // The error names the spec where the connection itself failed.
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Declared after the client, so it is destroyed first and its reference stays valid
    // throughout.
    Session session(client);
    return session.run(steps) ? 0 : 1;
}
