// Test helpers shared by the tests of the property tools and of udc_probe: a temporary
// directory that removes itself (temp_dir.h), and a program run in a child process with
// its output captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"  // TempDir and remove_tree

namespace qv_test {

void write_file(const std::string& path, const std::string& content);

struct ProgramResult {
    int exit_status = -1;  // -1 when the child did not exit normally
    bool killed = false;   // it outlived its limit
    std::string out;
    std::string err;
};

// The sanitizer settings of this process ("ASAN_OPTIONS=..." and the like), to hand on
// to a child's environment.
std::vector<std::string> sanitizer_env();

// Runs argv[0] with exactly the environment `env`. `in_child` runs in the child before
// the exec (to set up a namespace, for example); a non-zero result ends the child with
// status 126 before the program starts. A program still running after `limit_ms`
// (negative: no limit) is killed.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::function<int()>& in_child = {}, int limit_ms = -1);

}  // namespace qv_test
