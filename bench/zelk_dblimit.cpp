// zelk-dblimit: the database limit of the collector benchmark. Issues the data
// writes of one typical heartbeat of the simulated fleet (host update, the
// multi-row alarm and statistics inserts, the state and interface upserts)
// directly over apr_dbd, one transaction per heartbeat, from C threads with a
// connection each: no HTTP, no XML, no reads. Prints the same summary as
// zelk-simulate.
//
// --batch K measures the step after one transaction per heartbeat: the writes
// of K heartbeats of different devices in one transaction, a SAVEPOINT before
// each, one durable COMMIT for all. A heartbeat that fails is rolled back to
// its savepoint (the others stay); a deadlock rolls back and retries the whole
// batch. Latency is then that of the batch: how long a collector would hold
// each reply until the shared commit.
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fleet.h"
#include "summary.h"
#include "db.h"

using namespace zelk_bench;
using clock_type = std::chrono::steady_clock;

namespace {

struct options {
  std::string params;
  fleet_options fleet;
  unsigned concurrency = 16;
  double duration = 10;
  unsigned batch = 0;  // 0: one transaction per heartbeat; K: K heartbeats per commit
  bool kv = false, quiet = false;
};

// Each worker fills just its own element and main reads it after the join, so no lock is needed.
// error keeps the first text only.
struct worker_result {
  std::vector<uint32_t> latency_us;
  uint64_t done = 0, failed = 0, deadlocks = 0, commits = 0;
  std::string error;
};

// Runs one statement; false (with the driver's text) on failure.
bool run(const apr_dbd_driver_t *drv, apr_dbd_t *h, const char *sql, std::string &error) {
  int rows = 0;
  int rc = apr_dbd_query(drv, h, &rows, sql);
  if (rc != 0) {
    const char *e = apr_dbd_error(drv, h, rc);
    error = e ? e : "statement failed";
    return false;
  }
  return true;
}

// The only sign of the error kind that run passes on is the driver's text, so retries depend on
// this word in MySQL's message.
bool is_deadlock(const std::string &e) { return e.find("Deadlock") != std::string::npos; }

// The writes of one heartbeat of device `dev` (host id `id`), in the order the
// collector makes them.
std::vector<const char *> heartbeat_writes(const apr_dbd_driver_t *drv, apr_dbd_t *h,
                                           apr_pool_t *p, const device_identity &dev,
                                           const char *id, uint64_t seq, bool alarms,
                                           std::mt19937 &rng) {
  // Escaped strings and finished statements live in pool p, so the returned pointers are valid
  // until the caller clears it. Seven statements come out without alarms and eight with them.
  auto esc = [&](const std::string &v) { return apr_dbd_escape(drv, p, v.c_str(), h); };
  std::vector<const char *> sql;
  sql.push_back(apr_psprintf(
      p,
      "UPDATE Hosts SET name = '%s', mac = '%s', firmware = '%s', ipaddr = INET_ATON('%s'), "
      "location = '%s', latitude = '46.%04u', longitude = '14.%04u', lastContact = NOW(), "
      "effectiveHBInterval = NULL WHERE Hosts.id='%s'",
      esc(dev.name), esc(dev.mac), esc("4.2.1-sim"), esc(dev.ip), esc("Simulated site"),
      dev.number % 10000, (dev.number * 7) % 10000, id));
  if (alarms) {
    sql.push_back(apr_psprintf(
        p,
        "INSERT INTO Alarms (hostid, time, alarmid, msg, status, value) VALUES "
        "(%s, NOW(), '%d', 'Signal level -77 dBm on ath0', 'active', '-77'), "
        "(%s, NOW(), '%d', 'Link to %s lost on ath1', 'active', '1')",
        id, kAlarmIds[0], id, kAlarmIds[1], peer_mac(dev.number, 2, 0).c_str()));
  }
  // Ten rows go into one insert, with statistic ids 1 to 10. The random part stays below 1000, so
  // values grow from round to round: seq 0 gives 1000 to 1999, seq 1 gives 2000 to 2999.
  std::string rows;
  for (int s = 0; s < 10; ++s) {
    if (!rows.empty()) rows += ",";
    rows += apr_psprintf(p, "(%s, %d, NOW(), '%" APR_UINT64_T_FMT "')", id, s + 1,
                         static_cast<apr_uint64_t>((seq + 1) * 1000 + rng() % 1000));
  }
  // rows is destroyed on return, so its text is copied into the pool.
  sql.push_back(apr_pstrcat(p, "INSERT INTO Stats (hostid,statsid,time,value) VALUES ", rows.c_str(),
                            nullptr));
  // The upsert makes sure the HostState row exists, since the UPDATE after it would change nothing
  // without one, and clears signal levels left from an earlier heartbeat.
  sql.push_back(apr_psprintf(
      p,
      "INSERT INTO HostState (hostId) VALUES (%s) ON DUPLICATE KEY UPDATE updated=NOW(), "
      "signalLevel0=NULL, signalLevel1=NULL, signalLevel2=NULL, remoteSignalLevel0=NULL, "
      "remoteSignalLevel1=NULL, remoteSignalLevel2=NULL",
      id));
  sql.push_back(apr_psprintf(
      p,
      "UPDATE HostState SET uptime = '%" APR_UINT64_T_FMT "',frequency = '5180',wirelessStatus = 'up',"
      "ethernetStatus = 'up',dataRate = '300',encryptionEnabled = '1',channelWidth = '40',"
      "channelWidthAboveBelow = '+',signalLevel0 = '-61',signalLevel1 = '-63',"
      "transmitPower = '20',RemoteSignalLevel0 = '-64',RemoteTransmitPower = '18',"
      "remoteIPAddress = INET_ATON('10.0.0.1') WHERE HostState.hostId='%s'",
      static_cast<apr_uint64_t>(3600 + seq * 300), id));
  // Copies of the interface tables in fleet.cpp, which sit in an unnamed namespace there and
  // cannot be used from here; both must keep the same order.
  static const char *const names[3] = {"eth0", "ath0", "ath1"};
  static const char *const types[3] = {"ethernet", "wireless", "wireless"};
  for (int i = 0; i < 3; ++i) {
    std::string mac = interface_mac(dev.number, i);
    sql.push_back(apr_psprintf(
        p,
        "INSERT INTO HostInterfaces (hostId, name, type, mac, rssi) VALUES ('%s', '%s', '%s', "
        "'%s', '%s') ON DUPLICATE KEY UPDATE hostId = '%s', name = '%s', type = '%s', "
        "rssi = '%s', forDelete = '0'",
        id, names[i], types[i], esc(mac), i ? "-62" : "", id, names[i], types[i], i ? "-62" : ""));
  }
  return sql;
}

// Runs the statements in order; false at the first that fails.
bool run_all(const apr_dbd_driver_t *drv, apr_dbd_t *h, const std::vector<const char *> &sql,
             std::string &error) {
  // Statements before the failing one stay applied inside the open transaction, so the caller has
  // to undo them.
  for (const char *s : sql)
    if (!run(drv, h, s, error)) return false;
  return true;
}

// The writes of one heartbeat in one transaction of its own.
bool one_heartbeat(const apr_dbd_driver_t *drv, apr_dbd_t *h, apr_pool_t *p,
                   const device_identity &dev, const char *id, uint64_t seq, bool alarms,
                   std::mt19937 &rng, std::string &error) {
  // The texts are built before the transaction opens, so that this work does not lengthen the time
  // locks are held. A retry builds them again and draws new random values.
  std::vector<const char *> sql = heartbeat_writes(drv, h, p, dev, id, seq, alarms, rng);
  apr_dbd_transaction_t *tx = nullptr;
  if (apr_dbd_transaction_start(drv, p, h, &tx) != 0) {
    error = "transaction start failed";
    return false;
  }
  bool ok = true;
  for (const char *s : sql) {
    if (!run(drv, h, s, error)) {
      ok = false;
      break;
    }
  }
  // The mode must be set before the end call, which commits or rolls back according to it.
  apr_dbd_transaction_mode_set(drv, tx, ok ? APR_DBD_TRANSACTION_COMMIT : APR_DBD_TRANSACTION_ROLLBACK);
  if (apr_dbd_transaction_end(drv, p, tx) != 0) {
    // A statement's own text is kept, because the retry loop in main searches it for a deadlock.
    if (ok) error = "transaction end failed";
    ok = false;
  }
  return ok;
}

// One heartbeat of a batch: its device and sequence numbers.
struct batch_item {
  // Index into devs and ids, not the device number: with --first 100001, index 0 is device 100001.
  size_t device;
  uint64_t n;
};

// The writes of several heartbeats in one transaction, "SAVEPOINT hb" before
// each; a heartbeat whose writes fail is rolled back to its savepoint and
// counted in `failed`. Returns false when the whole batch is lost (a deadlock,
// which rolls back everything, or the commit failing); `error` says why.
bool one_batch(const apr_dbd_driver_t *drv, apr_dbd_t *h, apr_pool_t *p,
               const std::vector<batch_item> &items, const std::vector<device_identity> &devs,
               const std::vector<std::string> &ids, const fleet_options &fleet,
               std::mt19937 &rng, uint64_t &failed, std::string &error) {
  apr_dbd_transaction_t *tx = nullptr;
  if (apr_dbd_transaction_start(drv, p, h, &tx) != 0) {
    error = "transaction start failed";
    return false;
  }
  bool ok = true;
  // Each attempt counts from zero, since a retry repeats all heartbeats of the batch.
  failed = 0;
  for (const batch_item &it : items) {
    bool alarms = fleet.alarm_every && (it.n % fleet.alarm_every) == 0;
    std::vector<const char *> sql = heartbeat_writes(drv, h, p, devs[it.device],
                                                     ids[it.device].c_str(),
                                                     it.n / fleet.devices, alarms, rng);
    std::string e;
    // The name is used again for each heartbeat; MySQL then replaces the earlier savepoint. A
    // failure here gives up the whole batch.
    if (!run(drv, h, "SAVEPOINT hb", error)) {
      ok = false;
      break;
    }
    if (run_all(drv, h, sql, e)) continue;
    if (is_deadlock(e)) {  // the server has rolled back the whole transaction
      error = e;
      ok = false;
      break;
    }
    ++failed;
    if (error.empty()) error = e;
    if (!run(drv, h, "ROLLBACK TO SAVEPOINT hb", e)) {
      error = e;
      ok = false;
      break;
    }
  }
  apr_dbd_transaction_mode_set(drv, tx, ok ? APR_DBD_TRANSACTION_COMMIT : APR_DBD_TRANSACTION_ROLLBACK);
  if (apr_dbd_transaction_end(drv, p, tx) != 0) {
    if (ok) error = "transaction end failed";
    ok = false;
  }
  return ok;
}

}  // namespace

// Reads the options, looks up the host id of each device, lets the workers write until the
// deadline and merges their results. Returns 0 when no heartbeat failed, 2 when one did and 1 for
// wrong options or a failed setup.
int main(int argc, char **argv) {
  options o;
  // The letters are only keys for the switch: the short option string is empty, so users can give
  // just the long names. --help is not listed and reaches the default branch like an unknown
  // option, which prints the usage.
  static const struct option longopts[] = {
      {"params", required_argument, nullptr, 'p'},
      {"devices", required_argument, nullptr, 'n'},
      {"first", required_argument, nullptr, 'F'},
      {"concurrency", required_argument, nullptr, 'c'},
      {"duration", required_argument, nullptr, 'd'},
      {"alarm-every", required_argument, nullptr, 'a'},
      {"batch", required_argument, nullptr, 'b'},
      {"kv", no_argument, nullptr, 'k'},
      {"quiet", no_argument, nullptr, 'q'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case 'p': o.params = optarg; break;
      case 'n': o.fleet.devices = strtoul(optarg, nullptr, 10); break;
      case 'F': o.fleet.first = strtoul(optarg, nullptr, 10); break;
      case 'c': o.concurrency = strtoul(optarg, nullptr, 10); break;
      case 'd': o.duration = strtod(optarg, nullptr); break;
      case 'a': o.fleet.alarm_every = strtoul(optarg, nullptr, 10); break;
      case 'b': o.batch = strtoul(optarg, nullptr, 10); break;
      case 'k': o.kv = true; break;
      case 'q': o.kv = o.quiet = true; break;
      default:
        fprintf(stderr,
                "Usage: %s --params DBD-PARAMS [--devices N] [--first N] [--concurrency C]\n"
                "          [--duration S] [--alarm-every K] [--batch K] [--kv] [--quiet]\n"
                "The fleet's hosts must be registered (zelk-simulate --fleet-sql).\n"
                "--batch K: the writes of K heartbeats of different devices in one\n"
                "transaction, a savepoint before each, one commit for all.\n",
                argv[0]);
        return 1;
    }
  }
  // The bound keeps a batch no larger than the fleet, so its consecutive numbers fall on different
  // devices; 16 workers with batches of 50 need at least 800 devices. The cast makes the product
  // 64 bits wide, so it cannot wrap.
  if (o.batch && static_cast<uint64_t>(o.batch) * o.concurrency > o.fleet.devices) {
    fprintf(stderr, "%s: --batch times --concurrency must not exceed --devices\n", argv[0]);
    return 1;
  }
  if (o.params.empty() || o.concurrency == 0 || o.fleet.devices == 0) {
    fprintf(stderr, "%s: --params is required; see --help\n", argv[0]);
    return 1;
  }
  apr_app_initialize(&argc, const_cast<const char *const **>(&argv), nullptr);
  atexit(apr_terminate);
  apr_pool_t *root = nullptr;
  apr_pool_create(&root, nullptr);
  apr_dbd_init(root);
  const apr_dbd_driver_t *drv = nullptr;
  if (apr_dbd_get_driver(root, "mysql", &drv) != 0) {
    fprintf(stderr, "cannot load the mysql driver\n");
    return 1;
  }

  // Host ids of the fleet, by device number.
  std::vector<std::string> ids(o.fleet.devices);
  // Parallel to ids. Both are complete before the workers start and are only read afterwards, so
  // the threads share them without a lock.
  std::vector<device_identity> devs(o.fleet.devices);
  {
    apr_dbd_t *h = nullptr;
    const char *err = nullptr;
    if (apr_dbd_open_ex(drv, root, o.params.c_str(), &h, &err) != 0) {
      fprintf(stderr, "cannot connect: %s\n", err ? err : "?");
      return 1;
    }
    for (uint32_t i = 0; i < o.fleet.devices; ++i) {
      devs[i] = make_identity(o.fleet, o.fleet.first + i);
      apr_dbd_results_t *res = nullptr;
      // Matching serial and MAC together refuses a host whose serial fits but whose MAC differs.
      // Device 100010 is looked up as ZS00100010 with 02:5a:00:01:86:aa.
      const char *q = apr_psprintf(root, "SELECT id FROM Hosts WHERE serialno='%s' AND mac='%s'",
                                   devs[i].serial.c_str(), devs[i].mac.c_str());
      apr_dbd_row_t *row = nullptr;
      if (apr_dbd_select(drv, root, h, &res, q, 0) != 0 || apr_dbd_get_row(drv, root, res, &row, -1) != 0) {
        fprintf(stderr, "device %s is not registered\n", devs[i].serial.c_str());
        return 1;
      }
      ids[i] = apr_dbd_get_entry(drv, row, 0);
      // Reads the result to its end: with rows fetched one at a time, MySQL accepts no new query
      // on the connection until the last result is consumed.
      while (apr_dbd_get_row(drv, root, res, &row, -1) == 0) {
      }
    }
    apr_dbd_close(drv, h);
  }

  // Hands each heartbeat a number unique in the run, from which the rest follows. With 100 devices
  // and alarms every 10, number 250 means index 50, round 2 and alarms, because 250 % 10 is 0.
  std::atomic<uint64_t> next{0};
  std::vector<worker_result> results(o.concurrency);
  // Taken before the workers connect, so connection set-up counts toward the duration and the
  // throughput.
  const auto t0 = clock_type::now();
  const auto deadline = t0 + std::chrono::duration_cast<clock_type::duration>(
                                 std::chrono::duration<double>(o.duration));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.concurrency; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is shared by
    // reference and outlives them through the join below.
    threads.emplace_back([&, t] {
      worker_result &r = results[t];
      apr_pool_t *pool = nullptr;
      // A root pool of its own per thread, because APR pools may not be used by several threads at
      // once.
      apr_pool_create(&pool, nullptr);
      apr_dbd_t *h = nullptr;
      const char *err = nullptr;
      if (apr_dbd_open_ex(drv, pool, o.params.c_str(), &h, &err) != 0) {
        r.error = err ? err : "cannot connect";
        // Counted as one failure, so the exit status shows it while the other workers go on.
        ++r.failed;
        apr_pool_destroy(pool);
        return;
      }
      std::string e;
      run(drv, h, kSetNames, e);
      std::mt19937 rng(t + 1);
      apr_pool_t *hb = nullptr;
      // Holds the statements of one heartbeat or batch, including all its attempts; clearing it
      // keeps memory level while pool keeps the connection.
      apr_pool_create(&hb, pool);
      std::vector<batch_item> items;
      // Only one of the two loops runs, chosen by batch. The deadline is tested before new work,
      // so a batch already started is finished after it.
      while (o.batch && clock_type::now() < deadline) {
        // K consecutive numbers: K different devices, none of another worker's.
        uint64_t n0 = next.fetch_add(o.batch);
        items.clear();
        for (unsigned k = 0; k < o.batch; ++k) items.push_back({(n0 + k) % o.fleet.devices, n0 + k});
        auto start = clock_type::now();
        bool ok = false;
        uint64_t lost = 0;
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
          // Cleared so that a retry that succeeds does not report the deadlock before it.
          e.clear();
          ok = one_batch(drv, h, hb, items, devs, ids, o.fleet, rng, lost, e);
          // Only a deadlock is retried, with at most five attempts in all; each deadlocked attempt
          // is counted, the last one too.
          if (!ok && !is_deadlock(e)) break;
          if (!ok) ++r.deadlocks;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start);
        apr_pool_clear(hb);
        // Every reply of the batch waits for the shared commit.
        for (unsigned k = 0; k < o.batch; ++k) r.latency_us.push_back(static_cast<uint32_t>(us.count()));
        if (ok) {
          ++r.commits;
          r.done += o.batch - lost;
          r.failed += lost;
        } else {
          // lost is not added, as those heartbeats are already part of the batch.
          r.failed += o.batch;
        }
        if (!e.empty() && r.error.empty()) r.error = e;
      }
      while (!o.batch && clock_type::now() < deadline) {
        uint64_t n = next.fetch_add(1);
        size_t d = n % o.fleet.devices;
        // alarm_every is tested first, as 0 means no alarms and must not be a divisor.
        bool alarms = o.fleet.alarm_every && (n % o.fleet.alarm_every) == 0;
        auto start = clock_type::now();
        bool ok = false;
        // A deadlocked heartbeat is retried whole, as the collector does.
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
          e.clear();
          ok = one_heartbeat(drv, h, hb, devs[d], ids[d].c_str(), n / o.fleet.devices, alarms,
                             rng, e);
          if (!ok && !is_deadlock(e)) break;
          if (!ok) ++r.deadlocks;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start);
        apr_pool_clear(hb);
        // Failed heartbeats enter the latencies too, but not the throughput, which uses done.
        r.latency_us.push_back(static_cast<uint32_t>(us.count()));
        if (ok) {
          ++r.done;
        } else {
          ++r.failed;
          if (r.error.empty()) r.error = e;
        }
      }
      apr_dbd_close(drv, h);
      apr_pool_destroy(pool);
    });
  }
  for (auto &th : threads) th.join();
  // Measured after the join, so work finished past the deadline counts in both the heartbeats and
  // the time.
  double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();

  std::vector<uint32_t> all;
  uint64_t done = 0, failed = 0, deadlocks = 0, commits = 0;
  std::string error;
  for (auto &r : results) {
    deadlocks += r.deadlocks;
    commits += r.commits;
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
    done += r.done;
    failed += r.failed;
    if (error.empty()) error = r.error;
  }
  latency_summary l = summarize(all);
  double throughput = done / elapsed;
  if (!o.quiet) {
    printf("zelk-dblimit: %u devices, concurrency %u", o.fleet.devices, o.concurrency);
    if (o.batch) printf(", %u heartbeats per commit (%llu commits)", o.batch,
                        static_cast<unsigned long long>(commits));
    printf("\n");
    printf("heartbeats      %llu committed, %llu deadlocks retried, %llu failed%s%s\n",
           static_cast<unsigned long long>(done), static_cast<unsigned long long>(deadlocks),
           static_cast<unsigned long long>(failed),
           error.empty() ? "" : ": ", error.c_str());
    printf("throughput      %.1f heartbeats/s\n", throughput);
    printf("latency ms      p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", l.p50_ms, l.p90_ms,
           l.p99_ms, l.max_ms);
  }
  if (o.kv) {
    // There are no replies here, so error_reply and invalid are fixed at 0 and failed writes
    // appear as http_error.
    printf("sent=%llu normal=%llu error_reply=0 http_error=%llu invalid=0 seconds=%.3f "
           "throughput=%.1f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f deadlocks=%llu "
           "batch=%u\n",
           static_cast<unsigned long long>(done + failed), static_cast<unsigned long long>(done),
           static_cast<unsigned long long>(failed), elapsed, throughput, l.p50_ms, l.p90_ms,
           l.p99_ms, l.max_ms, static_cast<unsigned long long>(deadlocks), o.batch);
  }
  return failed ? 2 : 0;
}
