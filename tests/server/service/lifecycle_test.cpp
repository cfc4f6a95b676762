// The model lifecycle handlers and the version handler in process: statuses, echoed
// fields, the context rules, failed sends and reply storage that cannot be had.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "fake_runtime.h"
#include "packed_tensor_attr.h"
#include "service_fixture.h"

namespace svctest {
namespace {

// The client handles also appear as literal numbers in the expected log lines ("Client 3 init
// model fail!", "client_fd:4 vs 3"), so those texts must change with them.
constexpr int kClient = 3;
constexpr int kOther = 4;
// Must differ from the keys the service already has plug-ins for, and from 1, which the init
// refusal test uses as a key without a plug-in.
constexpr uint32_t kFakeKey = 5;
const std::string kVersion = "1.5.0 (17e11b1 build: 2023-05-18 21:43:32)";

// The length is bounded by the field, so a text that fills it without a terminator is still read
// correctly. The reply must reach to the end of the field; nothing here checks that.
std::string textField(const Reply& r) {
    const char* p = reinterpret_cast<const char*>(r.bytes.data() + MSG_TEXT_OFFSET);
    return std::string(p, strnlen(p, MSG_TEXT_SIZE));
}

// Checks the half-open range [from, to) without comparing it to the reply's size, so `to` must not
// exceed the bytes received. An empty range counts as zero.
bool zeroFrom(const Reply& r, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (r.bytes[i] != 0) return false;
    }
    return true;
}

// Requests go through dispatch, which hands back the replies written for that client; the registry
// is then read directly where a reply alone would not show whether a context exists.
class LifecycleTest : public ServiceTest {
  protected:
    std::vector<Reply> setCore(int client, int64_t ctx, uint32_t mask) {
        Request r(MSG_SET_CORE, ctx, mask);
        return dispatch(client, r);
    }
    // A context is alive and owned by `client` when a MSG_SET_CORE of it is answered.
    bool alive(int client, int64_t ctx) { return setCore(client, ctx, 0).size() == 1; }

    // The plug-in keeps a pointer to `script`, so a test can fill in the script before or after
    // this call, as long as it does so before the init that creates the context.
    void useFakePlugin() {
        ASSERT_EQ(service.plugins()->registerPlugin(kFakeKey, new FakePlugin(kFakeKey, &script)),
                  0);
    }
    // The three model bytes are arbitrary, since FakeRuntime never looks at them. nn_type is what
    // routes the request to the fake plug-in. Gives -1 when no reply came, so callers that need a
    // real id assert on it.
    int64_t initFake(int client) {
        Request r = Request::init({1, 2, 3});
        r.hdr()->nn_type = kFakeKey;
        auto replies = dispatch(client, r);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? -1 : replies[0].hdr()->ctx_id;
    }

    FakeScript script;
};

TEST_F(LifecycleTest, InitAnswersWithTheNewIdTheVersionTextAndTheEchoedHeader) {
    Request r = Request::init(addModel(), INIT_FLAG_REPEAT_FIRST_FINISH);
    // An id no context has: the reply must replace it with the new one, 1, rather than echo it.
    r.hdr()->ctx_id = 99;
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    const Reply& a = replies[0];
    EXPECT_EQ(a.handle, kClient);
    EXPECT_EQ(a.bytes.size(), 368u);
    EXPECT_EQ(a.hdr()->cmd, MSG_INIT_ACK);
    EXPECT_EQ(a.hdr()->length, 368u);
    EXPECT_EQ(a.status(), ACK_SUCCESS);
    EXPECT_EQ(a.hdr()->ctx_id, 1);
    EXPECT_EQ(a.hdr()->version, MSG_HEADER_VERSION);
    EXPECT_EQ(a.hdr()->flags, INIT_FLAG_REPEAT_FIRST_FINISH);
    expectEcho(a, r);
    EXPECT_EQ(textField(a), kVersion);
    EXPECT_TRUE(zeroFrom(a, MSG_TEXT_OFFSET + kVersion.size(), 368));

    // The reply does not show what the context remembers: its owner, which later requests are
    // checked against, the raw flags, and the setting derived from them. n_output of 1 shows that
    // the outputs were queried before init was answered.
    NNRuntime* rt = service.registry()->getRuntime(1);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->client_fd, kClient);
    EXPECT_EQ(rt->init_flags, INIT_FLAG_REPEAT_FIRST_FINISH);
    EXPECT_TRUE(rt->repeat_first_finish);
    EXPECT_EQ(rt->n_output, 1u);

    EXPECT_EQ(initContext(kClient, addModel()), 2);
}

// Both refusals happen before a context is made, so the reply returns the request's own id, 42,
// and the registry stays empty. The version in the reply header is the server's, not the
// mismatched one sent, and the version text is filled in even on refusal.
TEST_F(LifecycleTest, InitRefusalsCarryTheirStatusAndCreateNoContext) {
    struct Case {
        const char* what;
        uint32_t version;
        int32_t nn_type;
        uint32_t status;
    } cases[] = {
        {"version mismatch", 20181211, 0, ACK_VERSION_MISMATCH},
        {"no plug-in", MSG_HEADER_VERSION, 1, ACK_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = Request::init(addModel());
        r.hdr()->version = c.version;
        r.hdr()->nn_type = c.nn_type;
        r.hdr()->ctx_id = 42;
        auto replies = dispatch(kClient, r);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status(), c.status);
        EXPECT_EQ(replies[0].hdr()->ctx_id, 42);
        EXPECT_EQ(replies[0].hdr()->version, MSG_HEADER_VERSION);
        EXPECT_EQ(textField(replies[0]), kVersion);
        EXPECT_EQ(service.registry()->runtimeCount(), 0u);
    }
    EXPECT_TRUE(logged("Invalid header version, except 20181212, got 20181211\n"));
    EXPECT_TRUE(logged("Can not find valid plugin!\n"));
    // No id was used up by the refusals.
    EXPECT_EQ(initContext(kClient, addModel()), 1);
}

// The first init may use an exclusive flag because the registry is still empty. After that either
// flag is refused, even though the existing context belongs to another client. The refused inits
// use up no id, which is why the last one gets 2.
TEST_F(LifecycleTest, ExclusiveFlagsAreRefusedWhileAnyContextExists) {
    ASSERT_EQ(initContext(kOther, addModel(), INIT_FLAG_PERF_DETAIL), 1);
    for (uint32_t flags : {INIT_FLAG_PERF_DETAIL, INIT_FLAG_DUMP}) {
        Request r = Request::init(addModel(), flags);
        auto replies = dispatch(kClient, r);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status(), ACK_EXCLUSIVE_REFUSED) << std::hex << flags;
    }
    // Without the flags a context that runs with them does not block.
    EXPECT_EQ(initContext(kClient, addModel()), 2);
}

// A model the library rejects differs from a refused request: the context was already created and
// stays. A library result of -2 has a status of its own, while 64 bytes of garbage give the
// general failure. The reply still carries the request's id, 1234, so the client is not told the
// id its context got.
TEST_F(LifecycleTest, FailedModelInitKeepsTheContextRegisteredUnderTheRequestsId) {
    struct Case {
        std::vector<uint8_t> model;
        uint32_t status;
    } cases[] = {
        {otherTargetModel(), ACK_INIT_MINUS2},
        {std::vector<uint8_t>(64, 0x5A), ACK_FAIL},
    };
    uint64_t expected_count = 0;
    for (const Case& c : cases) {
        Request r = Request::init(c.model);
        r.hdr()->ctx_id = 1234;
        auto replies = dispatch(kClient, r);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status(), c.status);
        EXPECT_EQ(replies[0].hdr()->ctx_id, 1234);
        // Grows by one with each failed init, showing that neither failure removes its context.
        EXPECT_EQ(service.registry()->runtimeCount(), ++expected_count);
    }
    EXPECT_TRUE(logged("Client 3 init model fail!\n"));
    // The contexts are the client's: ids 1 and 2 answer, the next init gets 3.
    EXPECT_TRUE(alive(kClient, 1));
    EXPECT_TRUE(alive(kClient, 2));
    EXPECT_EQ(initContext(kClient, addModel()), 3);
}

// A library's init succeeds with any result of 0 or more: the client gets the new id,
// which it can use.
TEST_F(LifecycleTest, PositiveModelInitResultIsSuccess) {
    useFakePlugin();
    // Set after registration and still effective, because the script is read when the context is
    // created.
    script.init_result = 1;
    Request r = Request::init({1, 2, 3});
    r.hdr()->nn_type = kFakeKey;
    r.hdr()->ctx_id = 77;
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), ACK_SUCCESS);
    EXPECT_EQ(replies[0].hdr()->ctx_id, 1);
    EXPECT_FALSE(logged("Client 3 init model fail!\n"));
    EXPECT_TRUE(alive(kClient, 1));
    EXPECT_EQ(service.registry()->runtimeCount(), 1u);
}

TEST_F(LifecycleTest, InitShorterThanItsModelIsDroppedWithoutReply) {
    Request r = Request::init(addModel());
    // param gives the model's length, so one more than was sent makes the needed size exactly one
    // byte larger than the message. This pins the boundary: a message of exactly the needed size
    // is accepted by the other tests.
    r.hdr()->param += 1;
    EXPECT_TRUE(dispatch(kClient, r).empty());
    EXPECT_EQ(service.registry()->runtimeCount(), 0u);
    EXPECT_TRUE(logged("Short msg dropped: cmd=0, size=" + std::to_string(r.bytes.size()) +
                       ", need=" + std::to_string(r.bytes.size() + 1) + "\n"));
    // A huge param cannot wrap the bound either.
    r.hdr()->param = 0xFFFFFFFFu;
    EXPECT_TRUE(dispatch(kClient, r).empty());
    EXPECT_EQ(initContext(kClient, addModel()), 1);
}

// A failed reply undoes an init only if that init created something. The first request makes
// context 2, whose client can never learn its id, so it is removed. The second is refused for its
// version and has nothing to undo; context 1, owned by another client, must survive both.
TEST_F(LifecycleTest, InitWhoseReplyFailsRemovesOnlyTheContextItCreated) {
    ASSERT_EQ(initContext(kOther, addModel()), 1);
    link->setWriteResult(0);  // the client's handle is closed
    Request ok = Request::init(addModel());
    dispatch(kClient, ok);
    EXPECT_TRUE(logged("send MSG_INIT_ACK fail! ret=0\n"));
    Request refused = Request::init(addModel());
    refused.hdr()->version = 1;
    dispatch(kClient, refused);
    EXPECT_EQ(service.registry()->runtimeCount(), 1u);
    EXPECT_NE(service.registry()->getRuntime(1), nullptr);
    EXPECT_EQ(service.registry()->getRuntime(2), nullptr);
}

// The cases run in order and depend on each other: the third removes context 1, so the fourth
// finds it gone. Only the low 32 bits of the id select a context, so (9 << 32) | 1 means 1, yet
// the reply must echo the full 64-bit value. Each refusal is answered, unlike the context checks
// of other commands.
TEST_F(LifecycleTest, DeinitRemovesOnlyTheRequestersOwnContext) {
    ASSERT_EQ(initContext(kClient, addModel()), 1);
    ASSERT_EQ(initContext(kOther, addModel()), 2);
    struct Case {
        int client;
        int64_t ctx;
        uint32_t status;
    } cases[] = {
        {kClient, 2, ACK_FAIL},                // another client's
        {kClient, 77, ACK_FAIL},               // never assigned
        {kClient, (int64_t{9} << 32) | 1, 0},  // high bits ignored
        {kClient, 1, ACK_FAIL},                // already gone
    };
    for (const Case& c : cases) {
        Request r(MSG_DEINIT, c.ctx, 0);
        auto replies = dispatch(c.client, r);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].bytes.size(), 112u);
        EXPECT_EQ(replies[0].hdr()->cmd, MSG_DEINIT_ACK);
        EXPECT_EQ(replies[0].hdr()->ctx_id, c.ctx);
        EXPECT_EQ(replies[0].status(), c.status) << c.ctx;
        expectEcho(replies[0], r);
    }
    EXPECT_EQ(service.registry()->getRuntime(1), nullptr);
    EXPECT_NE(service.registry()->getRuntime(2), nullptr);

    // A refused deinit whose reply cannot be sent still leaves the context alone.
    link->setWriteResult(-1);
    Request r(MSG_DEINIT, 2, 0);
    dispatch(kClient, r);
    EXPECT_NE(service.registry()->getRuntime(2), nullptr);
}

// The status follows what the library says of the mask: the reference runtime takes 0x1 and 0x7
// and refuses 0x8. The refusal comes last so that the registry check after the loop sees its
// effect.
TEST_F(LifecycleTest, SetCoreAnswersTheRuntimesVerdict) {
    ASSERT_EQ(initContext(kClient, addModel()), 1);
    struct Case {
        uint32_t mask;
        uint32_t status;
    } cases[] = {{0x1, ACK_SUCCESS}, {0x7, ACK_SUCCESS}, {0x8, ACK_SET_CORE_FAIL}};
    for (const Case& c : cases) {
        Request r(MSG_SET_CORE, 1, c.mask);
        auto replies = dispatch(kClient, r);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].bytes.size(), 112u);
        EXPECT_EQ(replies[0].hdr()->cmd, MSG_SET_CORE_ACK);
        EXPECT_EQ(replies[0].status(), c.status) << c.mask;
        expectEcho(replies[0], r);
    }
    EXPECT_TRUE(logged("Set Core Mask failed, runtime ctx id:1\n"));
    EXPECT_NE(service.registry()->getRuntime(1), nullptr);  // a refusal keeps the context
}

TEST_F(LifecycleTest, ContextCheckFailuresGetNoReplyAndLeaveContextsAlone) {
    ASSERT_EQ(initContext(kOther, addModel()), 1);
    // The low half is 9, which no context has. The log must show the whole value, 21474836489, not
    // just the part used for the lookup.
    const int64_t unknown = (int64_t{5} << 32) | 9;
    EXPECT_TRUE(setCore(kClient, unknown, 1).empty());
    EXPECT_TRUE(logged("Invalid runtime ctx id:" + std::to_string(unknown) + "\n"));
    EXPECT_TRUE(setCore(kClient, 1, 1).empty());
    EXPECT_TRUE(logged("Invalid runtime client_fd:4 vs 3\n"));
    // The owner check also guards the shape command: client 3 gets no answer about client 4's
    // context, and the context still answers its owner afterwards.
    Request shape(MSG_SET_INPUT_SHAPE, 1, 0);
    EXPECT_TRUE(dispatch(kClient, shape).empty());
    EXPECT_TRUE(alive(kOther, 1));
}

// Once a context's reply cannot be written, its client is taken as gone and that context is
// removed. Context 3 belongs to the same client but had no failed reply, so it stays: the removal
// goes by context, not by client.
TEST_F(LifecycleTest, ContextRepliesThatCannotGoOutRemoveTheirContext) {
    ASSERT_EQ(initContext(kClient, dynamicModel()), 1);
    ASSERT_EQ(initContext(kClient, dynamicModel()), 2);
    ASSERT_EQ(initContext(kClient, dynamicModel()), 3);
    link->setWriteResult(0);  // the client's handle has been closed
    Request core(MSG_SET_CORE, 1, 1);
    dispatch(kClient, core);
    Request shape(MSG_SET_INPUT_SHAPE, 2, 0);
    dispatch(kClient, shape);
    EXPECT_TRUE(logged("send MSG_SET_CORE_ACK fail! ret=0\n"));
    EXPECT_TRUE(logged("send MSG_SET_INPUT_SHAPE_ACK fail! ret=0\n"));
    // The registry is read directly, since alive() needs a reply to get through and writes still
    // fail here.
    EXPECT_EQ(service.registry()->getRuntime(1), nullptr);
    EXPECT_EQ(service.registry()->getRuntime(2), nullptr);
    EXPECT_NE(service.registry()->getRuntime(3), nullptr);
}

TEST_F(LifecycleTest, ReplyWithoutStorageIsNotWrittenAndCountsAsFailedSend) {
    const int64_t id = initContext(kClient, addModel());
    ASSERT_EQ(id, 1);
    // From here on no reply storage can be had, which must have the same consequences as a failed
    // write: the context of the set-core request is removed, and so is the one the following init
    // creates, leaving the count at 0.
    service.fail_alloc = true;
    EXPECT_TRUE(setCore(kClient, id, 1).empty());
    EXPECT_EQ(service.registry()->getRuntime(1), nullptr);

    Request init = Request::init(addModel());
    EXPECT_TRUE(dispatch(kClient, init).empty());
    EXPECT_EQ(service.registry()->runtimeCount(), 0u);

    // A version request has no context to remove, so the missing storage shows only in the log.
    Request ver(MSG_VER, 0, 0);
    EXPECT_TRUE(dispatch(kClient, ver).empty());
    EXPECT_TRUE(logged("Alloc MSG_VER_ACK failed! size=368\n"));
}

TEST_F(LifecycleTest, SetInputShapeAppliesRecordsAndReturnsTheResultingAttributes) {
    const int64_t id = initContext(kClient, dynamicModel());
    ASSERT_EQ(id, 1);
    NNRuntime* rt = service.registry()->getRuntime(1);
    ASSERT_EQ(rt->input_attrs.size(), 1u);

    // Pool storage handed out again is not cleared: leave stale bytes where the reply
    // will be, so unwritten slots would show them.
    {
        auto stale = QV::TransferBuffer::create(255, MSG_SET_INPUT_SHAPE_ACK_SIZE);
        std::memset(stale->data(), 0xAB, MSG_SET_INPUT_SHAPE_ACK_SIZE);
    }

    // One record, made from the context's current attribute with only the row count changed from 1
    // to 2. The model turns [2, 4] into [2, 2], so the output list shows whether the refresh after
    // the change took place.
    Request r(MSG_SET_INPUT_SHAPE, id, 1, PACKED_TENSOR_ATTR_SIZE);
    TensorAttr shape = *rt->input_attrs[0];
    shape.dims[0] = 2;
    packTensorAttr(&shape, reinterpret_cast<PackedTensorAttr*>(r.payload()));
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    const Reply& a = replies[0];
    // The size is fixed whatever the number of tensors, because both lists have room for 128
    // records. It is asserted before the reads below, which go by fixed offsets.
    ASSERT_EQ(a.bytes.size(), 92536u);
    EXPECT_EQ(a.hdr()->cmd, MSG_SET_INPUT_SHAPE_ACK);
    EXPECT_EQ(a.status(), ACK_SUCCESS);
    expectEcho(a, r);
    ASSERT_EQ(a.u32(SET_SHAPE_ACK_N_INPUT), 1u);
    ASSERT_EQ(a.u32(SET_SHAPE_ACK_N_OUTPUT), 1u);
    const auto* in = reinterpret_cast<const PackedTensorAttr*>(&a.bytes[SET_SHAPE_ACK_INPUTS]);
    const auto* out = reinterpret_cast<const PackedTensorAttr*>(&a.bytes[SET_SHAPE_ACK_OUTPUTS]);
    // The unary plus yields a copy of the value. EXPECT_EQ takes its arguments by reference, and a
    // reference cannot safely bind to a field of a packed record that may be misaligned.
    EXPECT_EQ(+in->n_dims, 2u);
    EXPECT_EQ(+in->dims[0], 2u);
    EXPECT_EQ(+in->dims[1], 4u);
    EXPECT_EQ(+out->dims[0], 2u);
    EXPECT_EQ(+out->dims[1], 2u);
    // The unused input slots run from the end of the first record to the output count, the unused
    // output slots from the end of their first record to the end of the reply. With the stale 0xAB
    // bytes in the pool, they are zero only if the handler clears them.
    EXPECT_TRUE(
        zeroFrom(a, SET_SHAPE_ACK_INPUTS + PACKED_TENSOR_ATTR_SIZE, SET_SHAPE_ACK_N_OUTPUT));
    EXPECT_TRUE(zeroFrom(a, SET_SHAPE_ACK_OUTPUTS + PACKED_TENSOR_ATTR_SIZE, 92536));

    // param 0 applies nothing and returns the attributes as they stand.
    Request none(MSG_SET_INPUT_SHAPE, id, 0);
    replies = dispatch(kClient, none);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), ACK_SUCCESS);
    EXPECT_EQ(replies[0].u32(SET_SHAPE_ACK_INPUTS + 8), 2u);  // dims[0] still 2
}

// Records are applied one after another without rollback. All three name input 0, with a second
// dimension of 10, 11 and 12; the second is refused, so 10 is what stays and what the reply
// reports.
TEST_F(LifecycleTest, SetInputShapeStopsAtTheFirstRefusedRecord) {
    useFakePlugin();
    script.refuse_shape_call = 2;
    const int64_t id = initFake(kClient);
    ASSERT_EQ(id, 1);
    // The cast holds because initFake creates the context through FakePlugin. The pointer is the
    // registry's, usable below only because a refused shape leaves the context registered.
    auto* rt = static_cast<FakeRuntime*>(service.registry()->getRuntime(1));

    Request r(MSG_SET_INPUT_SHAPE, id, 3, 3 * PACKED_TENSOR_ATTR_SIZE);
    for (int i = 0; i < 3; ++i) {
        TensorAttr a = *rt->input_attrs[0];
        a.dims[1] = 10 + i;
        packTensorAttr(
            &a, reinterpret_cast<PackedTensorAttr*>(r.payload() + i * PACKED_TENSOR_ATTR_SIZE));
    }
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), ACK_SET_INPUT_SHAPE_FAIL);
    EXPECT_EQ(rt->shape_calls, 2);  // the third record is never tried
    EXPECT_EQ(replies[0].u32(SET_SHAPE_ACK_N_INPUT), 1u);
    // Offset 12 in a record is dims[1]: index and n_dims take four bytes each, then dims[0] takes
    // four more.
    EXPECT_EQ(replies[0].u32(SET_SHAPE_ACK_INPUTS + 12), 10u);  // the first one stays applied
    EXPECT_TRUE(logged("Set input shape failed, runtime ctx id:1\n"));
}

// With param 0 no shape is set, so the failure can come only from the refresh. It has a different
// status from a refused record, and the attribute lists are sent all the same.
TEST_F(LifecycleTest, SetInputShapeReportsAFailedRefresh) {
    useFakePlugin();
    script.query_current_result = -1;
    const int64_t id = initFake(kClient);
    Request r(MSG_SET_INPUT_SHAPE, id, 0);
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), ACK_FAIL);
    EXPECT_EQ(replies[0].u32(SET_SHAPE_ACK_N_INPUT), 1u);
    EXPECT_TRUE(logged("Get bind input shape failed, runtime ctx id:1\n"));
}

// Both lists are over the limit by different amounts, 130 and 200, and each count must say 128,
// the number of records really present, not the number of tensors the model has.
TEST_F(LifecycleTest, SetInputShapeReplyHoldsAtMost128AttributesPerList) {
    useFakePlugin();
    script.n_inputs = 130;
    script.n_outputs = 200;
    const int64_t id = initFake(kClient);
    Request r(MSG_SET_INPUT_SHAPE, id, 0);
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    const Reply& a = replies[0];
    ASSERT_EQ(a.bytes.size(), 92536u);
    EXPECT_EQ(a.u32(SET_SHAPE_ACK_N_INPUT), 128u);
    EXPECT_EQ(a.u32(SET_SHAPE_ACK_N_OUTPUT), 128u);
    const auto* last_in = reinterpret_cast<const PackedTensorAttr*>(
        &a.bytes[SET_SHAPE_ACK_INPUTS + 127 * PACKED_TENSOR_ATTR_SIZE]);
    // The fake numbers its tensors by position, so the last slot must hold index 127. This shows
    // that the list is filled to its end and that the first 128 tensors are the ones kept.
    EXPECT_EQ(+last_in->index, 127u);
    const auto* last_out = reinterpret_cast<const PackedTensorAttr*>(
        &a.bytes[SET_SHAPE_ACK_OUTPUTS + 127 * PACKED_TENSOR_ATTR_SIZE]);
    EXPECT_EQ(+last_out->index, 127u);
}

TEST_F(LifecycleTest, SetInputShapeNamingMoreRecordsThanItHoldsIsDropped) {
    const int64_t id = initContext(kClient, dynamicModel());
    // Claims two records but carries one. The message is dropped before any record is applied, and
    // the context is still there for the next request.
    Request r(MSG_SET_INPUT_SHAPE, id, 2, PACKED_TENSOR_ATTR_SIZE);
    EXPECT_TRUE(dispatch(kClient, r).empty());
    EXPECT_TRUE(alive(kClient, id));
    // The largest possible count needs more bytes than 32 bits can express, and must be dropped
    // like the smaller mismatch.
    Request huge(MSG_SET_INPUT_SHAPE, id, 0xFFFFFFFFu, PACKED_TENSOR_ATTR_SIZE);
    EXPECT_TRUE(dispatch(kClient, huge).empty());
}

// No context is needed: 0x7777 was never assigned and is simply echoed, and the param plays no
// part.
TEST_F(LifecycleTest, VersionReplyNamesServerAndRuntimeVersions) {
    Request r(MSG_VER, 0x7777, 0xFFFF);
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    const Reply& a = replies[0];
    EXPECT_EQ(a.bytes.size(), 368u);
    EXPECT_EQ(a.hdr()->cmd, MSG_VER_ACK);
    EXPECT_EQ(a.status(), ACK_SUCCESS);
    EXPECT_EQ(a.hdr()->ctx_id, 0x7777);
    expectEcho(a, r);
    const std::string text = textField(a);
    const std::string head = "qvnn_server: " + kVersion + "\nqvnnrt: ";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    // The runtime's part of the text depends on the machine running the test. Where the vendor
    // library is absent it is exactly "Not Found"; where it exists only the head above is checked.
    if (access("/vendor/lib64/vazorerod.so", F_OK) != 0) {
        EXPECT_EQ(text, head + "Not Found");
        EXPECT_TRUE(logged("/vendor/lib64/vazorerod.so is not found\n"));
    }
    EXPECT_TRUE(zeroFrom(a, MSG_TEXT_OFFSET + text.size(), 368));
}

// One close removes one context, the oldest the client still has, so a client with contexts 1 and
// 3 needs two closes. A further close finds nothing and must not touch context 2, which belongs to
// another client.
TEST_F(LifecycleTest, CloseRemovesTheClientsFirstContextOnly) {
    ASSERT_EQ(initContext(kClient, addModel()), 1);
    ASSERT_EQ(initContext(kOther, addModel()), 2);
    ASSERT_EQ(initContext(kClient, addModel()), 3);
    close(kClient);
    EXPECT_TRUE(logged("Close client 3!\n"));
    EXPECT_EQ(service.registry()->getRuntime(1), nullptr);
    EXPECT_TRUE(alive(kOther, 2));
    EXPECT_TRUE(alive(kClient, 3));
    close(kClient);
    EXPECT_EQ(service.registry()->getRuntime(3), nullptr);
    close(kClient);  // owns nothing any more
    EXPECT_TRUE(alive(kOther, 2));
}

// Covers numbers between the known commands as well as the largest value. The log prints the
// command as a signed int, so 0xFFFFFFFF is expected as cmd=-1.
TEST_F(LifecycleTest, CommandsWithoutHandlerGetNoReply) {
    for (uint32_t cmd : {1u, 3u, 6u, 7u, 9u, 12u, 13u, 15u, 17u, 18u, 19u, 0xFFFFFFFFu}) {
        Request r(cmd, 0, 0);
        EXPECT_TRUE(dispatch(kClient, r).empty()) << cmd;
        EXPECT_TRUE(logged("unknown msg:cmd=" + std::to_string(static_cast<int>(cmd)) + "!\n"))
            << cmd;
    }
}

TEST_F(LifecycleTest, DispatcherDropsWhatCannotHoldAHeader) {
    Request r(MSG_VER, 0, 0);
    // One byte short of a header is the longest message that must be rejected. Its command is a
    // valid one, so only the size can be the reason for the missing reply.
    r.bytes.resize(MSG_HEADER_SIZE - 1);
    EXPECT_TRUE(dispatch(kClient, r).empty());
    EXPECT_TRUE(logged("Invalid msg!\n"));
}

// MSG_INPUT, MSG_MULTI_INPUTS and MSG_RUN are timed by the dispatcher, whatever their
// handler does.
TEST_F(LifecycleTest, TimedCommandsLogTheirDuration) {
    // The spacing is part of the format: the run line has no space before ms, while the two input
    // lines do. regex_match needs the whole text to fit, so any extra character fails the match.
    const std::regex run_line("MSG_RUN: use [0-9]+ms, other time=([0-9]+)ms");
    for (uint32_t cmd :
         {uint32_t{MSG_INPUT}, uint32_t{MSG_MULTI_INPUTS}, uint32_t{MSG_RUN}, uint32_t{MSG_RUN}}) {
        Request r(cmd, 77, 0, 1600);  // no such context: each handler returns at once
        EXPECT_TRUE(dispatch(kClient, r).empty()) << cmd;
    }
    int inputs = 0, multi = 0;
    std::vector<std::string> other;
    for (const std::string& t : capture.texts(kServerTag)) {
        std::smatch m;
        if (std::regex_match(t, std::regex("MSG_INPUT: use [0-9]+ ms"))) ++inputs;
        if (std::regex_match(t, std::regex("MSG_MULTI_INPUTS: use [0-9]+ ms"))) ++multi;
        if (std::regex_match(t, m, run_line)) other.push_back(m[1]);
    }
    EXPECT_EQ(inputs, 1);
    EXPECT_EQ(multi, 1);
    // Only the number of run lines is checked, one for each of the two MSG_RUN requests. The
    // captured times depend on the machine and are not compared.
    EXPECT_EQ(other.size(), 2u);
    EXPECT_TRUE(logged("receive MSG_RUN\n"));
    EXPECT_TRUE(logged("receive MSG_MULTI_INPUTS\n"));
}

// The size of a message comes from the bytes received, not from what its header says, so a length
// of 0 is still answered. The reply's own length field is filled in correctly, 368.
TEST_F(LifecycleTest, RequestLengthFieldIsIgnored) {
    Request r(MSG_VER, 0, 0);
    r.hdr()->length = 0;
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].hdr()->length, 368u);
}

// fmt, type and qnt_type are reduced to one byte in the packed form, so 0x102, 0x203 and 0x302
// become 2, 3 and 2, and unpacking cannot bring the upper bits back. fl and zp must keep their
// sign on the way there and back.
TEST(PackedTensorAttr, PacksLowBytesKeepsSignsAndBoundsTheName) {
    TensorAttr a{};
    a.index = 7;
    a.n_dims = 4;
    for (int i = 0; i < 16; ++i) a.dims[i] = 100 + i;
    std::memset(a.name, 'n', sizeof(a.name));  // 256 characters, no terminator
    a.n_elems = 11;
    a.size = 44;
    a.fmt = 0x102;
    a.type = 0x203;
    a.qnt_type = 0x302;
    a.fl = -3;
    a.zp = -77;
    a.scale = 0.125f;
    a.w_stride = 5;
    a.size_with_stride = 48;
    a.pass_through = 1;
    a.height_stride = 9;

    PackedTensorAttr p;
    // The 0xEE fill makes a checked field that packing forgets to write stand out; the same is
    // done before unpacking.
    std::memset(&p, 0xEE, sizeof(p));
    packTensorAttr(&a, &p);
    EXPECT_EQ(p.fmt, 0x02);
    EXPECT_EQ(p.type, 0x03);
    EXPECT_EQ(p.qnt_type, 0x02);
    EXPECT_EQ(p.fl, -3);
    // The length is given explicitly because the name fills all 256 bytes and has no terminator to
    // stop at.
    EXPECT_EQ(std::string(p.name, 256), std::string(256, 'n'));
    EXPECT_EQ(+p.height_stride, 9u);

    TensorAttr back;
    std::memset(&back, 0xEE, sizeof(back));
    unpackTensorAttr(&p, &back);
    EXPECT_EQ(back.index, 7u);
    EXPECT_EQ(back.dims[15], 115u);
    EXPECT_EQ(back.fmt, 2u);
    EXPECT_EQ(back.type, 3u);
    EXPECT_EQ(back.fl, -3);
    EXPECT_EQ(back.zp, -77);
    EXPECT_EQ(back.scale, 0.125f);
    EXPECT_EQ(back.size_with_stride, 48u);
    EXPECT_EQ(back.pass_through, 1u);

    // A short name is followed by zeros, whatever the field held before.
    std::strcpy(a.name, "in0");
    std::memset(&p, 0xEE, sizeof(p));
    packTensorAttr(&a, &p);
    EXPECT_STREQ(p.name, "in0");
    // Starts at 3, just after the last letter of "in0", and covers the terminator and the whole
    // rest of the field, so none of the 0xEE bytes may remain.
    for (size_t i = 3; i < 256; ++i) ASSERT_EQ(p.name[i], 0) << i;

    packTensorAttr(nullptr, &p);  // null pointers: nothing happens
    packTensorAttr(&a, nullptr);
    unpackTensorAttr(&p, nullptr);
}

}  // namespace
}  // namespace svctest
