// The model tool: the demo models it writes run on the reference runtime with the
// results its description promises.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "npu_test_util.h"

namespace qv_test {
namespace {

// Runs the model tool as a child process through the shell and judges it by its exit status, then
// loads the files it wrote into the vazorerod runtime. Each test writes into the fixture's
// temporary directory, reads the file back with readAll and opens it in a ScopedContext. A child
// that did not exit normally gives -1, which no real exit status can equal. The tool's output is
// discarded, so only the status and the files count.
int tool(const std::string& args) {
    const std::string cmd = std::string(QVNN_MODEL_TOOL) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty vector rather than an error; the caller notices when
// init refuses it.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The library is a member, so it outlives the contexts that the test bodies create as locals. A
// failed load in SetUp skips the body.
class ModelToolTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib_.loaded()); }
    NpuLibrary lib_{vazorerodPath()};
    TempDir dir_;
};

TEST_F(ModelToolTest, DemoModelComputesWhatItSays) {
    const std::string path = dir_.path() + "/demo.qvnn";
    ASSERT_EQ(tool("demo " + path), 0);
    EXPECT_EQ(tool("describe " + path), 0);
    ScopedContext ctx(lib_, readAll(path));
    ASSERT_EQ(ctx.rc(), 0);
    std::vector<float> x = {3, 1, 0, 2, -1, -1, 0.25f, 0};
    qvnn_input in = floatInput(0, x);
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &in), 0);
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    qvnn_output out[2] = {outputRecord(0), outputRecord(1)};
    ASSERT_EQ(lib_.outputs_get(ctx.get(), 2, out, nullptr), 0);
    // The expected values are exact in binary, so they can be compared with ==. The values are
    // copied out before the release below.
    EXPECT_EQ(asFloats(out[0]), (std::vector<float>{2.5f, 0, 0.5f, 0.75f}));
    std::vector<float> doubled = asFloats(out[1]);
    ASSERT_EQ(doubled.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(doubled[i], 2 * x[i]);
    EXPECT_EQ(lib_.outputs_release(ctx.get(), 2, out), 0);
}

TEST_F(ModelToolTest, DynamicModelTakesItsShapes) {
    const std::string path = dir_.path() + "/dynamic.qvnn";
    ASSERT_EQ(tool("dynamic " + path), 0);
    ScopedContext ctx(lib_, readAll(path));
    ASSERT_EQ(ctx.rc(), 0);
    // Starts from the queried record so that name and rank already match, and changes only the
    // first dimension. Eight rows then give 24 output elements, 3 for each row.
    TensorAttr shape = queryAttr(lib_, ctx.get(), QVNN_QUERY_IN_ATTR, 0);
    shape.dims[0] = 8;
    EXPECT_EQ(lib_.set_input_shape(ctx.get(), &shape), 0);
    EXPECT_EQ(queryAttr(lib_, ctx.get(), QVNN_QUERY_CUR_OUT_ATTR, 0).n_elems, 24u);
}

TEST_F(ModelToolTest, AnotherTargetAndBadUse) {
    const std::string path = dir_.path() + "/other.qvnn";
    // The tool can write and describe a model for another target; it is the runtime that refuses
    // to load it.
    ASSERT_EQ(tool("demo " + path + " --target 7"), 0);
    EXPECT_EQ(tool("describe " + path), 0);
    ScopedContext ctx(lib_, readAll(path));
    EXPECT_EQ(ctx.rc(), QVNN_ERR_TARGET_MISMATCH);

    writeFile(dir_.path() + "/junk", {1, 2, 3});
    // Status 1 stands for a file that cannot be read, parsed or written, and 2 for a wrong command
    // line.
    EXPECT_EQ(tool("describe " + dir_.path() + "/junk"), 1);
    EXPECT_EQ(tool("describe " + dir_.path() + "/missing"), 1);
    EXPECT_EQ(tool("nonsense " + path), 2);
    EXPECT_EQ(tool("demo " + path + " --target x"), 2);
    EXPECT_EQ(tool("demo " + dir_.path() + "/no/such/dir/m.qvnn"), 1);
}

}  // namespace
}  // namespace qv_test
