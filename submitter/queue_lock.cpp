#include "queue_lock.h"

#include <apr_strings.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Closed when the pool goes (at the end of the program), which releases the
// lock; the kernel does the same for a process that dies.
apr_status_t close_lock_file(void *data) {
  close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
  return APR_SUCCESS;
}

pid_t read_holder(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

apr_status_t lock_queue_directory(apr_pool_t *pool, const char *queue_dir, pid_t *holder) {
  *holder = 0;
  if (!pool || !queue_dir) return APR_EINVAL;
  std::size_t len = std::strlen(queue_dir);
  const char *path = apr_pstrcat(pool, queue_dir, len > 0 && queue_dir[len - 1] == '/' ? "" : "/",
                                 kQueueLockFileName, nullptr);
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return APR_FROM_OS_ERROR(errno);
  // flock, not fcntl: an fcntl lock would go as soon as any descriptor of
  // the file is closed anywhere in the process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) *holder = read_holder(fd);
    close(fd);
    return err == EWOULDBLOCK ? APR_EBUSY : APR_FROM_OS_ERROR(err);
  }
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  // Result ignored: the pid is for the operator's message only; the lock is
  // what keeps a second submitter out.
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, text, static_cast<std::size_t>(n), 0);
  apr_pool_cleanup_register(pool, reinterpret_cast<void *>(static_cast<intptr_t>(fd)),
                            close_lock_file, apr_pool_cleanup_null);
  return APR_SUCCESS;
}
