// A folder that stands for the root of SoC identification (soc_info.h): tests write the
// source files they need below it, at the paths the system reads.
//
//   qvtest::SocRoot root({{qvtest::kSocCompatible, "qelvar,qv5971x-npu"}});
//   get_chip_number(root.path());
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace qvtest {

inline const std::string kSocEfuse = "/sys/devices/platform/ff690000.efuse/qelvar-efuse0/nvmem";
inline const std::string kSocOtp = "/sys/bus/nvmem/devices/qelvar-otp0/nvmem";
inline const std::string kSocCompatible = "/proc/device-tree/compatible";
inline const std::string kSocCpuSoc = "/sys/devices/system/cpu/soc";
inline const std::string kSocCpuSocId = "/sys/devices/system/cpu/socid";
inline const std::string kSocCpuInfo = "/proc/cpuinfo";

// (path below the root, bytes)
using SocFiles = std::vector<std::pair<std::string, std::string>>;

class SocRoot {
  public:
    explicit SocRoot(const SocFiles& files = {}) {
        for (const auto& file : files) write(file.first, file.second);
    }
    // Writes `bytes` at `path` below the root, making the folders on the way.
    void write(const std::string& path, const std::string& bytes) const {
        std::string full = dir_.path() + path;
        makeFolders(full.substr(0, full.rfind('/')));
        std::ofstream(full, std::ios::binary) << bytes;
    }
    // Makes `path` below the root a folder, with the folders on the way.
    void folder(const std::string& path) const { makeFolders(dir_.path() + path); }
    const std::string& path() const { return dir_.path(); }

  private:
    static void makeFolders(const std::string& full) {
        for (size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
            mkdir(full.substr(0, slash).c_str(), 0755);
            if (slash == std::string::npos) return;
        }
    }

    qv_test::TempDir dir_{"qv-soc"};
};

}  // namespace qvtest
