// Runs a test body in a child process whose root is a writable overlay of the real one,
// in a private mount namespace: the body may create fixed absolute paths such as
// /data/dumps without touching the machine. Needs root (as CI runs).
#pragma once

#include <functional>
#include <string>

// The body's gtest failures are counted in the child; returns true when the child ran
// the body and it had none. `why` tells what went wrong otherwise.
bool runInPrivateRoot(const std::function<void()>& body, std::string* why);
