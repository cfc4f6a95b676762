// Test helpers for the MIPI transport: the module settings put back to their
// process-start values, standard output and error captured in-process or from a forked
// child, and a count of the process's descriptors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "socket_utils.h"

namespace mipisim {

// The settings as a fresh process has them.
void restore_mipi_settings();

// The process's open descriptors.
size_t open_fd_count();

// Standard output and error of this process go to memory while it lives, or until out() or
// err() ends the capture (its descriptors are closed then).
class OutputCapture {
  public:
    OutputCapture();
    ~OutputCapture();
    // Ends the capture (if still on) and gives what was written.
    std::string out();
    std::string err();

    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

  private:
    void stop();
    UniqueFd out_file_;
    UniqueFd err_file_;
    UniqueFd saved_out_;
    UniqueFd saved_err_;
    bool on_ = false;
    std::string out_;
    std::string err_;
};

struct ChildResult {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs `body` in a forked child with its own standard output and error; a body that
// returns ends the child with status 0.
ChildResult run_in_child(const std::function<void()>& body);

// Lines of `text` (without their line ends).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace mipisim
