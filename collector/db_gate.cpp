// A counting gate in front of the connection pool: the pool may hold many
// connections (one per busy thread), but only db_concurrency heartbeats of
// this process run their transaction at once. The others wait here in
// arrival order: a place that comes free is handed to the longest waiter
// directly, so that no late arrival overtakes it, and a waiter gives up
// after the time it was given.
#include <apr_time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "collector.h"

namespace {

struct gate_waiter {
  std::condition_variable woken;
  bool granted = false;
};

}  // namespace

struct db_gate {
  std::mutex mutex;
  std::deque<gate_waiter *> waiting;
  int limit = 0;
  int busy = 0;
};

namespace {

apr_status_t destroy_gate(void *data) {
  static_cast<db_gate *>(data)->~db_gate();
  return APR_SUCCESS;
}

}  // namespace

apr_status_t create_db_gate(hb_config *cfg) {
  cfg->gate = nullptr;
  if (cfg->db_concurrency <= 0) return APR_SUCCESS;
  void *mem = apr_palloc(cfg->pool, sizeof(db_gate));
  if (!mem) return APR_ENOMEM;
  auto *gate = new (mem) db_gate;
  gate->limit = cfg->db_concurrency;
  apr_pool_cleanup_register(cfg->pool, gate, destroy_gate, apr_pool_cleanup_null);
  cfg->gate = gate;
  return APR_SUCCESS;
}

bool db_gate_enter(hb_config *cfg, apr_interval_time_t wait) {
  db_gate *gate = cfg->gate;
  if (!gate) return true;
  std::unique_lock<std::mutex> lock(gate->mutex);
  if (gate->busy < gate->limit && gate->waiting.empty()) {
    ++gate->busy;
    return true;
  }
  gate_waiter me;
  gate->waiting.push_back(&me);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait);
  while (!me.granted) {
    if (me.woken.wait_until(lock, deadline) == std::cv_status::timeout && !me.granted) {
      for (auto it = gate->waiting.begin(); it != gate->waiting.end(); ++it) {
        if (*it == &me) {
          gate->waiting.erase(it);
          break;
        }
      }
      return false;
    }
  }
  return true;  // the place was handed over: busy already counts it
}

void db_gate_leave(hb_config *cfg) {
  db_gate *gate = cfg->gate;
  if (!gate) return;
  std::lock_guard<std::mutex> lock(gate->mutex);
  if (gate->waiting.empty()) {
    --gate->busy;
    return;
  }
  gate_waiter *next = gate->waiting.front();
  gate->waiting.pop_front();
  next->granted = true;
  next->woken.notify_one();
}
