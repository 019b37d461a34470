// Runs a piece of code that may end the process in a child process, and
// returns how the child ended and what it wrote to standard error.
#pragma once

#include <functional>
#include <string>

namespace zelk_test {

struct Forked {
  bool returned = false;  // the code came back instead of ending the process
  int exit_status = -1;   // exit status when it ended the process
  std::string err;        // everything written to standard error
};

Forked run_forked(const std::function<void()> &code);

}  // namespace zelk_test
