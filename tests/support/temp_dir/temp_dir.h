// Test helper: a temporary folder of its own for each test, removed with its contents.
//
//   qv_test::TempDir dir("qv-npu");   // $TMPDIR (or /tmp) + "/qv-npu-XXXXXX"
//   std::string file = dir.path() + "/model.qvnn";
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qv_test {

// Removes a tree without following symbolic links; missing paths are fine.
inline void remove_tree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW*) { return std::remove(entry); },
        16, FTW_DEPTH | FTW_PHYS);
}

class TempDir {
  public:
    // `prefix` names the folder so a leftover shows which tests made it.
    explicit TempDir(const std::string& prefix = "qv-test") {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace qv_test
