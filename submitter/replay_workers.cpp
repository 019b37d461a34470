#include "replay_workers.h"

#include <apr_dbd.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "console_log.h"
#include "queue_reader.h"
#include "submitter.h"
#include "xml.h"

namespace {

// Records waiting per thread. Enough to keep a thread busy while the main
// thread reads on; small enough that a file of any length costs a few MiB.
constexpr int kQueueDepth = 16;

// How often a main thread that waits for room looks at the stop flag: the
// signal may have been taken while it was not asleep.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// Free memory the record pools' allocator keeps for the next records; more
// is given back to the system.
constexpr apr_size_t kRecordsMaxFree = 8 * 1024 * 1024;

// A pool of its own allocator, which it owns: for one thread.
apr_pool_t *new_thread_pool() {
  apr_pool_t *pool = nullptr;
  if (apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS) return nullptr;
  return pool;
}

}  // namespace

struct replay_workers::worker {
  std::thread thread;
  std::condition_variable wake;  // records queued, or closing
  // A ring of kQueueDepth records: nothing is allocated while the file runs.
  replay_record queue[kQueueDepth];
  int head = 0;
  int size = 0;
};


int replay_worker_for(apr_pool_t *pool, const apr_xml_doc *doc, int count) {
  if (count <= 1 || !doc || !doc->root) return 0;
  // The last occurrence counts, as for the host lookup.
  const char *mac = nullptr;
  for (const apr_xml_elem *e = doc->root->first_child; e; e = e->next) {
    if (e->name && strcmp(e->name, "mac-address") == 0) mac = xml_text(pool, e);
  }
  if (!mac) return 0;
  std::size_t len = strlen(mac);
  while (len > 0 && mac[len - 1] == ' ') --len;
  // FNV-1a.
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(mac[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    hash = (hash ^ c) * 16777619u;
  }
  return static_cast<int>(hash % static_cast<std::uint32_t>(count));
}

replay_workers::replay_workers(const hb_context *base) : base_(base) {}

replay_workers::~replay_workers() { finish(); }

apr_pool_t *replay_workers::new_record_pool() {
  apr_pool_t *pool = nullptr;
  if (apr_pool_create_unmanaged_ex(&pool, nullptr, records_alloc_) != APR_SUCCESS) return nullptr;
  return pool;
}

apr_status_t replay_workers::start(int count) {
  records_root_ = new_thread_pool();
  if (!records_root_) return APR_ENOMEM;
  records_alloc_ = apr_pool_allocator_get(records_root_);
  apr_thread_mutex_t *mutex = nullptr;
  apr_status_t rv = apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, records_root_);
  if (rv != APR_SUCCESS) {
    apr_pool_destroy(records_root_);
    records_root_ = nullptr;
    records_alloc_ = nullptr;
    return rv;
  }
  apr_allocator_mutex_set(records_alloc_, mutex);
  apr_allocator_max_free_set(records_alloc_, kRecordsMaxFree);

  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  closing_ = false;
  joined_ = false;
  try {
    workers_.reserve(count);
    for (int i = 0; i < count; ++i) {
      workers_.push_back(std::make_unique<worker>());
      worker *w = workers_.back().get();
      w->thread = std::thread([this, w] { run(w); });
    }
  } catch (const std::system_error &e) {
    rv = e.code().value() ? e.code().value() : APR_EGENERAL;
  } catch (...) {
    rv = APR_ENOMEM;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rv != APR_SUCCESS) finish();
  return rv;
}

bool replay_workers::hand_over(int index, replay_record record) {
  worker *w = workers_[index].get();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (w->size == kQueueDepth) {
      if (stop_requested() || failed_) {
        lock.unlock();
        apr_pool_destroy(record.pool);
        return false;
      }
      space_.wait_for(lock, kStopCheck);
    }
    w->queue[(w->head + w->size) % kQueueDepth] = record;
    ++w->size;
  }
  w->wake.notify_one();
  return true;
}

bool replay_workers::finish() {
  if (!joined_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    for (auto &w : workers_) w->wake.notify_all();
    for (auto &w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
    workers_.clear();
    joined_ = true;
    // Every record pool is gone with the threads.
    if (records_root_) apr_pool_destroy(records_root_);
    records_root_ = nullptr;
    records_alloc_ = nullptr;
  }
  return !undone_;
}

void replay_workers::drop(replay_record &record) {
  apr_pool_destroy(record.pool);
  record = replay_record{};
  undone_ = true;
}

void replay_workers::run(worker *w) {
  // The thread's own pool: its connection lives in it. Records bring theirs.
  apr_pool_t *pool = new_thread_pool();
  hb_context ctx{};
  ctx.config = base_->config;
  ctx.driver = base_->driver;
  ctx.log_level = base_->log_level;
  ctx.reply_discarded = base_->reply_discarded;
  ctx.pool = pool;
  if (!pool) {
    log_message(LOG_FATAL, "Cannot create memory pool for replay thread\n");
    failed_ = true;
  }

  for (;;) {
    replay_record record;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      w->wake.wait(lock, [&] { return w->size > 0 || closing_; });
      if (w->size == 0) break;
      record = w->queue[w->head];
      w->head = (w->head + 1) % kQueueDepth;
      --w->size;
    }
    space_.notify_one();

    // Stopped: the record under way elsewhere is finished, this one is not
    // started. The file stays, and the next run replays it from its start.
    if (stop_requested() || failed_) {
      drop(record);
      continue;
    }
    if (!ctx.handle && submitter_connect(&ctx, false) != APR_SUCCESS) {
      drop(record);
      continue;
    }
    ctx.pool = record.pool;
    ctx.doc = record.doc;
    apr_status_t rv = replay_parsed_record(&ctx, record.bb);
    ctx.pool = pool;
    ctx.doc = nullptr;
    if (rv == APR_SUCCESS) {
      apr_pool_destroy(record.pool);
      continue;
    }
    drop(record);
    if (rv != APR_EINTR) {
      // Could not be set aside: going on would lose it; every thread stops
      // and the program ends with the file kept.
      failed_ = true;
      space_.notify_all();
    }
  }

  if (ctx.handle) apr_dbd_close(ctx.driver, ctx.handle);
  if (pool) apr_pool_destroy(pool);
}
