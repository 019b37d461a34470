// The replay threads of one queue file. The main thread reads and parses the
// records in file order and hands each to the thread chosen by the device it
// comes from; every thread replays its records in the order it got them, on
// a database connection of its own. So the heartbeats of one device are
// stored in the order the collector received them, while those of different
// devices are stored side by side.
//
// Memory: a record travels in a root pool of its own (new_record_pool), which
// belongs to the main thread until it is handed over and to the replay thread
// afterwards. The record pools share one allocator guarded by a mutex, so
// the memory a replayed record gives back serves the records read after it
// (instead of being mapped and unmapped record by record). Nothing else is
// shared but the configuration record and the driver, which nobody changes
// while the threads run. Each queue holds at most a few records, so memory
// stays flat however long the file.
#pragma once

#include <apr_allocator.h>
#include <apr_buckets.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "hb_context.h"

// One record on its way to a replay thread.
struct replay_record {
  apr_pool_t *pool = nullptr;          // from new_record_pool; bb and doc live in it
  apr_bucket_brigade *bb = nullptr;    // the record's bytes, in memory
  apr_xml_doc *doc = nullptr;          // null: not well-formed, to be set aside
};

// Which of `count` threads replays a record with this document: the same for
// every record of one device. A device is found by its MAC address (every
// host lookup compares it, with the serial number or without), compared as
// the database compares it: ASCII letters in either case and trailing
// blanks alike. Records without one (and unparsed ones) go to thread 0.
// Temporary texts come from `pool`.
int replay_worker_for(apr_pool_t *pool, const apr_xml_doc *doc, int count);

class replay_workers {
 public:
  // `base` gives the configuration, driver, log level and reply flag of the
  // threads' contexts; it must outlive finish().
  explicit replay_workers(const hb_context *base);
  ~replay_workers();  // finish()
  replay_workers(const replay_workers &) = delete;
  replay_workers &operator=(const replay_workers &) = delete;

  // Starts `count` threads, with SIGTERM and SIGINT blocked in them (the
  // calling thread keeps receiving them). Each opens its connection when its
  // first record comes, as submitter_connect does, and closes it when it
  // ends. Returns 0, or the failure status after stopping the threads already
  // started.
  apr_status_t start(int count);

  // A root pool for one record, from the record pools' allocator: it may be
  // handed to a replay thread and destroyed there. Only between start() and
  // finish(), and it must be destroyed before finish() returns (the threads
  // destroy every record handed over). Null when none can be made.
  apr_pool_t *new_record_pool();

  // Queues `record` for thread `worker` (from replay_worker_for), waiting
  // while that queue is full. Returns true when it was handed over; false,
  // with the record's pool destroyed, when a stop was requested or a thread
  // failed meanwhile.
  bool hand_over(int worker, replay_record record);

  // Lets every thread finish its queue, then joins them. A record a thread
  // takes after a stop request or a failure is dropped undone. Returns true
  // when every record handed over was stored or set aside. Only the first
  // call waits.
  bool finish();

  // True when a thread could not set a record aside (already logged at fatal
  // level): the program must end with exit status 1 and keep the queue file.
  bool failed() const { return failed_.load(); }

 private:
  struct worker;
  void run(worker *w);
  void drop(replay_record &record);

  const hb_context *base_;
  apr_pool_t *records_root_ = nullptr;       // owns the allocator and its mutex
  apr_allocator_t *records_alloc_ = nullptr; // of every record pool
  std::vector<std::unique_ptr<worker>> workers_;
  std::mutex mutex_;              // guards every queue and closing_
  std::condition_variable space_; // a queue has room again (the main thread waits)
  bool closing_ = false;          // no more records: the threads end when idle
  bool joined_ = true;
  std::atomic<bool> undone_{false};
  std::atomic<bool> failed_{false};
};
