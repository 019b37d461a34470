#include "status_metrics.h"

#include <apr_shm.h>
#include <apr_strings.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

// Slots start on their own cache line: counters of different servers and
// processes are updated by different threads.
struct alignas(64) server_slot {
  char name[kStatusNameMax + 1];
  std::uint64_t counters[kStatusCounters];
  std::uint64_t latency_buckets[kLatencyBuckets];
  std::uint64_t latency_sum_us;
};

struct alignas(64) process_slot {
  pid_t pid;  // 0: free
  std::int64_t connections_open;
  std::int64_t connections_in_use;
};

struct alignas(64) block_header {
  apr_time_t start;
  int servers;
  int processes;
};

// This process's view of the block. The block's address and the record
// pointers are set in the parent before the fork, so every child knows them
// at the same addresses; afterwards they are only read.
struct metrics {
  apr_shm_t *shm;
  block_header *header;
  server_slot *servers;
  process_slot *processes;
  const hb_config **configs;  // configs[i] owns servers[i]; in the pool, not shared
  int used;                   // server slots given out
};

metrics g_metrics;
// The slot of this process; null before status_attach_process (the parent).
process_slot *g_process = nullptr;

apr_status_t forget_block(void *) {
  g_metrics = metrics{};
  g_process = nullptr;
  return APR_SUCCESS;
}

std::uint64_t load(const std::uint64_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
std::int64_t load(const std::int64_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

server_slot *slot_of(const hb_config *cfg) {
  // A handful of records: a scan is cheaper than anything cleverer.
  for (int i = 0; i < g_metrics.used; ++i)
    if (g_metrics.configs[i] == cfg) return &g_metrics.servers[i];
  return nullptr;
}

bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

apr_status_t status_metrics_create(apr_pool_t *pool, int servers, int processes) {
  if (!pool || servers < 1 || processes < 1) return APR_EINVAL;
  g_metrics = metrics{};
  g_process = nullptr;
  apr_size_t size = sizeof(block_header) + sizeof(server_slot) * static_cast<apr_size_t>(servers) +
                    sizeof(process_slot) * static_cast<apr_size_t>(processes);
  // The slots are cache-line aligned; APR's segment begins with its own
  // length, so the block starts at the first line boundary after it.
  constexpr apr_size_t kLine = alignof(block_header);
  apr_shm_t *shm = nullptr;
  // No file name: anonymous memory, shared with the children forked later and
  // gone with the last process that maps it, even when killed.
  apr_status_t rv = apr_shm_create(&shm, size + kLine, nullptr, pool);
  if (rv != APR_SUCCESS) return rv;
  auto raw = reinterpret_cast<std::uintptr_t>(apr_shm_baseaddr_get(shm));
  char *base = reinterpret_cast<char *>((raw + kLine - 1) & ~static_cast<std::uintptr_t>(kLine - 1));
  std::memset(base, 0, size);
  auto *header = reinterpret_cast<block_header *>(base);
  header->start = apr_time_now();
  header->servers = servers;
  header->processes = processes;
  g_metrics.shm = shm;
  g_metrics.header = header;
  g_metrics.servers = reinterpret_cast<server_slot *>(base + sizeof(block_header));
  g_metrics.processes = reinterpret_cast<process_slot *>(
      base + sizeof(block_header) + sizeof(server_slot) * static_cast<apr_size_t>(servers));
  g_metrics.configs =
      static_cast<const hb_config **>(apr_pcalloc(pool, sizeof(hb_config *) * servers));
  // Registered after apr_shm's own cleanup, so it runs first: nothing is
  // counted into memory that is about to be unmapped.
  apr_pool_cleanup_register(pool, nullptr, forget_block, apr_pool_cleanup_null);
  return APR_SUCCESS;
}

apr_status_t status_add_server(const hb_config *cfg, const char *name) {
  if (!g_metrics.header) return APR_EGENERAL;
  if (slot_of(cfg)) return APR_EEXIST;
  if (g_metrics.used == g_metrics.header->servers) return APR_ENOSPC;
  server_slot *slot = &g_metrics.servers[g_metrics.used];
  apr_cpystrn(slot->name, name ? name : "", sizeof slot->name);
  g_metrics.configs[g_metrics.used++] = cfg;
  return APR_SUCCESS;
}

void status_count(const hb_config *cfg, status_counter counter) {
  int c = static_cast<int>(counter);
  if (c < 0 || c >= kStatusCounters) return;
  if (server_slot *slot = slot_of(cfg)) __atomic_fetch_add(&slot->counters[c], 1, __ATOMIC_RELAXED);
}

void status_observe_latency(const hb_config *cfg, apr_interval_time_t latency) {
  server_slot *slot = slot_of(cfg);
  if (!slot) return;
  if (latency < 0) latency = 0;
  double seconds = static_cast<double>(latency) / APR_USEC_PER_SEC;
  int bucket = 0;
  while (bucket < kLatencyBuckets - 1 && seconds > kLatencyBounds[bucket]) ++bucket;
  __atomic_fetch_add(&slot->latency_buckets[bucket], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&slot->latency_sum_us, static_cast<std::uint64_t>(latency), __ATOMIC_RELAXED);
}

apr_status_t status_attach_process() {
  if (!g_metrics.header) return APR_EGENERAL;
  pid_t me = getpid();
  for (int i = 0; i < g_metrics.header->processes; ++i) {
    process_slot *slot = &g_metrics.processes[i];
    pid_t was = __atomic_load_n(&slot->pid, __ATOMIC_ACQUIRE);
    if (was != 0 && was != me && process_alive(was)) continue;
    // Two children may find the same dead process's slot: one wins it.
    if (!__atomic_compare_exchange_n(&slot->pid, &was, me, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      continue;
    __atomic_store_n(&slot->connections_open, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->connections_in_use, 0, __ATOMIC_RELAXED);
    g_process = slot;
    return APR_SUCCESS;
  }
  return APR_ENOSPC;
}

void status_connections_open(int delta) {
  if (g_process) __atomic_fetch_add(&g_process->connections_open, delta, __ATOMIC_RELAXED);
}

void status_connections_in_use(int delta) {
  if (g_process) __atomic_fetch_add(&g_process->connections_in_use, delta, __ATOMIC_RELAXED);
}

int status_server_count() { return g_metrics.header ? g_metrics.used : 0; }

bool status_read_server(int i, status_server_counts *out) {
  if (!g_metrics.header || i < 0 || i >= g_metrics.used || !out) return false;
  const server_slot *slot = &g_metrics.servers[i];
  out->config = g_metrics.configs[i];
  std::memcpy(out->name, slot->name, sizeof out->name);
  out->name[kStatusNameMax] = '\0';
  for (int c = 0; c < kStatusCounters; ++c) out->counters[c] = load(&slot->counters[c]);
  for (int b = 0; b < kLatencyBuckets; ++b) out->latency_buckets[b] = load(&slot->latency_buckets[b]);
  out->latency_sum_us = load(&slot->latency_sum_us);
  return true;
}

int status_read_processes(status_process_counts *out, int max) {
  if (!g_metrics.header || !out) return 0;
  int n = 0;
  for (int i = 0; i < g_metrics.header->processes && n < max; ++i) {
    const process_slot *slot = &g_metrics.processes[i];
    pid_t pid = __atomic_load_n(&slot->pid, __ATOMIC_ACQUIRE);
    if (!process_alive(pid)) continue;
    out[n].pid = pid;
    out[n].connections_open = load(&slot->connections_open);
    out[n].connections_in_use = load(&slot->connections_in_use);
    ++n;
  }
  return n;
}

apr_time_t status_start_time() { return g_metrics.header ? g_metrics.header->start : 0; }

int status_process_slots() { return g_metrics.header ? g_metrics.header->processes : 0; }
