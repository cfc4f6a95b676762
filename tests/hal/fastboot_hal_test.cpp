// Loads the built fastboot HAL as the platform's passthrough loader does (dlopen, then
// HIDL_FETCH_IFastboot) and checks every answer of the interface.
#include <android/hardware/fastboot/1.0/IFastboot.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <utils/RefBase.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::fastboot::V1_0::FileSystemType;
using ::android::hardware::fastboot::V1_0::IFastboot;
using ::android::hardware::fastboot::V1_0::Result;
using ::android::hardware::fastboot::V1_0::Status;
using ::android::hidl::base::V1_0::IBase;

// The passthrough loader picks implementations by file name, package@version followed by -impl and
// a free suffix, so a library called otherwise would not be found.
constexpr const char* kLibraryName = "android.hardware.fastboot@1.0-impl-qelvar.so";

using FetchFn = IFastboot* (*)(const char*);

class FastbootHalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves the function symbols here, so a missing dependency fails in SetUp and
        // not at the first call. RTLD_LOCAL keeps the library's symbols away from libraries loaded
        // later.
        handle_ = dlopen(FASTBOOT_HAL_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        fetch_ = reinterpret_cast<FetchFn>(dlsym(handle_, "HIDL_FETCH_IFastboot"));
        ASSERT_NE(fetch_, nullptr) << dlerror();
    }
    // Every object is gone by now: its code lives in the library.
    void TearDown() override {
        // handle_ is null when dlopen failed, as gtest runs TearDown after a fatal failure in
        // SetUp too.
        if (handle_) dlclose(handle_);
    }

    // The factory returns a raw pointer; wrapping it in sp takes the first strong reference, so
    // the object lives until the last sp to it is gone.
    sp<IFastboot> fetch() { return fetch_("default"); }

    void* handle_ = nullptr;
    FetchFn fetch_ = nullptr;
};

// The status, message and call count a callback saw.
struct Seen {
    int calls = 0;
    Status status = Status::SUCCESS;
    // Differs from the empty message the tests expect on success, so a callback that never ran is
    // noticed.
    std::string message = "unset";

    void record(const Result& result) {
        ++calls;
        status = result.status;
        message = result.message;
    }
};

// Finds the name the library carries inside itself by walking the dynamic section of its loaded
// image. An empty result stands for a failed lookup or no DT_SONAME entry.
std::string soname_of(void* handle) {
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return "";
    const char* strtab = nullptr;
    ElfW(Xword) soname_offset = 0;
    bool has_soname = false;
    for (const ElfW(Dyn)* dyn = map->l_ld; dyn->d_tag != DT_NULL; ++dyn) {
        // The entries may come in either order, so both are collected before they are joined. The
        // address is used as it stands, without adding the load base, which relies on a loader
        // such as glibc that relocates this entry in memory.
        if (dyn->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(dyn->d_un.d_ptr);
        if (dyn->d_tag == DT_SONAME) {
            soname_offset = dyn->d_un.d_val;
            has_soname = true;
        }
    }
    return strtab && has_soname ? strtab + soname_offset : "";
}

TEST_F(FastbootHalTest, LibraryCarriesItsLoaderNameAsFileAndSoname) {
    std::string path = FASTBOOT_HAL_PATH;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), kLibraryName);
    EXPECT_EQ(soname_of(handle_), kLibraryName);
}

// The functions that the library file exports (defined, global or weak, default
// visibility), demangled, as its dynamic symbol table lists them.
std::vector<std::string> exported_functions(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    auto at = [&image](uint64_t offset, uint64_t size) -> const char* {
        // The size is compared with what remains after offset, because offset + size could wrap.
        // In an image of 100 bytes, offset 90 with size 20 fails, as 20 is more than the 10 left.
        return offset <= image.size() && size <= image.size() - offset ? image.data() + offset
                                                                       : nullptr;
    };
    std::vector<std::string> names;
    const auto* ehdr = reinterpret_cast<const ElfW(Ehdr)*>(at(0, sizeof(ElfW(Ehdr))));
    // The section headers are indexed as an array of ElfW(Shdr), which holds only if the file's
    // entry size is the same. A file that fails here gives an empty list, and the export checks
    // then fail.
    if (!ehdr || memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 ||
        ehdr->e_shentsize != sizeof(ElfW(Shdr))) {
        return names;
    }
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(
        at(ehdr->e_shoff, uint64_t{ehdr->e_shnum} * sizeof(ElfW(Shdr))));
    if (!sections) return names;
    for (unsigned i = 0; i < ehdr->e_shnum; ++i) {
        const ElfW(Shdr)& table = sections[i];
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= ehdr->e_shnum) continue;
        // For a dynamic symbol table, sh_link is the index of the string table that holds its
        // names.
        const ElfW(Shdr)& strings = sections[table.sh_link];
        const char* text = at(strings.sh_offset, strings.sh_size);
        const auto* symbols =
            reinterpret_cast<const ElfW(Sym)*>(at(table.sh_offset, table.sh_size));
        if (!text || !symbols) continue;
        for (size_t k = 0; k < table.sh_size / sizeof(ElfW(Sym)); ++k) {
            const ElfW(Sym)& sym = symbols[k];
            const int bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are imports, and local or hidden ones can't be found by dlsym. A
            // name offset outside the string table is dropped before it is used.
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC ||
                (bind != STB_GLOBAL && bind != STB_WEAK) ||
                ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT ||
                sym.st_name >= strings.sh_size) {
                continue;
            }
            const std::string raw(text + sym.st_name,
                                  strnlen(text + sym.st_name, strings.sh_size - sym.st_name));
            int status = 0;
            // A plain C name such as HIDL_FETCH_IFastboot is no mangled name, so the call reports
            // an error and the raw name is kept. A demangled result is malloc'ed, so it is freed
            // once the vector has its copy.
            char* demangled = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
            names.push_back(status == 0 && demangled ? demangled : raw);
            free(demangled);
        }
    }
    return names;
}

// The passthrough loader needs only the factory; the platform's tools and callers that
// link the implementation directly find the interface methods by name too.
TEST(FastbootHalExports, FactoryAndEveryInterfaceMethod) {
    const std::vector<std::string> exported = exported_functions(FASTBOOT_HAL_PATH);
    // Demangled names carry their parameter list, so only the front is compared. The opening
    // bracket in the method prefixes ends the name: "getVariant(" would not match a longer name
    // beginning with getVariant.
    auto exports = [&exported](const std::string& prefix) {
        for (const std::string& name : exported) {
            if (name.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(exports("HIDL_FETCH_IFastboot"));
    for (const char* method : {"getPartitionType(", "doOemCommand(", "getVariant(",
                               "getOffModeChargeState(", "getBatteryVoltageFlashingThreshold("}) {
        EXPECT_TRUE(exports(
            std::string("android::hardware::fastboot::V1_0::implementation::Fastboot::") + method))
            << method;
    }
}

TEST_F(FastbootHalTest, AnyPartitionIsTypeTwoWithSuccess) {
    sp<IFastboot> fastboot = fetch();
    ASSERT_NE(fastboot, nullptr);
    const std::string names[] = {"",
                                 "system",
                                 "userdata",
                                 "no_such_partition",
                                 "boot_a",
                                 "../etc",
                                 std::string("a\0b", 3),
                                 std::string(4096, 'p')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        Seen seen;
        FileSystemType type = FileSystemType::RAW;
        // Data and size are passed apart so that the three bytes of a\0b arrive whole; a plain C
        // string would end after the a.
        Return<void> ret = fastboot->getPartitionType(hidl_string(name.data(), name.size()),
                                                      [&](FileSystemType t, const Result& result) {
                                                          type = t;
                                                          seen.record(result);
                                                      });
        EXPECT_TRUE(ret.isOk());
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(static_cast<int>(type), 2);
        EXPECT_EQ(static_cast<uint32_t>(seen.status), 0u);
        EXPECT_EQ(seen.message, "");
    }
}

TEST_F(FastbootHalTest, EveryOemCommandIsNotSupported) {
    sp<IFastboot> fastboot = fetch();
    for (const std::string& command :
         {std::string(), std::string("unlock"), std::string("device-info"), std::string("; reboot"),
          std::string(10000, 'c')}) {
        SCOPED_TRACE(command.size());
        Seen seen;
        Return<void> ret =
            fastboot->doOemCommand(command, [&](const Result& result) { seen.record(result); });
        EXPECT_TRUE(ret.isOk());
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(static_cast<uint32_t>(seen.status), 3u);
        EXPECT_EQ(seen.message, "Command not supported in default implementation");
    }
}

// Each result variable starts with a value other than the expected one: empty against "NA", true
// against false, -1 against 0. A callback that did not run therefore fails the value check as well
// as the call count.
TEST_F(FastbootHalTest, DeviceQueriesGiveTheDefaults) {
    sp<IFastboot> fastboot = fetch();

    Seen variant_seen;
    std::string variant;
    EXPECT_TRUE(fastboot
                    ->getVariant([&](const hidl_string& v, const Result& result) {
                        variant = v;
                        variant_seen.record(result);
                    })
                    .isOk());
    EXPECT_EQ(variant, "NA");

    Seen charge_seen;
    bool charge = true;
    EXPECT_TRUE(fastboot
                    ->getOffModeChargeState([&](bool state, const Result& result) {
                        charge = state;
                        charge_seen.record(result);
                    })
                    .isOk());
    EXPECT_FALSE(charge);

    Seen voltage_seen;
    int32_t voltage = -1;
    EXPECT_TRUE(fastboot
                    ->getBatteryVoltageFlashingThreshold([&](int32_t v, const Result& result) {
                        voltage = v;
                        voltage_seen.record(result);
                    })
                    .isOk());
    EXPECT_EQ(voltage, 0);

    for (const Seen* seen : {&variant_seen, &charge_seen, &voltage_seen}) {
        EXPECT_EQ(seen->calls, 1);
        EXPECT_EQ(static_cast<uint32_t>(seen->status), 0u);
        EXPECT_EQ(seen->message, "");
    }
}

// A null callback becomes an empty std::function, and calling one throws std::bad_function_call,
// so each method has to test it before use.
TEST_F(FastbootHalTest, EmptyCallbackIsSkippedAndCallSucceeds) {
    sp<IFastboot> fastboot = fetch();
    EXPECT_TRUE(fastboot->getPartitionType("system", nullptr).isOk());
    EXPECT_TRUE(fastboot->doOemCommand("unlock", nullptr).isOk());
    EXPECT_TRUE(fastboot->getVariant(nullptr).isOk());
    EXPECT_TRUE(fastboot->getOffModeChargeState(nullptr).isOk());
    EXPECT_TRUE(fastboot->getBatteryVoltageFlashingThreshold(nullptr).isOk());
}

TEST_F(FastbootHalTest, BaseMethodsDescribeAPassthroughFastboot) {
    sp<IFastboot> fastboot = fetch();
    EXPECT_FALSE(fastboot->isRemote());
    std::string descriptor;
    fastboot->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
    EXPECT_EQ(descriptor, "android.hardware.fastboot@1.0::IFastboot");
    std::vector<std::string> chain;
    fastboot->interfaceChain([&](const auto& descriptors) {
        for (const hidl_string& d : descriptors) chain.push_back(d);
    });
    EXPECT_EQ(chain, (std::vector<std::string>{"android.hardware.fastboot@1.0::IFastboot",
                                               "android.hidl.base@1.0::IBase"}));
    size_t hashes = 0;
    fastboot->getHashChain([&](const auto& chain_hashes) { hashes = chain_hashes.size(); });
    EXPECT_EQ(hashes, chain.size());
    EXPECT_TRUE(fastboot->ping().isOk());
    // There is no remote process whose death could be reported, so the request is refused.
    EXPECT_FALSE(static_cast<bool>(fastboot->linkToDeath(nullptr, 0)));
}

TEST_F(FastbootHalTest, EachFetchMakesANewObjectThatItsLastStrongReferenceDeletes) {
    sp<IFastboot> first = fetch();
    sp<IFastboot> second = fetch();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    // A count of 1 shows that the factory kept no strong reference of its own; otherwise the
    // clear() below would not delete the object.
    EXPECT_EQ(first->getStrongCount(), 1);

    // A weak reference does not keep the object alive, so promote() can tell afterwards whether it
    // is gone.
    wp<IFastboot> watch = first;
    {
        sp<IFastboot> copy = first;
        EXPECT_EQ(first->getStrongCount(), 2);
    }
    first.clear();
    // The last strong reference is gone: the object is deleted and cannot come back.
    EXPECT_EQ(watch.promote(), nullptr);
    EXPECT_NE(second->getStrongCount(), 0);
}

TEST_F(FastbootHalTest, MethodsRunFromManyThreadsAtOnce) {
    sp<IFastboot> fastboot = fetch();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread holds its own strong reference, and wrong outlives them because they are
        // joined below. Mismatches are counted atomically and asserted once after the join.
        threads.emplace_back([fastboot, &wrong] {
            for (int i = 0; i < 500; ++i) {
                sp<IFastboot> local = fastboot;
                // A plain int is enough, as the callbacks are expected to run on the calling
                // thread before the method returns.
                int calls = 0;
                local->getPartitionType("userdata", [&](FileSystemType type, const Result& r) {
                    ++calls;
                    if (static_cast<int>(type) != 2 || r.status != Status::SUCCESS) ++wrong;
                });
                local->doOemCommand("x", [&](const Result& r) {
                    ++calls;
                    if (static_cast<uint32_t>(r.status) != 3) ++wrong;
                });
                if (calls != 2) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Callers built against the platform's interface library call through fixed virtual
// slots: IBase's eleven methods, its two destructor entries, then IFastboot's five.
#if defined(__x86_64__) || defined(__i386__)
template <typename MemberFn>
ptrdiff_t slot_of(MemberFn fn) {
    // Itanium C++ ABI: a pointer to a virtual member holds 1 + the slot's byte offset.
    struct {
        // A member pointer can't be cast to an integer, so its bytes are copied into this pair of
        // the same size.
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    static_assert(sizeof(raw) == sizeof(fn), "unexpected member pointer layout");
    memcpy(&raw, &fn, sizeof(raw));
    // An even value is the address of a non-virtual function. For slot 13 with 8-byte pointers the
    // offset is 104 and ptr is 105, so (105 - 1) / 8 gives 13 again. On ABIs such as 32-bit ARM
    // the virtual flag sits in adj, so this decoding would not work there.
    if ((raw.ptr & 1) == 0) return -1;
    return static_cast<ptrdiff_t>((raw.ptr - 1) / sizeof(void*));
}

TEST(FastbootInterfaceTest, VirtualSlotsFollowTheInterfaceOrder) {
    EXPECT_EQ(slot_of(&IBase::isRemote), 0);
    EXPECT_EQ(slot_of(&IBase::interfaceChain), 1);
    EXPECT_EQ(slot_of(&IBase::debug), 2);
    EXPECT_EQ(slot_of(&IBase::interfaceDescriptor), 3);
    EXPECT_EQ(slot_of(&IBase::getHashChain), 4);
    EXPECT_EQ(slot_of(&IBase::setHALInstrumentation), 5);
    EXPECT_EQ(slot_of(&IBase::linkToDeath), 6);
    EXPECT_EQ(slot_of(&IBase::ping), 7);
    EXPECT_EQ(slot_of(&IBase::getDebugInfo), 8);
    EXPECT_EQ(slot_of(&IBase::notifySyspropsChanged), 9);
    EXPECT_EQ(slot_of(&IBase::unlinkToDeath), 10);
    // Slots 11 and 12 hold the destructor entries, whose address can't be taken, so the checked
    // numbers jump from 10 to 13. Inserting a virtual method earlier would shift all that follow
    // and make callers built before reach the wrong function.
    EXPECT_EQ(slot_of(&IFastboot::getPartitionType), 13);
    EXPECT_EQ(slot_of(&IFastboot::doOemCommand), 14);
    EXPECT_EQ(slot_of(&IFastboot::getVariant), 15);
    EXPECT_EQ(slot_of(&IFastboot::getOffModeChargeState), 16);
    EXPECT_EQ(slot_of(&IFastboot::getBatteryVoltageFlashingThreshold), 17);
}
#endif

}  // namespace
