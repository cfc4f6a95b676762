// MSG_INPUT, MSG_MULTI_INPUTS, MSG_RUN and the finish task, in-process: requests go to the
// dispatcher as the main thread hands them over; replies are what the scripted link
// recorded, MSG_FINISH included, which a pool worker sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "inference_fixture.h"

namespace {

using inftest::EventLog;
using inftest::expectFinish;
using inftest::Gate;
using inftest::InferenceTest;
using inftest::kClient;
using inftest::pattern;
using inftest::Script;
using inftest::ScriptedRuntime;
using svctest::Reply;
using svctest::Request;

// Slot i holds `filled` bytes of output i's pattern, then zeros.
void expectSlot(const Reply& f, uint32_t i, uint32_t filled) {
    // Size and offset are read from the reply's own tables, so the bytes checked are the ones a
    // client would find by them. Offsets count from the end of the 1148-byte fixed part: with
    // sizes {16, 400}, slot 1 begins at 1148 + 16 = 1164.
    const uint32_t size = f.u32(124 + 4 * i);
    const uint8_t* slot = f.bytes.data() + 1148 + f.u32(636 + 4 * i);
    // The loop ends at the slot's size, so a slot cut short is checked only for the bytes it has
    // room for.
    for (uint32_t k = 0; k < size; ++k) {
        // A mismatch leaves only this helper, so a wrong slot reports its first bad byte and the
        // calling test goes on.
        ASSERT_EQ(k < filled ? pattern(i, k) : 0, slot[k]) << "output " << i << " byte " << k;
    }
}

// ---- MSG_INPUT --------------------------------------------------------------------------

TEST_F(InferenceTest, InputKeepsTheRequestBufferUpToIndex128) {
    // Index 128 is the highest one accepted, and 129 is the first one refused.
    int64_t id = 0;
    ScriptedRuntime* rt = addContext({}, &id);
    Request r = input(id, 128, {1, 2, 3, 4, 5});
    const size_t before = link->written().size();
    // The test keeps its own reference to the buffer, so it can compare identity and addresses
    // below and not just contents.
    auto buf = dispatchKept(kClient, r.bytes);
    EXPECT_EQ(before, link->written().size());  // never a reply
    // The list grows to index + 1 entries, and the 128 unused places before it stay empty
    // pointers.
    ASSERT_EQ(129u, rt->input_buffers.size());
    EXPECT_EQ(buf, rt->input_buffers[128]);
    for (size_t i = 0; i < 128; ++i) EXPECT_FALSE(rt->input_buffers[i]) << i;
    ASSERT_EQ(1u, rt->set_inputs.size());
    EXPECT_EQ(128u, rt->set_inputs[0].index);
    // The runtime gets a pointer into the request buffer itself, not a copy: the length word sits
    // at 112 and the data starts at 116. That is why the context has to hold on to the buffer
    // after the dispatch returns.
    EXPECT_EQ(static_cast<uint8_t*>(buf->data()) + 116, rt->set_inputs[0].ptr);
    EXPECT_EQ(5u, rt->set_inputs[0].length);
    EXPECT_EQ(0, rt->input_status);

    // One index too far changes nothing: the list does not grow and the runtime is not called.
    Request bad = input(id, 129, {1});
    EXPECT_TRUE(dispatch(kClient, bad).empty());
    EXPECT_EQ(129u, rt->input_buffers.size());
    EXPECT_EQ(1u, rt->set_inputs.size());
}

TEST_F(InferenceTest, SecondInputOfAnIndexReplacesTheFirstBuffer) {
    int64_t id = 0;
    ScriptedRuntime* rt = addContext({}, &id);
    Request a = input(id, 2, {7, 7});
    // Only a weak reference is kept. The returned shared pointer dies at the end of this
    // statement, so from here on the context alone keeps the buffer alive.
    std::weak_ptr<QV::TransferBuffer> first = dispatchKept(kClient, a.bytes);
    EXPECT_FALSE(first.expired());
    Request b = input(id, 2, {8, 8});
    auto second = dispatchKept(kClient, b.bytes);
    // Replacing the entry has to drop the last reference to the old buffer; otherwise repeated
    // inputs of one index would pile up memory.
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(second, rt->input_buffers[2]);
    EXPECT_EQ(3u, rt->input_buffers.size());
}

TEST_F(InferenceTest, RefusedInputDropsExactlyTheNextRun) {
    // Both kinds of refusal must leave the same state behind: the one the runtime reports and the
    // one found before the runtime is called.
    for (bool beyond_message : {false, true}) {
        SCOPED_TRACE(beyond_message ? "data beyond the message" : "runtime refuses");
        int64_t id = 0;
        Script s;
        if (!beyond_message) s.set_input_result = -5;
        ScriptedRuntime* rt = addContext(s, &id);
        // A length that the message does not hold never reaches the runtime.
        Request r = beyond_message ? input(id, 0, {1, 2, 3}, 4) : input(id, 0, {1, 2, 3});
        // MSG_INPUT has no reply even when refused. The failure is only remembered in input_status
        // and takes effect at the next MSG_RUN.
        EXPECT_TRUE(dispatch(kClient, r).empty());
        EXPECT_EQ(ACK_INPUT_FAIL, rt->input_status);
        EXPECT_EQ(beyond_message ? 0u : 1u, rt->set_inputs.size());
        if (beyond_message) {
            EXPECT_TRUE(rt->input_buffers.empty());
        }

        // A later accepted input does not clear the refusal.
        Request ok = input(id, 1, {9});
        dispatch(kClient, ok);
        EXPECT_EQ(ACK_INPUT_FAIL, rt->input_status);

        // This run pays for the refused input: it gets no MSG_FINISH, does not reach the runtime,
        // and sets input_status back to 0 so that the run after it goes through.
        Request dropped = run(id, {});
        EXPECT_TRUE(dispatch(kClient, dropped).empty());
        EXPECT_EQ(0, rt->runs);
        EXPECT_EQ(0, rt->input_status);
        // A dropped run must not keep the lock, or the next MSG_RUN of this context would block
        // the dispatching thread for good.
        EXPECT_TRUE(rt->run_lock.try_acquire());  // nothing holds it
        rt->run_lock.release();

        auto replies = runAndWait(id, {});
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(uint32_t{ACK_SUCCESS}, replies[0].u32(116));
        EXPECT_EQ(1, rt->runs);
    }
}

TEST_F(InferenceTest, ShortInputAndForeignContextAreDroppedSilently) {
    int64_t id = 0;
    ScriptedRuntime* rt = addContext({}, &id);
    Request r = input(id, 0, {});
    // The length word takes bytes 112 to 115, so a whole one needs 116 bytes and this request is
    // one short.
    r.bytes.resize(115);  // the length word is cut
    EXPECT_TRUE(dispatch(kClient, r.bytes).empty());
    Request foreign = input(id, 0, {1});
    // The context exists but belongs to kClient, so another client's request must not reach it.
    EXPECT_TRUE(dispatch(kClient + 1, foreign).empty());
    Request unknown = input(id + 100, 0, {1});
    EXPECT_TRUE(dispatch(kClient, unknown).empty());
    EXPECT_TRUE(rt->set_inputs.empty());
    EXPECT_TRUE(rt->input_buffers.empty());
    // None of the three requests may mark the context as refused, or its owner would lose a run
    // through another client's message.
    EXPECT_EQ(0, rt->input_status);
}

// ---- MSG_MULTI_INPUTS -------------------------------------------------------------------

TEST_F(InferenceTest, MultiInputsBuildsOneRecordPerModelInput) {
    int64_t id = 0;
    Script s;
    s.n_inputs = 3;
    ScriptedRuntime* rt = addContext(s, &id);
    // The client describes only one input; the model has three.
    Request r =
        multi(id, 1, {{{1, 2, 3, 4}, 1, 3, 1}, {{5, 6}, 0, 2, 0}, {{9, 9, 9}, 3, 9, 1, -1, 2}});
    EXPECT_TRUE(dispatch(kClient, r).empty());
    ASSERT_EQ(1u, rt->inputs_set_count.size());
    // The number of records follows the model's n_inputs, 3, and not the count of 1 in the
    // request.
    EXPECT_EQ(3u, rt->inputs_set_count[0]);
    ASSERT_EQ(3u, rt->inputs_seen.size());
    // The third entry carries three bytes but states a size of 2. Its record therefore says 2, and
    // the runtime sees only {9, 9}.
    const uint32_t sizes[] = {4, 2, 2};
    const uint32_t fmts[] = {1, 0, 3}, types[] = {3, 2, 9}, pass[] = {1, 0, 1};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(i, rt->inputs_seen[i].index);
        EXPECT_EQ(sizes[i], rt->inputs_seen[i].size);
        EXPECT_EQ(fmts[i], rt->inputs_seen[i].fmt);
        EXPECT_EQ(types[i], rt->inputs_seen[i].type);
        EXPECT_EQ(pass[i], rt->inputs_seen[i].pass_through);
    }
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), rt->input_bytes[0]);
    EXPECT_EQ((std::vector<uint8_t>{5, 6}), rt->input_bytes[1]);
    EXPECT_EQ((std::vector<uint8_t>{9, 9}), rt->input_bytes[2]);
    EXPECT_EQ(0, rt->input_status);

    // n 0 still hands the model's inputs over.
    Request zero = multi(id, 0, {{{1}, 0, 0, 0}, {{2}, 0, 0, 0}, {{3}, 0, 0, 0}});
    EXPECT_TRUE(dispatch(kClient, zero).empty());
    ASSERT_EQ(2u, rt->inputs_set_count.size());
    EXPECT_EQ(3u, rt->inputs_set_count[1]);
}

TEST_F(InferenceTest, MultiInputsCountAbove128AndShortRequestGetNoReply) {
    int64_t id = 0;
    ScriptedRuntime* rt = addContext({}, &id);
    // The count alone decides here: 129 is refused although just one entry is filled in.
    Request many = multi(id, 129, {{{1}, 0, 0, 0}});
    EXPECT_TRUE(dispatch(kClient, many).empty());
    Request r = multi(id, 1, {});
    // The fixed part of the request is 1520 bytes long, so this one lacks its last byte.
    r.bytes.resize(1519);
    EXPECT_TRUE(dispatch(kClient, r.bytes).empty());
    EXPECT_TRUE(rt->inputs_set_count.empty());
    // Unlike the refusals answered with MSG_SET_INPUT_ACK, these two leave input_status at 0, so
    // the next run is not dropped.
    EXPECT_EQ(0, rt->input_status);
}

TEST_F(InferenceTest, MultiInputsRefusalsAnswerStatus3AndDropTheNextRun) {
    // Offset and size are 64 bits wide so that 0xFFFFFFFF stays distinct from -1, which asks
    // multi() for its default. In the wrapping case, 1520 + 0xFFFFFFFF + 0xFFFFFFFF cut to 32 bits
    // is 1518, which would seem to lie inside the 1524-byte message; the bounds check has to add
    // in a wider type.
    struct Case {
        const char* what;
        bool runtime_refuses;
        uint64_t n_inputs;
        int64_t offset, size;  // of input 0
        bool runtime_called;
    } cases[] = {
        {"runtime refuses", true, 1, -1, -1, true},
        {"data beyond the message", false, 1, -1, 5, false},
        {"offset beyond the message", false, 1, 1 << 20, -1, false},
        {"offset and size wrap", false, 1, 0xFFFFFFFF, 0xFFFFFFFF, false},
        {"model with 129 inputs", false, 129, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t id = 0;
        Script s;
        s.n_inputs = c.n_inputs;
        if (c.runtime_refuses) s.inputs_set_result = -1;
        ScriptedRuntime* rt = addContext(s, &id);
        Request r = multi(id, 1, {{{1, 2, 3, 4}, 0, 0, 0, c.offset, c.size}});
        // Accepted inputs are silent, so a reply here in itself means refusal.
        auto replies = dispatch(kClient, r);
        ASSERT_EQ(1u, replies.size());
        const Reply& ack = replies[0];
        ASSERT_EQ(112u, ack.bytes.size());
        svctest::expectEcho(ack, r);
        EXPECT_EQ(uint32_t{MSG_SET_INPUT_ACK}, ack.hdr()->cmd);
        EXPECT_EQ(112u, ack.hdr()->length);
        EXPECT_EQ(uint32_t{ACK_INPUT_FAIL}, ack.status());
        // Ranges and the model's input count are checked before the runtime is called, so only the
        // first case gets that far.
        EXPECT_EQ(c.runtime_called ? 1u : 0u, rt->inputs_set_count.size());
        EXPECT_EQ(ACK_INPUT_FAIL, rt->input_status);

        Request dropped = run(id, {});
        EXPECT_TRUE(dispatch(kClient, dropped).empty());
        EXPECT_EQ(0, rt->runs);
        // The refusal costs exactly one run; the following one is answered although no new inputs
        // were sent.
        EXPECT_EQ(1u, runAndWait(id, {}).size());
    }
}

TEST_F(InferenceTest, FailedSetInputAckSendRemovesTheContext) {
    int64_t id = 0;
    Script s;
    s.inputs_set_result = -1;
    // The test shares ownership of the log because the runtime is destroyed during the test and
    // its last event is read afterwards.
    auto events = std::make_shared<EventLog>();
    EventLog& log = *events;
    s.log = events;
    addContext(s, &id, kClient);
    // The peer closed this client id: every send to it returns 0.
    link->queueFrame(qvtest::make_header(kClient, 0));
    MsgItem closed;
    // The queued frame has to be received before the request is dispatched, since reading it is
    // what makes the link treat this client as closed.
    ASSERT_EQ(0, service.get_transfer()->recv(&closed));
    Request r = multi(id, 1, {{{1}, 0, 0, 0}});
    dispatch(kClient, r);
    // There is no wait here: the context must be gone by the time the dispatch returns.
    EXPECT_NE(-1, log.indexOf("destroyed"));
    EXPECT_EQ(nullptr, service.registry()->getRuntime(static_cast<uint32_t>(id)));
}

// ---- MSG_RUN and MSG_FINISH --------------------------------------------------------------

TEST_F(InferenceTest, RunWithNoCountAsksForEveryOutputAtFullSize) {
    int64_t id = 0;
    Script s;
    s.output_sizes = {16, 400};
    ScriptedRuntime* rt = addContext(s, &id);
    Request r = run(id, {});
    // The count is taken before the dispatch, because a worker may send its MSG_FINISH before the
    // dispatch has even returned.
    const size_t before = link->written().size();
    dispatch(kClient, r);
    auto replies = waitReplies(before, 1);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(kClient, replies[0].handle);
    expectFinish(replies[0], r, ACK_SUCCESS, {16, 400});
    expectSlot(replies[0], 0, 16);
    expectSlot(replies[0], 1, 400);
    // A count of 0 is replaced by the model's own outputs, so both are bound at full size, in
    // output order.
    ASSERT_EQ(2u, rt->binds.size());
    EXPECT_EQ(16u, rt->binds[0].length);
    EXPECT_EQ(400u, rt->binds[1].length);
    EXPECT_EQ(1, rt->runs);
    // This runs as soon as MSG_FINISH is recorded, without a further wait. It holds only if the
    // worker gives the lock back before it sends; with the steps swapped, the result would depend
    // on timing.
    EXPECT_TRUE(rt->run_lock.try_acquire());
    rt->run_lock.release();
}

TEST_F(InferenceTest, ExplicitSizesLargerAndSmallerThanTheOutputs) {
    int64_t id = 0;
    Script s;
    s.output_sizes = {16, 400, 8};
    ScriptedRuntime* rt = addContext(s, &id);
    // Slot 0 larger than the output, slot 1 smaller, slot 2 exact.
    auto replies = runAndWait(id, {20, 100, 8});
    ASSERT_EQ(1u, replies.size());
    // runAndWait() keeps its request to itself, so an equal one is built again to compare the
    // echoed fields with.
    expectFinish(replies[0], run(id, {20, 100, 8}), ACK_SUCCESS, {20, 100, 8});
    expectSlot(replies[0], 0, 16);   // the rest of its slot stays zero
    expectSlot(replies[0], 1, 100);  // cut to its slot
    expectSlot(replies[0], 2, 8);
    // A size mismatch is only logged, in both directions, and the run still succeeds. The first
    // number is the slot's size, the second what the runtime delivered.
    EXPECT_TRUE(
        logged("Output[0] size not match, query OUTPUT_ATTR size = 20, but "
               "qvnn_outputs_get buffer size = 16\n"));
    EXPECT_TRUE(
        logged("Output[1] size not match, query OUTPUT_ATTR size = 100, but "
               "qvnn_outputs_get buffer size = 400\n"));
    EXPECT_FALSE(
        logged("Output[2] size not match, query OUTPUT_ATTR size = 8, but "
               "qvnn_outputs_get buffer size = 8\n"));

    // Fewer outputs than the model has: only those are bound and fetched.
    auto one = runAndWait(id, {16});
    ASSERT_EQ(1u, one.size());
    expectFinish(one[0], run(id, {16}), ACK_SUCCESS, {16});
    expectSlot(one[0], 0, 16);
    EXPECT_EQ(2, rt->runs);
}

TEST_F(InferenceTest, OutputsDeliveredWithoutDataLeaveTheirSlotZero) {
    int64_t id = 0;
    Script s;
    s.output_sizes = {8, 8};
    // -1 stands for an output that comes back without data, while output 1 is delivered in full.
    s.delivered = {-1, 8};
    addContext(s, &id);
    auto replies = runAndWait(id, {});
    ASSERT_EQ(1u, replies.size());
    expectSlot(replies[0], 0, 0);
    expectSlot(replies[0], 1, 8);
}

// A runtime that writes in place gets each slot as its destination; what it wrote stays,
// and only the rest of the slot is cleared, whatever the reply's storage held before.
TEST_F(InferenceTest, InPlaceOutputsAreWrittenIntoTheirSlots) {
    int64_t id = 0;
    Script s;
    s.in_place = true;
    s.output_sizes = {16, 8, 8};
    s.delivered = {16, 5, -1};
    ScriptedRuntime* rt = addContext(s, &id);
    // 1148 + 20 + 8 + 8 = 1184 bytes, the exact length of the reply expected below.
    const uint32_t length = 1148 + 20 + 8 + 8;
    {
        // This buffer is released at the end of the block, so its 0xAB bytes may turn up again in
        // storage of the same length used for the reply. A tail that was not cleared would then
        // show.
        auto stale = QV::TransferBuffer::create(255, length);
        std::memset(stale->data(), 0xAB, length);
    }
    auto replies = runAndWait(id, {20, 8, 8});
    ASSERT_EQ(1u, replies.size());
    expectFinish(replies[0], run(id, {20, 8, 8}), ACK_SUCCESS, {20, 8, 8});
    // Slot 0 has room for 20 bytes and gets 16, so its last 4 must be zero. Slot 1 gets 5 of 8,
    // and slot 2 nothing at all.
    expectSlot(replies[0], 0, 16);
    expectSlot(replies[0], 1, 5);
    expectSlot(replies[0], 2, 0);
    ASSERT_EQ(3u, rt->destinations.size());
    // The runtime is told the room of each slot as the client asked for it, 20 for output 0, and
    // not the output's own size of 16.
    const uint32_t rooms[] = {20, 8, 8};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rooms[i], rt->destinations[i].length) << i;
        ASSERT_NE(nullptr, rt->destinations[i].ptr) << i;
    }
    // The slots lie back to back in one reply.
    EXPECT_EQ(static_cast<const uint8_t*>(rt->destinations[0].ptr) + 20, rt->destinations[1].ptr);
    EXPECT_EQ(static_cast<const uint8_t*>(rt->destinations[1].ptr) + 8, rt->destinations[2].ptr);
    EXPECT_TRUE(
        logged("Output[1] size not match, query OUTPUT_ATTR size = 8, but "
               "qvnn_outputs_get buffer size = 5\n"));
}

TEST_F(InferenceTest, FailuresAtEachStepGiveTheirStatus) {
    struct Case {
        const char* what;
        Script script;
        uint32_t status;
        bool ran;
        bool fetched;
        std::vector<uint32_t> filled;  // bytes of output data per slot
        size_t described;              // size/offset entries written
    };
    // Every script starts from the same three outputs, so each case differs from a normal run only
    // in the step that fails.
    auto with = [](auto change) {
        Script s;
        s.output_sizes = {16, 32, 8};
        change(s);
        return s;
    };
    // When the bind of output 1 fails, entries 0 and 1 are already written and entry 2 stays zero,
    // hence 2 described. In the last two cases the data had been delivered before the failure, so
    // the slots are filled and only the status tells the client that the step failed.
    std::vector<Case> cases = {
        {"bind fails at 1",
         with([](Script& s) { s.bind_fail_at = 1; }),
         ACK_OUTPUT_FAIL,
         false,
         false,
         {0, 0, 0},
         2},
        {"run fails",
         with([](Script& s) { s.run_result = -3; }),
         ACK_FAIL,
         true,
         false,
         {0, 0, 0},
         3},
        {"fetch fails",
         with([](Script& s) { s.outputs_get_result = -1; }),
         ACK_OUTPUT_FAIL,
         true,
         true,
         {16, 32, 8},
         3},
        {"release fails",
         with([](Script& s) { s.outputs_release_result = -1; }),
         ACK_OUTPUT_FAIL,
         true,
         true,
         {16, 32, 8},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t id = 0;
        ScriptedRuntime* rt = addContext(c.script, &id);
        Request r = run(id, {});
        const size_t before = link->written().size();
        dispatch(kClient, r);
        auto replies = waitReplies(before, 1);
        ASSERT_EQ(1u, replies.size());
        const Reply& f = replies[0];
        // 56 is 16 + 32 + 8: the reply keeps its full length whichever step fails, even if not
        // every slot is described.
        ASSERT_EQ(1148u + 56, f.bytes.size());
        EXPECT_EQ(c.status, f.u32(116));
        EXPECT_EQ(3u, f.u32(120));
        for (uint32_t i = 0; i < 3; ++i) {
            const bool written = i < c.described;
            EXPECT_EQ(written ? c.script.output_sizes[i] : 0, static_cast<int>(f.u32(124 + 4 * i)));
        }
        for (uint32_t i = 0; i < c.described; ++i) expectSlot(f, i, c.filled[i]);
        // With the third entry missing, its slot cannot be found through the tables, so the whole
        // data area is checked for zeros.
        for (size_t k = 1148; k < f.bytes.size() && c.described < 3; ++k) {
            ASSERT_EQ(0, f.bytes[k]);
        }
        EXPECT_EQ(c.ran ? 1 : 0, rt->runs);
        EXPECT_EQ(c.fetched ? 1 : 0, rt->get_calls.load());
        // The lock came back in every case.
        EXPECT_TRUE(rt->run_lock.try_acquire());
        rt->run_lock.release();
    }
}

// Without output records nothing can be fetched: the client still gets its MSG_FINISH,
// status 4 and empty slots, and the context runs again afterwards.
TEST_F(InferenceTest, FinishWithoutOutputRecordsAnswersStatus4AndGivesTheLockBack) {
    int64_t id = 0;
    Script s;
    s.output_sizes = {16, 8};
    // The repeat flag makes this one run send two messages, which shows that the failure path
    // honours it too.
    ScriptedRuntime* rt = addContext(s, &id, kClient, INIT_FLAG_REPEAT_FIRST_FINISH);
    service.fail_outputs = true;
    Request r = run(id, {});
    const size_t before = link->written().size();
    dispatch(kClient, r);
    auto replies = waitReplies(before, 2);
    // The switch goes back only after both replies are in, because the worker may still need it
    // until then.
    service.fail_outputs = false;
    ASSERT_EQ(2u, replies.size());
    for (const Reply& f : replies) {
        expectFinish(f, r, ACK_OUTPUT_FAIL, {16, 8});
        for (size_t k = 1148; k < f.bytes.size(); ++k) ASSERT_EQ(0, f.bytes[k]) << k;
    }
    EXPECT_EQ(replies[0].bytes, replies[1].bytes);
    // The run itself took place. Only the fetch was skipped, so the runtime holds no outputs that
    // would need a release.
    EXPECT_EQ(1, rt->runs);
    EXPECT_EQ(0, rt->get_calls.load());
    EXPECT_TRUE(logged("MSG_FINISH: malloc qvnn_output failed\n"));
    EXPECT_TRUE(rt->run_lock.try_acquire());
    rt->run_lock.release();

    auto next = runAndWait(id, {});
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ(ACK_SUCCESS, next[0].u32(116));
    expectSlot(next[0], 0, 16);
    expectSlot(next[0], 1, 8);
}

// A step of the fetch or the perf query that throws (a runtime's allocation, say) is
// answered like records that cannot be had: MSG_FINISH with status 4, the lock back, and
// the context goes on: it runs, answers its perf query and can be removed.
TEST_F(InferenceTest, ThrowingFinishStepAnswersStatus4AndGivesTheLockBack) {
    for (const char* step : {"get", "release", "perf"}) {
        SCOPED_TRACE(step);
        int64_t id = 0;
        Script s;
        s.output_sizes = {16, 8};
        s.perf_text = "perf";
        s.throw_at = step;
        ScriptedRuntime* rt = addContext(s, &id, kClient, INIT_FLAG_PERF_DETAIL);
        Request r = run(id, {});
        auto replies = runAndWait(id, {});
        // The result is kept and not asserted at once, so that the release below happens first in
        // either case.
        const bool free = rt->run_lock.try_acquire();
        // Given back either way, so that a failure here does not hang the rest.
        rt->run_lock.release();
        ASSERT_TRUE(free);
        ASSERT_EQ(1u, replies.size());
        expectFinish(replies[0], r, ACK_OUTPUT_FAIL, {16, 8});
        // Only a throw in the fetch comes before the data is copied. When the release or the perf
        // query throws, the slots are already filled and stay so, although the status is 4.
        const bool copied = std::string(step) != "get";
        expectSlot(replies[0], 0, copied ? 16 : 0);
        expectSlot(replies[0], 1, copied ? 8 : 0);

        auto next = runAndWait(id, {});
        ASSERT_EQ(1u, next.size());
        EXPECT_EQ(ACK_SUCCESS, next[0].u32(116));
        expectSlot(next[0], 0, 16);
        ASSERT_TRUE(rt->perf_detail.data);
        // The text carries the number of the second run, whichever step threw in the first.
        EXPECT_EQ("perf #2", std::string(rt->perf_detail.data.get()));
        // Removing the context needs the run lock as well, so this would hang if a throwing step
        // had kept it.
        Request d(MSG_DEINIT, id, 0);
        auto deinit = dispatch(kClient, d);
        ASSERT_EQ(1u, deinit.size());
        EXPECT_EQ(ACK_SUCCESS, deinit[0].status());
    }
}

TEST_F(InferenceTest, MoreThan128OutputsAnswerStatus4WithoutSlots) {
    for (bool from_model : {true, false}) {
        SCOPED_TRACE(from_model ? "model has 129 outputs" : "request asks for 129");
        int64_t id = 0;
        Script s;
        s.output_sizes.assign(from_model ? 129 : 2, 4);
        ScriptedRuntime* rt = addContext(s, &id);
        // The request's table has 128 places, so run() can state a count of 129 but no size for
        // the last one.
        std::vector<uint32_t> sizes(128, 4);
        Request r = from_model ? run(id, {}) : run(id, sizes, 129);
        const size_t before = link->written().size();
        dispatch(kClient, r);
        auto replies = waitReplies(before, 1);
        ASSERT_EQ(1u, replies.size());
        // The reply is the bare 1148 bytes with a count of 0, so the client has no slot to read.
        expectFinish(replies[0], r, ACK_OUTPUT_FAIL, {});
        EXPECT_EQ(0, rt->runs);
        EXPECT_TRUE(rt->binds.empty());
    }
}

TEST_F(InferenceTest, ReplyLengthBeyond32BitsOrWithoutStorageIsNotRun) {
    int64_t id = 0;
    Script s;
    s.output_sizes = {4};
    ScriptedRuntime* rt = addContext(s, &id);
    // The two sizes add up to 0x1000000F0, which cut to 32 bits is only 240. A narrow sum would
    // give a small reply for huge slots.
    Request huge = run(id, {0xFFFFFFF0u, 0x100u});
    EXPECT_TRUE(dispatch(kClient, huge).empty());
    // This size fits into 32 bits by itself; only the fixed part pushes it over: 4294966195 + 1148
    // is 2^32 + 47.
    Request wraps = run(id, {0xFFFFFFFFu - 1100});  // 1148 + size passes 2^32
    EXPECT_TRUE(dispatch(kClient, wraps).empty());
    service.fail_alloc = true;
    Request r = run(id, {});
    EXPECT_TRUE(dispatch(kClient, r).empty());
    service.fail_alloc = false;
    EXPECT_EQ(0, rt->runs);
    EXPECT_TRUE(rt->binds.empty());
    // All three refusals must leave the lock free, whether or not they had taken it.
    EXPECT_TRUE(rt->run_lock.try_acquire());
    rt->run_lock.release();
    // The context is still there and runs.
    EXPECT_EQ(1u, runAndWait(id, {}).size());
}

TEST_F(InferenceTest, ShortRunRequestIsDroppedBeforeItTouchesTheContext) {
    int64_t id = 0;
    Script s;
    // The refused input serves as a marker: a run that gets as far as the context would reset
    // input_status to 0.
    s.set_input_result = -1;
    ScriptedRuntime* rt = addContext(s, &id);
    Request refused = input(id, 0, {1});
    dispatch(kClient, refused);
    Request r = run(id, {4, 4});
    // Two sizes need 632 + 8 = 640 bytes, and the message has 636. The length must be checked
    // against the request's own count.
    r.bytes.resize(632 + 4);  // holds the first size only
    EXPECT_TRUE(dispatch(kClient, r.bytes).empty());
    EXPECT_EQ(ACK_INPUT_FAIL, rt->input_status);  // not consumed
    // The count word takes bytes 116 to 119, so at 119 bytes it is cut and must not be read.
    r.bytes.resize(119);
    EXPECT_TRUE(dispatch(kClient, r.bytes).empty());
    EXPECT_EQ(ACK_INPUT_FAIL, rt->input_status);
}

TEST_F(InferenceTest, FirstFinishRepeatedOnlyWithTheFlag) {
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag ? "INIT_FLAG_REPEAT_FIRST_FINISH" : "no flag");
        int64_t id = 0;
        ScriptedRuntime* rt =
            addContext({}, &id, kClient, flag ? INIT_FLAG_REPEAT_FIRST_FINISH : 0);
        // With the flag, a single run yields two messages, so the wait has to ask for both.
        auto first = runAndWait(id, {}, flag ? 2 : 1);
        ASSERT_EQ(flag ? 2u : 1u, first.size());
        if (flag) {
            // The repeat is the same message byte for byte, not a second fetch with its own
            // result.
            EXPECT_EQ(first[0].bytes, first[1].bytes);
        }
        auto second = runAndWait(id, {}, 1);
        ASSERT_EQ(1u, second.size());
        EXPECT_FALSE(rt->first_finish_pending);
        // Nothing more comes.
        const size_t total = link->written().size();
        EXPECT_EQ(1u, runAndWait(id, {}, 1).size());
        // One more run adds exactly one message; a stray repeat recorded by now would make the
        // total larger.
        EXPECT_EQ(total + 1, link->written().size());
    }
}

TEST_F(InferenceTest, PerfDetailHoldsTheLatestRunWhenFinishArrives) {
    int64_t id = 0;
    Script s;
    s.perf_text = "perf";
    ScriptedRuntime* rt = addContext(s, &id, kClient, INIT_FLAG_PERF_DETAIL);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(1u, runAndWait(id, {}).size());
        // The text is read right after MSG_FINISH arrives, so the worker must store it before it
        // sends. A client that asks for the perf detail on receiving the finish then gets this
        // run's text, not the one before.
        ASSERT_TRUE(rt->perf_detail.data);
        EXPECT_EQ("perf #" + std::to_string(i), std::string(rt->perf_detail.data.get()));
    }
    int64_t plain = 0;
    ScriptedRuntime* other = addContext(s, &plain);
    ASSERT_EQ(1u, runAndWait(plain, {}).size());
    // The script does offer a perf text, but without the flag it is not stored.
    EXPECT_FALSE(other->perf_detail.data);

    int64_t silent = 0;
    Script none;
    ScriptedRuntime* quiet = addContext(none, &silent, kClient, INIT_FLAG_PERF_DETAIL);
    // Old text is planted first: a run whose perf query yields nothing must clear it, not leave it
    // to pass for the latest.
    quiet->perf_detail.assign("old", 3);
    ASSERT_EQ(1u, runAndWait(silent, {}).size());
    EXPECT_FALSE(quiet->perf_detail.data);
}

TEST_F(InferenceTest, SecondRunWaitsUntilTheWorkerGaveTheLockBack) {
    int64_t id = 0;
    auto gate = std::make_shared<Gate>();
    auto events = std::make_shared<EventLog>();
    EventLog& log = *events;
    Script s;
    s.gate = gate;
    s.log = events;
    ScriptedRuntime* rt = addContext(s, &id);
    const size_t before = link->written().size();
    Request r1 = run(id, {});
    dispatch(kClient, r1);
    // From this event on the worker is inside the fetch and held by the gate, with the first run's
    // lock not yet given back.
    ASSERT_TRUE(log.waitFor("get-begin"));
    // The main thread: the second run of the same context.
    std::thread main_thread([&] {
        Request r2 = run(id, {});
        dispatch(kClient, r2);
        log.add("second dispatched");
    });
    // The gate may open before the other thread reaches the lock. The order checked below holds
    // either way, so the test does not depend on timing.
    gate->open();
    main_thread.join();
    auto replies = waitReplies(before, 2);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(2, rt->runs);
    auto order = log.events();
    // The second run starts only after the first fetch released its outputs.
    int release = log.indexOf("release");
    int second_run = -1;
    // Finds the position of the second "run" event; it stays -1, and the check below fails, if
    // there was only one.
    for (size_t i = 0, seen = 0; i < order.size(); ++i) {
        if (order[i] == "run" && ++seen == 2) second_run = static_cast<int>(i);
    }
    ASSERT_GE(release, 0);
    EXPECT_GT(second_run, release);
}

TEST_F(InferenceTest, DeinitDuringARunWaitsForTheWorker) {
    int64_t id = 0;
    auto gate = std::make_shared<Gate>();
    auto events = std::make_shared<EventLog>();
    EventLog& log = *events;
    Script s;
    s.gate = gate;
    s.log = events;
    // The returned pointer is not kept, because MSG_DEINIT destroys the runtime and only the log
    // can be used after that.
    addContext(s, &id);
    const size_t before = link->written().size();
    Request r = run(id, {});
    dispatch(kClient, r);
    ASSERT_TRUE(log.waitFor("get-begin"));
    std::vector<Reply> deinit_replies;
    // The dispatch blocks until the worker is done, so it needs its own thread; on this one, the
    // gate could never be opened.
    std::thread main_thread([&] {
        Request d(MSG_DEINIT, id, 0);
        deinit_replies = dispatch(kClient, d);
    });
    gate->open();
    main_thread.join();
    // Destroying the context before the outputs are released would leave the worker with a dead
    // runtime.
    EXPECT_GT(log.indexOf("destroyed"), log.indexOf("release"));
    auto replies = waitReplies(before, 2);
    ASSERT_EQ(2u, replies.size());
    // MSG_FINISH still went out; MSG_DEINIT_ACK says success.
    bool finish = false, deinit = false;
    // Finish and ack come from different threads, so the loop accepts them in either order.
    for (const Reply& x : replies) {
        if (x.hdr()->cmd == MSG_FINISH) finish = x.u32(116) == ACK_SUCCESS;
        if (x.hdr()->cmd == MSG_DEINIT_ACK) deinit = x.status() == ACK_SUCCESS;
    }
    EXPECT_TRUE(finish);
    EXPECT_TRUE(deinit);
    EXPECT_EQ(nullptr, service.registry()->getRuntime(static_cast<uint32_t>(id)));
}

TEST_F(InferenceTest, RunsOfManyContextsAtOnceLoseNothing) {
    constexpr int kContexts = 16;
    constexpr int kRuns = 8;
    std::vector<int64_t> ids(kContexts);
    for (int c = 0; c < kContexts; ++c) {
        Script s;
        // Each context has its own output size, 64 to 79 bytes, so a reply built from another
        // context's data would not match.
        s.output_sizes = {static_cast<int32_t>(64 + c)};
        addContext(s, &ids[c], 100 + c);
    }
    const size_t before = link->written().size();
    for (int k = 0; k < kRuns; ++k) {
        for (int c = 0; c < kContexts; ++c) {
            Request r = run(ids[c], {});
            // A context's next run waits for its previous one, so at most one run per context is
            // under way, but up to 16 at once across the contexts.
            dispatch(100 + c, r);
        }
    }
    auto replies = waitReplies(before, kContexts * kRuns);
    ASSERT_EQ(size_t{kContexts * kRuns}, replies.size());
    std::vector<int> per_client(kContexts);
    for (const Reply& f : replies) {
        const int c = f.handle - 100;
        // The handle is used as an index next, so a reply to an unexpected client has to stop the
        // test here.
        ASSERT_GE(c, 0);
        ASSERT_LT(c, kContexts);
        per_client[c]++;
        EXPECT_EQ(ids[c], static_cast<int64_t>(f.hdr()->ctx_id));
        EXPECT_EQ(uint32_t{ACK_SUCCESS}, f.u32(116));
        expectSlot(f, 0, 64 + c);
    }
    // The total of 128 alone would not show one client getting another's reply, so each must have
    // exactly 8.
    for (int c = 0; c < kContexts; ++c) EXPECT_EQ(kRuns, per_client[c]) << c;
}

TEST_F(InferenceTest, RunOnForeignOrUnknownContextGetsNothing) {
    int64_t id = 0;
    ScriptedRuntime* rt = addContext({}, &id);
    Request r = run(id, {});
    // The id is valid but the sender is not the owner. Silence, and not an error reply, is the
    // expected answer, the same as for an unknown id.
    EXPECT_TRUE(dispatch(kClient + 1, r).empty());
    Request unknown = run(id + 1000, {});
    EXPECT_TRUE(dispatch(kClient, unknown).empty());
    EXPECT_EQ(0, rt->runs);
}

}  // namespace
