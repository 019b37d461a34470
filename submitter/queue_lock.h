// One submitter per queue directory. Two submitters on one directory would
// both replay the same file (the shared lock on a queue file keeps writers
// out, not other readers) and store every heartbeat twice, and the second
// to finish would find the file already removed. At start the submitter
// takes an exclusive lock, without waiting, on a lock file of its own in
// the directory (kQueueLockFileName, which holds its process id) and keeps
// it until it ends; the kernel gives the lock back when the process dies.
// Collectors never look at the file: its name is not a queue file name.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>
#include <sys/types.h>

inline constexpr char kQueueLockFileName[] = "zelksubmitter.lock";

// Takes the lock of `queue_dir` for the life of the process (the file stays
// open in `pool`, which must live as long). Returns 0; APR_EBUSY when
// another process holds it, with *holder set to that process's id as its
// lock file says (0 when unknown); or the status of the failed open or lock.
// The file is opened owner-only and never through a link. Call once, from
// the main thread, before anything in the directory is touched.
apr_status_t lock_queue_directory(apr_pool_t *pool, const char *queue_dir, pid_t *holder);
