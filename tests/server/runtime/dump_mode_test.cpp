// Dump mode: the environment and properties the library reads are saved and set before
// init, the dump directory is prepared, and a deinit after a successful init puts the
// saved settings back.
#include <android/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>

#include "private_root.h"
#include "qvnpu_runtime.h"
#include "runtime_fixture.h"

namespace {

constexpr const char* kLogLevelProp = "persist.vendor.qvnn.log.level";
constexpr const char* kDumpDirProp = "persist.vendor.qvnn.dump.dir";
constexpr const char* kDumpQuantProp = "persist.vendor.qvnn.dump.quant";

bool isDir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The six settings of dump mode: the variables (or "<unset>") and the properties (empty
// when they do not exist).
struct Settings {
    std::string log_level, dump_dir, dump_quant;
    std::string prop_log_level, prop_dump_dir, prop_dump_quant;
    bool operator==(const Settings& o) const {
        return log_level == o.log_level && dump_dir == o.dump_dir && dump_quant == o.dump_quant &&
               prop_log_level == o.prop_log_level && prop_dump_dir == o.prop_dump_dir &&
               prop_dump_quant == o.prop_dump_quant;
    }
};

void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{QVNN_LOG_LEVEL=" << s.log_level << " QVNN_DUMP_DIR=" << s.dump_dir
        << " QVNN_DUMP_QUANT=" << s.dump_quant << " log.level=" << s.prop_log_level
        << " dump.dir=" << s.prop_dump_dir << " dump.quant=" << s.prop_dump_quant << "}";
}

class DumpModeTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        model_ = rt_test::fcModel();
        dump_ = tmp_ + "/dumps";
    }
    std::unique_ptr<QVNPURuntime> start(uint32_t flags, const std::vector<uint8_t>& model,
                                        int32_t expected = 0) {
        auto rt = std::make_unique<QVNPURuntime>(flags);
        EXPECT_EQ(rt->init(model.data(), static_cast<int32_t>(model.size())), expected);
        return rt;
    }
    std::unique_ptr<QVNPURuntime> start(uint32_t flags) { return start(flags, model_); }

    static Settings settings() {
        return {env("QVNN_LOG_LEVEL"), env("QVNN_DUMP_DIR"), env("QVNN_DUMP_QUANT"),
                prop(kLogLevelProp),   prop(kDumpDirProp),   prop(kDumpQuantProp)};
    }

    std::vector<uint8_t> model_;
    std::string dump_;
};

// No saved settings, QVNN_DUMP_DIR unset: the default directory is emptied and made again,
// and both the variable and the property name it; deinit clears the level and the
// quantisation setting and leaves the directory named.
TEST_F(DumpModeTest, DefaultDirectoryWithNothingSaved) {
    std::string why;
    bool ok = runInPrivateRoot(
        [&] {
            setenv("QV_PROPERTY_DIR", "/qv-properties", 1);
            ASSERT_EQ(mkdir("/data", 0755), 0);
            ASSERT_EQ(mkdir("/data/dumps", 0755), 0);
            ASSERT_EQ(mkdir("/data/dumps/old", 0755), 0);
            std::ofstream("/data/dumps/old/layer0.bin") << "stale";
            auto rt = start(INIT_FLAG_DUMP);
            EXPECT_EQ(rt->dump_dir, "/data/dumps");
            EXPECT_TRUE(log_.has(ANDROID_LOG_WARN,
                                 "dump directory: /data/dumps is already existed, remove it!\n"));
            EXPECT_TRUE(isDir("/data/dumps"));
            EXPECT_FALSE(exists("/data/dumps/old"));
            EXPECT_EQ(settings(),
                      (Settings{"5", "/data/dumps", "<unset>", "5", "/data/dumps", ""}));

            rt.reset();
            EXPECT_EQ(settings(),
                      (Settings{"<unset>", "/data/dumps", "<unset>", "0", "/data/dumps", "0"}));
            EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "store environment variable!\n"));
            EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "restore environment variable!\n"));
        },
        &why);
    EXPECT_TRUE(ok) << why;
}

// A directory that cannot be made (no /data at all) does not stop the init.
TEST_F(DumpModeTest, DirectoryThatCannotBeMadeIsOnlyAWarning) {
    std::string why;
    bool ok = runInPrivateRoot(
        [&] {
            setenv("QV_PROPERTY_DIR", "/qv-properties", 1);
            ASSERT_FALSE(exists("/data"));
            auto rt = start(INIT_FLAG_DUMP);
            EXPECT_NE(rt->vendorContext(), 0u);
            EXPECT_TRUE(log_.has(ANDROID_LOG_WARN, "create dump directory: /data/dumps failed\n"));
        },
        &why);
    EXPECT_TRUE(ok) << why;
}

TEST_F(DumpModeTest, SavedLogLevelPropertyComesBack) {
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    setProp(kLogLevelProp, "3");
    auto rt = start(INIT_FLAG_DUMP);
    EXPECT_EQ(prop(kLogLevelProp), "5");
    EXPECT_EQ(env("QVNN_LOG_LEVEL"), "5");
    rt.reset();
    EXPECT_EQ(prop(kLogLevelProp), "3");
    // The saved level is the property's, so the variable gets it too.
    EXPECT_EQ(env("QVNN_LOG_LEVEL"), "3");
}

TEST_F(DumpModeTest, SavedVariablesComeBack) {
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    setenv("QVNN_LOG_LEVEL", "2", 1);
    setenv("QVNN_DUMP_QUANT", "1", 1);
    auto rt = start(INIT_FLAG_DUMP | INIT_FLAG_DUMP_QUANT);
    EXPECT_EQ(env("QVNN_LOG_LEVEL"), "5");
    EXPECT_EQ(env("QVNN_DUMP_QUANT"), "2");
    EXPECT_EQ(prop(kDumpQuantProp), "2");
    EXPECT_EQ(rt->dump_dir, dump_);
    EXPECT_TRUE(isDir(dump_));
    rt.reset();
    EXPECT_EQ(settings(), (Settings{"2", dump_, "1", "2", dump_, "1"}));
}

// What a deinit puts back of the level and the quantisation setting: the variable's value,
// replaced by a property that holds one (a level only when it reads above 0); nothing
// saved removes the variable and writes "0" to the property.
TEST_F(DumpModeTest, SavedLevelAndQuantisationFollowVariableThenProperty) {
    struct Case {
        const char *env_level, *prop_level, *env_quant, *prop_quant;
        Settings after;
    };
    const Case cases[] = {
        {"2", "0", nullptr, nullptr, {"2", dump_, "<unset>", "2", dump_, "0"}},
        {"2", "abc", "1", nullptr, {"2", dump_, "1", "2", dump_, "1"}},
        {nullptr, "-1", nullptr, nullptr, {"<unset>", dump_, "<unset>", "0", dump_, "0"}},
        {"2", "4", nullptr, "3", {"4", dump_, "3", "4", dump_, "3"}},
        {nullptr, nullptr, "1", "", {"<unset>", dump_, "1", "0", dump_, "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.after));
        for (const char* name : {kLogLevelProp, kDumpDirProp, kDumpQuantProp}) {
            unlink((tmp_ + "/properties/" + name).c_str());
        }
        setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
        auto set_env = [](const char* name, const char* value) {
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        };
        set_env("QVNN_LOG_LEVEL", c.env_level);
        set_env("QVNN_DUMP_QUANT", c.env_quant);
        if (c.prop_level) setProp(kLogLevelProp, c.prop_level);
        if (c.prop_quant) setProp(kDumpQuantProp, c.prop_quant);

        auto rt = start(INIT_FLAG_DUMP | INIT_FLAG_DUMP_QUANT);
        EXPECT_EQ(settings(), (Settings{"5", dump_, "2", "5", dump_, "2"}));
        rt.reset();
        EXPECT_EQ(settings(), c.after);
    }
}

TEST_F(DumpModeTest, QuantisationSettingOnlyWithItsFlag) {
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    auto rt = start(INIT_FLAG_DUMP);
    EXPECT_EQ(env("QVNN_DUMP_QUANT"), "<unset>");
    EXPECT_EQ(prop(kDumpQuantProp), "");
}

TEST_F(DumpModeTest, QuantisationSettingIsClearedWhenNothingWasSaved) {
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    auto rt = start(INIT_FLAG_DUMP | INIT_FLAG_DUMP_QUANT);
    EXPECT_EQ(env("QVNN_DUMP_QUANT"), "2");
    EXPECT_EQ(prop(kDumpQuantProp), "2");
    rt.reset();
    EXPECT_EQ(env("QVNN_DUMP_QUANT"), "<unset>");
    EXPECT_EQ(prop(kDumpQuantProp), "0");
}

// A non-empty directory property wins over the variable, which is not changed.
TEST_F(DumpModeTest, DirectoryPropertyWinsOverTheVariable) {
    std::string from_prop = tmp_ + "/from-prop";
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    setProp(kDumpDirProp, from_prop.c_str());
    auto rt = start(INIT_FLAG_DUMP);
    EXPECT_EQ(rt->dump_dir, from_prop);
    EXPECT_EQ(env("QVNN_DUMP_DIR"), dump_);
    EXPECT_TRUE(isDir(from_prop));
    EXPECT_FALSE(exists(dump_));
    rt.reset();
    // The saved directory was the property's, and it goes back to both.
    EXPECT_EQ(prop(kDumpDirProp), from_prop);
    EXPECT_EQ(env("QVNN_DUMP_DIR"), from_prop);
}

// An existing dump directory that is a symbolic link is removed as a link: the directory
// it points to keeps its contents, and a real directory takes the link's place.
TEST_F(DumpModeTest, ExistingLinkIsRemovedNotFollowed) {
    std::string target = tmp_ + "/precious";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    std::ofstream(target + "/keep") << "data";
    ASSERT_EQ(symlink(target.c_str(), dump_.c_str()), 0);
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    auto rt = start(INIT_FLAG_DUMP);
    EXPECT_TRUE(log_.has(ANDROID_LOG_WARN,
                         "dump directory: " + dump_ + " is already existed, remove it!\n"));
    EXPECT_TRUE(isDir(dump_));
    EXPECT_TRUE(exists(target + "/keep"));
}

// Inside an existing dump directory a link is removed as a link too: what it points to
// outside keeps its contents.
TEST_F(DumpModeTest, LinkInsideTheOldDirectoryIsNotFollowed) {
    std::string outside = tmp_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/keep") << "data";
    ASSERT_EQ(mkdir(dump_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dump_ + "/layers").c_str(), 0755), 0);
    std::ofstream(dump_ + "/layers/old.bin") << "stale";
    ASSERT_EQ(symlink(outside.c_str(), (dump_ + "/layers/escape").c_str()), 0);
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    auto rt = start(INIT_FLAG_DUMP);
    EXPECT_TRUE(isDir(dump_));
    EXPECT_FALSE(exists(dump_ + "/layers"));
    EXPECT_TRUE(exists(outside + "/keep"));
}

TEST_F(DumpModeTest, ContextWithoutDumpFlagTouchesNothing) {
    setenv("QVNN_LOG_LEVEL", "1", 1);
    setProp(kLogLevelProp, "4");
    auto rt = start(INIT_FLAG_REPEAT_FIRST_FINISH);
    EXPECT_TRUE(rt->dump_dir.empty());
    rt.reset();
    EXPECT_EQ(settings(), (Settings{"1", "<unset>", "<unset>", "4", "", ""}));
    EXPECT_FALSE(log_.has("store environment variable!\n"));
    EXPECT_FALSE(log_.has("restore environment variable!\n"));
}

// After a dump-mode init that failed there is no vendor context: deinit returns early and
// the settings stay as dump mode left them.
TEST_F(DumpModeTest, FailedInitLeavesTheDumpSettings) {
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    auto rt = start(INIT_FLAG_DUMP | INIT_FLAG_DUMP_QUANT, rt_test::otherTargetModel(), -2);
    rt.reset();
    EXPECT_EQ(settings(), (Settings{"5", dump_, "2", "5", dump_, "2"}));
    EXPECT_FALSE(log_.has("restore environment variable!\n"));
}

TEST_F(DumpModeTest, DeinitForgetsTheDumpDirectory) {
    setenv("QVNN_DUMP_DIR", dump_.c_str(), 1);
    auto rt = start(INIT_FLAG_DUMP);
    EXPECT_EQ(rt->dump_dir, dump_);
    EXPECT_EQ(rt->deinit(), 0);
    EXPECT_TRUE(rt->dump_dir.empty());
}

}  // namespace
