/*
 * Forks a child whose standard error goes to a temporary file, waits for it, and works out from
 * the exit status whether the code returned.
 */
#include "forked.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "test_db.h"

namespace zelk_test {

namespace {
// Code under test must not exit with this status itself, as that would count as returning.
constexpr int kReturned = 77;
}

Forked run_forked(const std::function<void()> &code) {
  Forked out;
  char path[] = "/tmp/zelk-forked-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return out;
  }
  // The child inherits unwritten stdio buffers, and would write their contents a second time.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    close(fd);
    code();
    fflush(stderr);
    _exit(kReturned);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  out.err = read_file(path);
  unlink(path);
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "child did not exit normally, status " << status;
    return out;
  }
  out.exit_status = WEXITSTATUS(status);
  out.returned = out.exit_status == kReturned;
  return out;
}

}  // namespace zelk_test
