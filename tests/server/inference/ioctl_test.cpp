// MSG_IOCTL in-process: every sub-command's length and payload, the caps of the fixed
// tables, the zero rule for bytes the payload does not set, and the perf text read while
// a worker replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "ioctl_records.h"
#include "scripted_runtime.h"
#include "service_fixture.h"

namespace {

using inftest::make_attr;
using inftest::Script;
using inftest::ScriptedRuntime;
using svctest::Reply;
using svctest::Request;

// Drives the IOCTL handler through the service fixture and checks each acknowledgement byte by
// byte. A test adds a ScriptedRuntime with addContext(), fills its public fields, then calls
// ioctl(), which dispatches the request, picks out the one acknowledgement and checks its frame,
// leaving payload offsets to the test. The context id left by addContext() is shared state, so it
// has to run before ioctl(). Offsets are written as plain numbers, so a changed record layout
// shows up as a failure here.
constexpr int kClient = 6;

class IoctlTest : public svctest::ServiceTest {
  protected:
    // The registry holds the context from here on; the returned pointer is for filling in answers
    // and must not be deleted by the test. client_fd has to equal the descriptor ioctl()
    // dispatches from, because a request from another client gets no answer. A second call would
    // overwrite `id`.
    ScriptedRuntime* addContext(Script script = {}, uint32_t flags = 0) {
        auto* rt = new ScriptedRuntime(std::move(script));
        rt->client_fd = kClient;
        rt->init_flags = flags;
        id = service.registry()->addRuntime(rt);
        return rt;
    }

    // The single MSG_IOCTL_ACK of sub-command `sub`.
    Reply ioctl(uint32_t sub) {
        Request r(MSG_IOCTL, id, sub);
        // A worker's MSG_FINISH may go out meanwhile.
        std::vector<Reply> replies;
        for (Reply& x : dispatch(kClient, r)) {
            if (x.bytes.size() >= MSG_HEADER_SIZE && x.hdr()->cmd == MSG_IOCTL_ACK) {
                replies.push_back(std::move(x));
            }
        }
        EXPECT_EQ(1u, replies.size());
        // A gtest ASSERT needs a void function, so this helper records the failure with EXPECT and
        // returns by hand. The result may therefore be shorter than 125 bytes, and a caller should
        // check the size before it reads at fixed offsets.
        if (replies.size() != 1) return Reply{};
        const Reply& a = replies[0];
        EXPECT_GE(a.bytes.size(), 125u);
        if (a.bytes.size() < 125) return a;
        svctest::expectEcho(a, r);
        EXPECT_EQ(0, memcmp(a.bytes.data() + 8, r.bytes.data() + 8, 8));
        EXPECT_EQ(uint32_t{MSG_IOCTL_ACK}, a.hdr()->cmd);
        EXPECT_EQ(a.bytes.size(), a.hdr()->length);
        EXPECT_EQ(sub, a.u32(112));
        // The frame is 124 bytes before the payload plus one byte after it: an 8-byte payload
        // makes a reply of 133 bytes.
        EXPECT_EQ(a.bytes.size() - 125, payloadLength(a));
        EXPECT_EQ(0, a.bytes.back());  // the reserved byte behind the payload
        return a;
    }
    static uint64_t payloadLength(const Reply& a) { return QV::getU64(a.bytes.data() + 116); }
    static const uint8_t* payload(const Reply& a) { return a.bytes.data() + 124; }
    // A text payload is a 64-bit length, the bytes and one zero that the length does not count:
    // the 11 characters of "/data/dumps" make 8 + 11 + 1 = 20. The string is built from the length
    // rather than up to the first zero, so zeros inside a text are kept and compared.
    static std::string text(const Reply& a) {
        const uint64_t len = QV::getU64(payload(a));
        EXPECT_EQ(9 + len, payloadLength(a));
        EXPECT_EQ(0, payload(a)[8 + len]);
        return std::string(reinterpret_cast<const char*>(payload(a)) + 8, len);
    }

    int64_t id = 0;
};

// Every byte of [from, to) is zero.
void expectZero(const uint8_t* p, size_t from, size_t to, const char* what) {
    // The ASSERT leaves only this helper, at the first wrong byte, so a large table gives one
    // failure instead of thousands. An empty range passes, which the callers use for completely
    // filled fields.
    for (size_t i = from; i < to; ++i) ASSERT_EQ(0, p[i]) << what << " byte " << i;
}

// Checks one 346-byte record against its attribute: name at 0, dimension count at 256, sixteen
// dimensions from 257, single-byte fields from 321, zp at 325, scale at 329 and reserved bytes
// from 333.
void expectTensorInfo(const uint8_t* info, const TensorAttr& attr) {
    QV::ModelTensorInfo t;
    std::memcpy(&t, info, sizeof(t));
    EXPECT_EQ(0, strncmp(attr.name, t.name, sizeof(t.name)));
    // A name of 256 characters without a terminator gives 256 here, so the tail check below covers
    // nothing.
    const size_t name_len = strnlen(attr.name, sizeof(attr.name));
    expectZero(info, name_len, 256, "name tail");
    EXPECT_EQ(static_cast<uint8_t>(attr.n_dims), t.num);
    // The count travels uncapped while the dimensions stop at 16: n_dims 20 is sent as 20 with 16
    // values behind it.
    const uint32_t dims = std::min<uint32_t>(t.num, 16);
    for (uint32_t d = 0; d < dims; ++d)
        EXPECT_EQ(attr.dims[d], QV::getU32(info + 257 + 4 * d)) << d;
    expectZero(info, 257 + 4 * dims, 321, "dims beyond num");
    // Only the low byte fits the record: make_attr's 0x101 arrives as 1.
    EXPECT_EQ(static_cast<uint8_t>(attr.fmt), t.fmt);
    EXPECT_EQ(attr.type <= 9 ? attr.type : 255u, t.type);
    EXPECT_EQ(attr.qnt_type <= 2 ? attr.qnt_type : 255u, t.qnt_type);
    EXPECT_EQ(attr.fl, t.fl);
    EXPECT_EQ(attr.zp, static_cast<int32_t>(QV::getU32(info + 325)));
    EXPECT_EQ(0, memcmp(&attr.scale, info + 329, 4));
    expectZero(info, 333, 346, "reserved");
}

TEST_F(IoctlTest, ModelInfoDescribesInputsAndOutputs) {
    Script s;
    s.output_sizes = {16, 400};
    ScriptedRuntime* rt = addContext(s);
    // n_input stays at the script's default of 1, so the 3 expected below can only come from the
    // length of the attribute list.
    for (uint32_t i = 0; i < 3; ++i) rt->input_attrs.push_back(make_attr(i, i));
    for (uint32_t i = 0; i < 2; ++i) rt->output_attrs.push_back(make_attr(i, 10 + i));
    rt->output_attrs[0]->type = 12;                   // no such code: travels as 255
    rt->output_attrs[0]->qnt_type = 3;                // likewise
    std::memset(rt->input_attrs[1]->name, 'n', 256);  // no terminator: fills the field
    rt->input_attrs[2]->n_dims = 20;                  // more than the 16 dims of a record

    Reply a = ioctl(IOCTL_CMD_MODEL_INFO);
    // Both lists have 128 slots whatever the counts: 4 + 128 * 346 = 44292, reserved up to 44309,
    // the output count, output slots from 44313 to 88601, then reserved up to 104985.
    ASSERT_EQ(125u + 104985, a.bytes.size());
    EXPECT_EQ(uint32_t{ACK_SUCCESS}, a.status());
    const uint8_t* p = payload(a);
    EXPECT_EQ(3u, QV::getU32(p));
    EXPECT_EQ(2u, QV::getU32(p + 44309));
    for (uint32_t i = 0; i < 3; ++i) expectTensorInfo(p + 4 + 346 * i, *rt->input_attrs[i]);
    for (uint32_t i = 0; i < 2; ++i) expectTensorInfo(p + 44313 + 346 * i, *rt->output_attrs[i]);
    EXPECT_EQ(255, p[44313 + 322]);
    EXPECT_EQ(255, p[44313 + 323]);
    EXPECT_EQ(4, p[44313 + 256]);
    EXPECT_EQ(224u, QV::getU32(p + 44313 + 257 + 8));
    // Slots beyond the counts and the reserved blocks stay zero.
    expectZero(p, 4 + 346 * 3, 44309, "unused inputs and reserved");
    expectZero(p, 44313 + 346 * 2, 104985, "unused outputs and reserved");
    EXPECT_TRUE(logged("cmdModelInfo->output_dims[1].num=4\n"));
    // Output 1 was made with seed 11, so its last dimension is 224 + 11 = 235.
    EXPECT_TRUE(logged("cmdModelInfo->output_dims[1].dims[3]=235\n"));
    // The log stops at 16 dimensions too, although this input claims 20.
    EXPECT_TRUE(logged("cmdModelInfo->input_dims[2].dims[15]=0\n"));
    EXPECT_FALSE(logged("cmdModelInfo->input_dims[2].dims[16]=0\n"));
}

TEST_F(IoctlTest, ModelInfoCapsBothListsAt128) {
    Script s;
    s.output_sizes.assign(130, 4);
    ScriptedRuntime* rt = addContext(s);
    for (uint32_t i = 0; i < 140; ++i) rt->input_attrs.push_back(make_attr(i, i));
    for (uint32_t i = 0; i < 130; ++i) rt->output_attrs.push_back(make_attr(i, i));
    Reply a = ioctl(IOCTL_CMD_MODEL_INFO);
    ASSERT_EQ(125u + 104985, a.bytes.size());
    const uint8_t* p = payload(a);
    EXPECT_EQ(128u, QV::getU32(p));
    EXPECT_EQ(128u, QV::getU32(p + 44309));
    // The last slot that fits: it starts at 4 + 346 * 127 = 43946 and ends at 44292, where the
    // reserved bytes begin.
    expectTensorInfo(p + 4 + 346 * 127, *rt->input_attrs[127]);
    expectTensorInfo(p + 44313 + 346 * 127, *rt->output_attrs[127]);
    expectZero(p, 44292, 44309, "reserved");
    expectZero(p, 88601, 104985, "reserved");
}

TEST_F(IoctlTest, TextsRunTimeAndPrecompile) {
    ScriptedRuntime* rt = addContext();
    // Empty texts: length 0 and the single zero byte.
    for (uint32_t sub : {IOCTL_CMD_PERF_DETAIL, IOCTL_CMD_MEMORY_DETAIL, IOCTL_CMD_QVNN_PRECOMPILE,
                         IOCTL_CMD_DUMP}) {
        SCOPED_TRACE(sub);
        Reply a = ioctl(sub);
        ASSERT_EQ(125u + 9, a.bytes.size());
        EXPECT_EQ("", text(a));
    }
    Reply before = ioctl(IOCTL_CMD_PERF_RUN);
    ASSERT_EQ(125u + 8, before.bytes.size());
    EXPECT_EQ(0u, QV::getU64(payload(before)));

    rt->perf_detail.assign("layer 0: 12 us", 14);
    // The text fills 12 of 1024 bytes. The whole block must travel, zeros included, giving 8 +
    // 1024 + 1 = 1033.
    std::string block(1024, '\0');
    std::memcpy(&block[0], "weights 4096", 12);
    rt->mem_detail.assign(block.data(), block.size());
    rt->dump_dir = "/data/dumps";
    // Larger than 32 bits can hold, so a truncated run time would be noticed.
    rt->run_time_us = 123456789012LL;
    EXPECT_EQ("layer 0: 12 us", text(ioctl(IOCTL_CMD_PERF_DETAIL)));
    Reply mem = ioctl(IOCTL_CMD_MEMORY_DETAIL);
    EXPECT_EQ(125u + 1033, mem.bytes.size());
    EXPECT_EQ(block, text(mem));
    Reply dump = ioctl(IOCTL_CMD_DUMP);
    EXPECT_EQ(125u + 20, dump.bytes.size());
    EXPECT_EQ("/data/dumps", text(dump));
    EXPECT_TRUE(logged("IOCTL_CMD_DUMP, dump path: /data/dumps\n"));
    EXPECT_EQ(123456789012u, QV::getU64(payload(ioctl(IOCTL_CMD_PERF_RUN))));
}

TEST_F(IoctlTest, MeanScaleTableIsZeroWithoutRecordsAndCapsWithThem) {
    ScriptedRuntime* rt = addContext();
    for (uint32_t i = 0; i < 3; ++i) rt->input_attrs.push_back(make_attr(i, i));
    Reply a = ioctl(IOCTL_CMD_MEAN_SCALE);
    // 128 entries of 1028 bytes: a count, 128 means from offset 4 and 128 scales from offset 516.
    ASSERT_EQ(125u + 131584, a.bytes.size());
    expectZero(payload(a), 0, 131584, "mean/scale");
    // The inputs are logged even though no mean/scale record exists for them.
    EXPECT_TRUE(logged("input 2:\n"));
    EXPECT_FALSE(logged("input 3:\n"));

    MeanScaleRecord r{};
    r.n = 200;  // more than an entry holds
    for (int k = 0; k < 128; ++k) {
        r.mean[k] = 0.5f * k;
        r.scale[k] = 2.0f + k;
    }
    rt->mean_scales.push_back(r);
    MeanScaleRecord two{};
    two.n = 2;
    two.mean[0] = 1.5f;
    two.scale[1] = 7.25f;
    rt->mean_scales.push_back(two);
    // Drops the first reply's log lines so that the checks below see only the second.
    capture.clear();
    Reply b = ioctl(IOCTL_CMD_MEAN_SCALE);
    ASSERT_EQ(125u + 131584, b.bytes.size());
    const uint8_t* p = payload(b);
    auto f32 = [p](size_t off) {
        float v;
        std::memcpy(&v, p + off, 4);
        return v;
    };
    EXPECT_EQ(128u, QV::getU32(p));
    // Element 127 is the last that fits: mean 0.5 * 127 = 63.5 and scale 2 + 127 = 129.
    EXPECT_EQ(63.5f, f32(4 + 4 * 127));
    EXPECT_EQ(129.0f, f32(516 + 4 * 127));
    EXPECT_EQ(2u, QV::getU32(p + 1028));
    EXPECT_EQ(1.5f, f32(1028 + 4));
    EXPECT_EQ(7.25f, f32(1028 + 516 + 4));
    expectZero(p, 1028 + 4 + 8, 1028 + 516, "entry 1 means beyond n");
    expectZero(p, 1028 + 516 + 8, 2056, "entry 1 scales beyond n");
    expectZero(p, 2056, 131584, "entries without a record");
    EXPECT_TRUE(logged("mean[1]=1.500000\n") || logged("mean[0]=1.500000\n"));
    EXPECT_TRUE(logged("scale[1]=7.250000\n"));
}

TEST_F(IoctlTest, ShapeRangesWithinTheirTables) {
    ScriptedRuntime* rt = addContext();
    Reply none = ioctl(IOCTL_CMD_SHAPE_RANGE);
    // 125 bytes of frame, 116 ahead of the table and 128 records of 33037 bytes. The size is the
    // same with or without ranges.
    ASSERT_EQ(4228977u, none.bytes.size());
    expectZero(payload(none), 0, 4228852, "shape ranges of a static model");

    for (uint32_t i = 0; i < 130; ++i) {
        ShapeRange r;
        std::memset(&r, 0, sizeof(r));
        r.index = i;
        r.shape_number = i == 0 ? 600 : 2;  // more rows than a record holds
        r.fmt = 0x201;
        r.n_dims = i == 1 ? 20 : 4;  // more dims than a row holds
        std::snprintf(r.name, sizeof(r.name), "input_%u", i);
        // Every cell is filled with a distinct nonzero value, row 3 and dimension 2 holding 3003,
        // even beyond the record's own counts. A cell copied from outside those counts, or to the
        // wrong place, therefore shows.
        for (uint32_t row = 0; row < 512; ++row) {
            for (uint32_t d = 0; d < 16; ++d) r.range[row][d] = 1000 * row + d + 1;
        }
        rt->shape_ranges.push_back(r);
    }
    rt->has_shape_ranges = true;
    Reply a = ioctl(IOCTL_CMD_SHAPE_RANGE);
    ASSERT_EQ(4228977u, a.bytes.size());
    const uint8_t* p = payload(a);
    expectZero(p, 0, 108, "reserved");
    EXPECT_EQ(128u, QV::getU32(p + 108));
    EXPECT_EQ(1u, QV::getU32(p + 112));
    // Record 0 has too many rows, 1 too many dimensions, 2 is ordinary and 127 is the last one
    // sent of the 130.
    for (uint32_t i : {0u, 1u, 2u, 127u}) {
        SCOPED_TRACE(i);
        const uint8_t* e = p + 116 + 33037 * i;
        const ShapeRange& r = rt->shape_ranges[i];
        EXPECT_EQ(i, QV::getU32(e));
        // The count is sent as given, 600 for record 0, although only 512 rows follow.
        EXPECT_EQ(r.shape_number, QV::getU32(e + 4));
        EXPECT_EQ(1, e[8]);
        EXPECT_EQ(r.n_dims, QV::getU32(e + 9));
        const uint32_t rows = std::min<uint32_t>(r.shape_number, 512);
        const uint32_t dims = std::min<uint32_t>(r.n_dims, 16);
        for (uint32_t row = 0; row < 512; ++row) {
            for (uint32_t d = 0; d < 16; ++d) {
                const uint32_t expect = row < rows && d < dims ? r.range[row][d] : 0;
                ASSERT_EQ(expect, QV::getU32(e + 13 + 64 * row + 4 * d)) << row << "," << d;
            }
        }
        EXPECT_STREQ(r.name, reinterpret_cast<const char*>(e + 32781));
        expectZero(e, 32781 + strlen(r.name), 33037, "name tail");
    }
}

TEST_F(IoctlTest, UnknownSubCommandAnswersStatus7WithoutPayload) {
    addContext();
    for (uint32_t sub : {8u, 100u, 0xFFFFFFFFu}) {
        Reply a = ioctl(sub);
        ASSERT_EQ(125u, a.bytes.size());
        EXPECT_EQ(uint32_t{ACK_IOCTL_UNKNOWN_CMD}, a.status());
        EXPECT_EQ(0u, payloadLength(a));
    }
    // An unknown sub-command must not cost the client its context, unlike the failed reply in the
    // next test.
    EXPECT_NE(nullptr, service.registry()->getRuntime(static_cast<uint32_t>(id)));
}

TEST_F(IoctlTest, ContextCheckAndFailedSend) {
    addContext();
    Request foreign(MSG_IOCTL, id, IOCTL_CMD_PERF_RUN);
    // The context belongs to kClient, so the same id from another descriptor gets no reply at all,
    // not even an error status.
    EXPECT_TRUE(dispatch(kClient + 1, foreign).empty());
    Request unknown(MSG_IOCTL, id + 1, IOCTL_CMD_PERF_RUN);
    EXPECT_TRUE(dispatch(kClient, unknown).empty());

    service.fail_alloc = true;
    Request r(MSG_IOCTL, id, IOCTL_CMD_PERF_RUN);
    EXPECT_TRUE(dispatch(kClient, r).empty());
    service.fail_alloc = false;
    // No reply could be written: the context goes as after a failed send.
    EXPECT_EQ(nullptr, service.registry()->getRuntime(static_cast<uint32_t>(id)));
}

// queryPerfDetail() appends " #" and the run counter to the scripted text, so the text grows from
// one to two digits as workers replace it. Each read must start with the complete scripted part.
TEST_F(IoctlTest, PerfTextReadWhileWorkersReplaceIt) {
    Script s;
    s.perf_text = "perf text of a run with a length that changes";
    ScriptedRuntime* rt = addContext(s, INIT_FLAG_PERF_DETAIL);
    std::atomic<bool> done{false};
    // The main thread's view: runs and IOCTL reads interleaved, while workers finish
    // earlier runs; every text read is one whole text.
    const size_t before = link->written().size();
    constexpr int kRuns = 50;
    for (int i = 0; i < kRuns; ++i) {
        Request run(MSG_RUN, id, 0, 1148 - MSG_HEADER_SIZE);
        dispatch(kClient, run);
        Reply a = ioctl(IOCTL_CMD_PERF_DETAIL);
        if (a.bytes.size() < 125) continue;
        std::string t = text(a);
        // Empty is allowed, since the first reads can come before any run has stored its text.
        if (!t.empty()) {
            EXPECT_EQ(0u, t.find(s.perf_text)) << t;
        }
    }
    done = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each round writes two replies, the acknowledgement and the run's MSG_FINISH, so 50 rounds
    // add 100. Workers may still be busy after the loop; the deadline keeps a lost reply from
    // hanging the test, and the count check after it reports the loss.
    while (link->written().size() < before + 2 * kRuns &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(before + 2 * kRuns, link->written().size());
    EXPECT_EQ(kRuns, rt->runs);
}

}  // namespace
