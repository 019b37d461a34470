// zelk-simulate: plays a fleet of devices that POST heartbeats to a collector,
// over libcurl's multi interface (one thread, many connections kept alive),
// validates every reply and prints a summary. Each device has at most one
// heartbeat in flight, answers in its next heartbeat the tasks that its last
// reply gave, raises alarms now and then, and proxies poll their devices.
#include <apr_general.h>
#include <apr_pools.h>
#include <curl/curl.h>
#include <getopt.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet.h"
#include "queue_format.h"
#include "reply_check.h"
#include "summary.h"

using namespace zelk_bench;
using clock_type = std::chrono::steady_clock;

namespace {

// Filled by parse and only read afterwards. Several zeros act as switches rather than amounts, so
// code that divides by rate or takes a remainder by alarm_every has to test for zero first.
struct options {
  std::string url = "http://127.0.0.1:8080/heartbeat";
  fleet_options fleet;
  // Sizes the slot array and libcurl's connection cache, and caps the heartbeats in flight; parse
  // refuses 0.
  unsigned concurrency = 16;
  double rate = 0;         // heartbeats per second; 0: as fast as the concurrency allows
  bool poisson = false;    // with a rate: gaps drawn as a fleet's, not even
  uint64_t report_every = 0;  // a progress line after every so many replies; 0: none
  double duration = 0;     // seconds; 0 with count 0 means 10 seconds
  uint64_t count = 0;      // heartbeats to send; 0: until the duration ends
  // Handed to libcurl in milliseconds, so 0.5 becomes 500; libcurl takes 0 as no time limit.
  double timeout = 30;     // seconds per request
  unsigned seed = 1;
  bool kv = false;
  bool quiet = false;
  bool print_fleet_sql = false;
  std::string save_reply, save_heartbeat, queue_file;
};

void usage(const char *prog) {
  fprintf(stderr,
          "Usage: %s [options]\n"
          "Plays a fleet of devices sending heartbeats and checks every reply.\n"
          "  --url URL            collector location (default http://127.0.0.1:8080/heartbeat)\n"
          "  --devices N          fleet size (default 100)\n"
          "  --first N            number of the first device (default 1)\n"
          "  --concurrency C      heartbeats in flight (default 16)\n"
          "  --rate R             heartbeats per second (default: as fast as possible)\n"
          "  --poisson            with --rate: random gaps, as from many independent devices\n"
          "                       (exponential, mean 1/R), instead of even ones\n"
          "  --duration S         seconds to send for (default 10 when no --count)\n"
          "  --count K            heartbeats to send\n"
          "  --proxy-every P      every P-th device is an SNMP proxy, 0: none (default 100)\n"
          "  --polled K           devices polled through each proxy (default 2)\n"
          "  --alarm-every K      one heartbeat in K carries alarms, 0: none (default 10)\n"
          "  --timeout S          seconds per request (default 30)\n"
          "  --seed N             random seed (default 1)\n"
          "  --kv                 also print the summary as one key=value line\n"
          "  --quiet              only the key=value line (implies --kv)\n"
          "  --report-every K     after every K replies, a line \"progress done=... normal=...\n"
          "                       throughput=... p99_ms=...\" (the replies so far; the rate and\n"
          "                       the p99 since the line before)\n"
          "  --save-reply FILE    write the first normal reply to FILE\n"
          "  --save-heartbeat F   write the first heartbeat sent to F\n"
          "  --fleet-sql          print SQL registering the fleet, then exit\n"
          "  --queue-file FILE    write --count heartbeats as queue records to FILE, then exit\n",
          prog);
}

// Returns false for anything main should answer with the usage text and exit status 1; --help
// takes that way too, through the default case.
bool parse(int argc, char **argv, options &o) {
  // The codes start at 1000 so that none can equal the '?' that getopt_long returns for an unknown
  // option or a missing argument.
  enum {
    kUrl = 1000, kDevices, kFirst, kConcurrency, kRate, kDuration, kCount, kProxyEvery,
    kPolled, kAlarmEvery, kTimeout, kSeed, kKv, kQuiet, kSaveReply, kSaveHeartbeat,
    kFleetSql, kQueueFile, kPoisson, kReportEvery, kHelp
  };
  static const struct option longopts[] = {
      {"url", required_argument, nullptr, kUrl},
      {"devices", required_argument, nullptr, kDevices},
      {"first", required_argument, nullptr, kFirst},
      {"concurrency", required_argument, nullptr, kConcurrency},
      {"rate", required_argument, nullptr, kRate},
      {"duration", required_argument, nullptr, kDuration},
      {"count", required_argument, nullptr, kCount},
      {"proxy-every", required_argument, nullptr, kProxyEvery},
      {"polled", required_argument, nullptr, kPolled},
      {"alarm-every", required_argument, nullptr, kAlarmEvery},
      {"timeout", required_argument, nullptr, kTimeout},
      {"seed", required_argument, nullptr, kSeed},
      {"kv", no_argument, nullptr, kKv},
      {"quiet", no_argument, nullptr, kQuiet},
      {"save-reply", required_argument, nullptr, kSaveReply},
      {"save-heartbeat", required_argument, nullptr, kSaveHeartbeat},
      {"fleet-sql", no_argument, nullptr, kFleetSql},
      {"queue-file", required_argument, nullptr, kQueueFile},
      {"poisson", no_argument, nullptr, kPoisson},
      {"report-every", required_argument, nullptr, kReportEvery},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case kUrl: o.url = optarg; break;
      // strtoul gives 0 for text that is no number; for devices, first and concurrency the check
      // after the loop refuses that 0.
      case kDevices: o.fleet.devices = strtoul(optarg, nullptr, 10); break;
      case kFirst: o.fleet.first = strtoul(optarg, nullptr, 10); break;
      case kConcurrency: o.concurrency = strtoul(optarg, nullptr, 10); break;
      case kRate: o.rate = strtod(optarg, nullptr); break;
      case kDuration: o.duration = strtod(optarg, nullptr); break;
      case kCount: o.count = strtoull(optarg, nullptr, 10); break;
      case kProxyEvery: o.fleet.proxy_every = strtoul(optarg, nullptr, 10); break;
      case kPolled: o.fleet.polled = strtoul(optarg, nullptr, 10); break;
      case kAlarmEvery: o.fleet.alarm_every = strtoul(optarg, nullptr, 10); break;
      case kTimeout: o.timeout = strtod(optarg, nullptr); break;
      case kSeed: o.seed = strtoul(optarg, nullptr, 10); break;
      case kKv: o.kv = true; break;
      // The readable summary is skipped when quiet is set, so kv has to go on with it or the run
      // would end without any totals.
      case kQuiet: o.quiet = o.kv = true; break;
      case kSaveReply: o.save_reply = optarg; break;
      case kSaveHeartbeat: o.save_heartbeat = optarg; break;
      case kFleetSql: o.print_fleet_sql = true; break;
      case kQueueFile: o.queue_file = optarg; break;
      case kPoisson: o.poisson = true; break;
      case kReportEvery: o.report_every = strtoull(optarg, nullptr, 10); break;
      default: return false;
    }
  }
  // Stray arguments are refused too. The sum is taken in 64 bits so that it cannot wrap before the
  // comparison: 100 devices from 16777115 give 16777215, which is 0xffffff and passes, while
  // starting at 16777116 fails. Random gaps need a positive rate, as their mean is 1 / rate.
  if (optind != argc || o.fleet.devices == 0 || o.fleet.first == 0 || o.concurrency == 0 ||
      o.fleet.first + static_cast<uint64_t>(o.fleet.devices) > 0xffffff ||
      (o.poisson && o.rate <= 0)) {
    return false;
  }
  // With only a count given, duration stays 0 and no deadline applies; with both given, whichever
  // limit is reached first stops the sending.
  if (o.count == 0 && o.duration <= 0) o.duration = 10;
  return true;
}

// Replaces the file's contents. On false the callers leave their saved flag unset, so the next
// heartbeat or normal reply is tried instead.
bool write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// What the simulator remembers of a device between heartbeats. busy is set in start_one and
// cleared in judge_one, which keeps a device to one request at a time and lets pending be changed
// without a race between two replies.
struct device_state {
  device_identity id;
  // Number of the next heartbeat, from 0; it goes up when a heartbeat is started, whatever becomes
  // of the request.
  uint64_t sequence = 0;
  // Emptied as soon as the answers are built into a heartbeat and filled again only by a normal
  // reply, so a request that fails does not cause the same tasks to be answered twice.
  std::vector<task_ref> pending;  // tasks of the last reply, answered next time
  bool busy = false;
};

// One reusable transfer. libcurl holds pointers to the slot, to its reply and, while a request
// runs, to the bytes of its body, so a slot must not move and its body must not change until
// judge_one has removed the handle.
struct slot {
  CURL *easy = nullptr;
  std::string body, reply;
  size_t device = 0;
  clock_type::time_point start;
  bool busy = false;
};

// libcurl may call this several times for one reply, so the pieces are appended; start_one empties
// the string before each request.
size_t collect_reply(char *data, size_t size, size_t nmemb, void *user) {
  // Runs inside libcurl: appending to a std::string may throw bad_alloc, which
  // must not unwind through C; a short count makes curl fail the transfer.
  try {
    static_cast<std::string *>(user)->append(data, size * nmemb);
    return size * nmemb;
  } catch (...) {
    return 0;
  }
}

// Writes `count` heartbeats of the fleet as queue records stamped with the
// current time, the way the collector queues them when the database is down.
int write_queue(const options &o, const std::vector<device_state> &devices) {
  FILE *f = fopen(o.queue_file.c_str(), "wb");
  if (!f) {
    perror(o.queue_file.c_str());
    return 1;
  }
  std::mt19937 rng(o.seed);
  // Without --count, each device gets one record.
  uint64_t count = o.count ? o.count : devices.size();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_int64_t now = time(nullptr);
  for (uint64_t i = 0; i < count; ++i) {
    // Goes round the fleet, the quotient serving as sequence number: with 100 devices, record 250
    // belongs to index 50 and has sequence 2.
    const device_state &d = devices[i % devices.size()];
    // Testing alarm_every first avoids a remainder by zero. Here the choice follows the record's
    // position: with 10, records 0, 10, 20 and so on carry alarms.
    bool alarms = o.fleet.alarm_every && (i % o.fleet.alarm_every) == 0;
    std::string hb = build_heartbeat(d.id, i / devices.size(), alarms, {}, rng);
    const char *record = nullptr;
    size_t len = 0;
    // Drops the memory of the previous record, which has been written by now, so the pool does not
    // grow with the count.
    apr_pool_clear(pool);
    if (insert_req_time(pool, hb.data(), hb.size(), now, &record, &len) != APR_SUCCESS) {
      fprintf(stderr, "cannot make a queue record\n");
      return 1;
    }
    fwrite(record, 1, len, f);
    fprintf(f, "\n%s\n", kQueueSeparator);
  }
  apr_pool_destroy(pool);
  // Buffered data may reach the disk only here, so a full disk can show up first as a failure of
  // fclose.
  if (fclose(f) != 0) {
    perror(o.queue_file.c_str());
    return 1;
  }
  return 0;
}

// Every finished request raises exactly one of normal, error_reply, http_error and invalid. Once
// nothing is in flight these four add up to sent, which the exit status relies on.
struct tally {
  uint64_t sent = 0, normal = 0, error_reply = 0, http_error = 0, invalid = 0;
  uint64_t tasks_received = 0, results_sent = 0, alarm_heartbeats = 0;
  uint64_t proxy_mappings = 0, proxy_devices = 0;
  std::map<std::string, uint64_t> problems;
  // One entry per finished request, failed ones included, in order of completion; report depends
  // on that order to find the entries added since its last line.
  std::vector<uint32_t> latency_us;
};

// Keeps at most 8 distinct texts, so varied error messages cannot flood the summary. A text
// already known is still counted; a ninth new one is left out here, though its counter in the
// tally has risen.
void note_problem(tally &t, const std::string &what) {
  if (t.problems.size() < 8 || t.problems.count(what)) ++t.problems[what];
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, o)) {
    usage(argv[0]);
    return 1;
  }
  // Index and device number differ by fleet.first: with --first 1, index 0 holds device 1. Slots
  // refer to devices by index.
  std::vector<device_state> devices(o.fleet.devices);
  for (uint32_t i = 0; i < o.fleet.devices; ++i)
    devices[i].id = make_identity(o.fleet, o.fleet.first + i);

  // Comes before APR and libcurl are initialised, as printing the SQL uses neither here; it also
  // wins over --queue-file.
  if (o.print_fleet_sql) {
    fputs(fleet_sql(o.fleet).c_str(), stdout);
    return 0;
  }
  // Has to come before the first pool is made, in write_queue as well as below. The atexit call
  // then covers every later return from main.
  apr_app_initialize(&argc, const_cast<const char *const **>(&argv), nullptr);
  atexit(apr_terminate);
  if (!o.queue_file.empty()) return write_queue(o, devices);

  apr_pool_t *scratch = nullptr;
  apr_pool_create(&scratch, nullptr);
  curl_global_init(CURL_GLOBAL_ALL);

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                               curl_multi_cleanup);
  // Lets the cache hold one open connection per slot, so that connections are reused between
  // heartbeats rather than closed and opened again.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(o.concurrency));
  // libcurl does not copy the list, so it has to live as long as the handles that use it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  {
    curl_slist *h = curl_slist_append(nullptr, "Content-Type: text/xml");
    // A header name without a value removes the header: otherwise libcurl may send Expect:
    // 100-continue with larger bodies and wait for the server's go-ahead, which would distort the
    // latencies.
    h = curl_slist_append(h, "Expect:");
    headers.reset(h);
  }
  // Sized once and never resized, because the addresses of its elements are given to libcurl
  // below.
  std::vector<slot> slots(o.concurrency);
  for (auto &s : slots) {
    s.easy = curl_easy_init();
    curl_easy_setopt(s.easy, CURLOPT_URL, o.url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, collect_reply);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s.reply);
    curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(s.easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout * 1000));
    // The way back from a finished easy handle to its slot, read in the main loop.
    curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
  }

  std::mt19937 rng(o.seed);
  tally t;
  // Avoids copying the samples as the vector grows: exact when a count is given, otherwise room
  // for 65536 to begin with.
  t.latency_us.reserve(o.count ? o.count : 1 << 16);
  size_t next_device = 0;
  unsigned active = 0;
  bool reply_saved = false, heartbeat_saved = false;
  const auto t0 = clock_type::now();
  const auto deadline = t0 + std::chrono::duration_cast<clock_type::duration>(
                                 std::chrono::duration<double>(o.duration));
  // Moves with each finished request, so the elapsed time ends at the last reply and not at the
  // deadline.
  auto last_done = t0;

  // With a rate, the next heartbeat is due `due` seconds after t0: n / rate
  // for the n-th when even, the sum of n exponential gaps of mean 1 / rate
  // with --poisson (drawn from a generator of their own, so that the
  // heartbeats' contents are those of an even run).
  std::mt19937 gaps(o.seed + 1);
  // The distribution requires a positive parameter; the 1 only satisfies that when there is no
  // rate, and no gap is drawn then.
  std::exponential_distribution<double> gap(o.rate > 0 ? o.rate : 1);
  double due = 0;
  auto due_time = [&]() {
    return t0 + std::chrono::duration_cast<clock_type::duration>(
                    std::chrono::duration<double>(due));
  };
  // Must run before t.sent is raised. At rate 50 the first heartbeat is due at 0; the call then
  // sees sent = 0 and sets due to 1 / 50 = 0.02 s, the next one 0.04 s. Working from the count
  // keeps rounding errors from adding up.
  auto next_due = [&]() { due = o.poisson ? due + gap(gaps) : (t.sent + 1) / o.rate; };
  // Answers only for the limits and the pace; free slots and idle devices are checked elsewhere.
  // When sending falls behind, due stays in the past, so late heartbeats go out at once until the
  // schedule is caught up.
  auto may_start = [&](clock_type::time_point now) {
    if (o.count && t.sent >= o.count) return false;
    if (o.duration > 0 && now >= deadline) return false;
    if (o.rate > 0 && now < due_time()) return false;
    return true;
  };
  // Makes the first heartbeat wait a random gap as well; an even run sends its first at t0.
  if (o.poisson) due = gap(gaps);
  uint64_t finished = 0;
  auto reported_at = t0;

  // Returns false only when every device is busy, which happens with fewer devices than slots: 4
  // devices and 16 slots never have more than 4 in flight. The slot given must be idle.
  auto start_one = [&](slot &s) -> bool {
    // Next idle device in turn; every device has at most one heartbeat in flight.
    for (size_t tries = 0; tries < devices.size(); ++tries) {
      size_t d = next_device;
      next_device = (next_device + 1) % devices.size();
      device_state &dev = devices[d];
      if (dev.busy) continue;
      // Comparing with the device number spreads the alarms over the fleet: with alarm_every 10,
      // device 7 raises them at sequences 7, 17, 27 and device 10 at 0, 10, 20.
      bool alarms = o.fleet.alarm_every && (dev.sequence % o.fleet.alarm_every) ==
                                               (dev.id.number % o.fleet.alarm_every);
      s.body = build_heartbeat(dev.id, dev.sequence, alarms, dev.pending, rng);
      t.results_sent += dev.pending.size();
      if (alarms) ++t.alarm_heartbeats;
      dev.pending.clear();
      dev.busy = true;
      ++dev.sequence;
      if (!heartbeat_saved && !o.save_heartbeat.empty()) {
        heartbeat_saved = write_file(o.save_heartbeat, s.body);
      }
      s.reply.clear();
      s.device = d;
      s.busy = true;
      // The explicit size spares libcurl from measuring the body as a C string. POSTFIELDS keeps
      // only the pointer, so s.body has to stay untouched until the transfer is over.
      curl_easy_setopt(s.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(s.body.size()));
      curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, s.body.data());
      // Paced, a heartbeat's latency counts from when it was due: one sent
      // late because every slot was busy has waited for the server as well.
      s.start = o.rate > 0 ? due_time() : clock_type::now();
      // Moves the schedule on only after s.start has taken the old due time; the other way round,
      // latency would count from the next heartbeat's time.
      if (o.rate > 0) next_due();
      curl_multi_add_handle(multi.get(), s.easy);
      ++active;
      ++t.sent;
      return true;
    }
    return false;
  };

  // A progress line after every report_every replies: the replies so far,
  // the normal ones among them, and the rate and the p99 since the line before.
  size_t reported_latencies = 0;
  // Called once the latest reply is in the tally, so each step holds report_every samples: with
  // 1000, the third line covers entries 2000 to 2999. If those took 0.5 s, the throughput shown is
  // 2000.0.
  auto report = [&](clock_type::time_point now) {
    double secs = std::chrono::duration<double>(now - reported_at).count();
    std::vector<uint32_t> step(t.latency_us.begin() + reported_latencies, t.latency_us.end());
    latency_summary l = summarize(step);
    printf("progress done=%llu normal=%llu throughput=%.1f p99_ms=%.2f\n",
           static_cast<unsigned long long>(finished), static_cast<unsigned long long>(t.normal),
           secs > 0 ? o.report_every / secs : 0.0, l.p99_ms);
    // Output to a pipe or file is buffered in blocks; flushing lets a program that reads it see
    // each line at once.
    fflush(stdout);
    reported_at = now;
    reported_latencies = t.latency_us.size();
  };
  // Books a finished request, failed or not: takes its latency, frees slot and device, then sorts
  // the outcome into one counter. Slot and device are freed before the early return for failures,
  // or they would stay busy for good.
  auto judge_one = [&](slot &s, CURLcode result) {
    auto now = clock_type::now();
    last_done = now;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - s.start).count();
    // Caps the value at what 32 bits hold, about 4295 seconds, instead of letting it wrap to a
    // small one.
    t.latency_us.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
    // The handle must leave the multi handle before start_one can add it again for the next
    // heartbeat.
    curl_multi_remove_handle(multi.get(), s.easy);
    s.busy = false;
    --active;
    device_state &dev = devices[s.device];
    dev.busy = false;
    long code = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
    // A failed transfer is named by its transport error even if a status had arrived. In both
    // cases the body is not checked and the device has no tasks to answer next time.
    if (result != CURLE_OK || code != 200) {
      ++t.http_error;
      note_problem(t, result != CURLE_OK ? std::string("transport: ") + curl_easy_strerror(result)
                                         : "HTTP status " + std::to_string(code));
      return;
    }
    // Frees what checking the previous reply took from the pool, so memory does not grow over a
    // long run.
    apr_pool_clear(scratch);
    reply_info info = check_reply(scratch, s.reply.data(), s.reply.size());
    switch (info.kind) {
      case reply_kind::normal:
        ++t.normal;
        // Counted before the move below, which takes the tasks out of info.
        t.tasks_received += info.tasks.size();
        dev.pending = std::move(info.tasks);
        t.proxy_mappings += info.mappings;
        t.proxy_devices += info.devices;
        if (!reply_saved && !o.save_reply.empty()) reply_saved = write_file(o.save_reply, s.reply);
        break;
      case reply_kind::error_reply:
        ++t.error_reply;
        note_problem(t, "error reply: " + info.problem);
        break;
      case reply_kind::invalid:
        ++t.invalid;
        note_problem(t, "invalid reply: " + info.problem);
        break;
    }
  };
  auto finish_one = [&](slot &s, CURLcode result) {
    judge_one(s, result);
    // finished is raised only when progress lines are wanted, since the test on report_every comes
    // first; it also keeps the remainder from dividing by zero.
    if (o.report_every && ++finished % o.report_every == 0) report(last_done);
  };

  // Each round starts what may start, lets libcurl work, books the finished transfers and then
  // waits briefly. Freed slots are filled in the next round.
  for (;;) {
    auto now = clock_type::now();
    for (auto &s : slots) {
      if (active >= o.concurrency || !may_start(now)) break;
      // A failure means all devices are busy, so trying the remaining slots would be useless.
      if (!s.busy && !start_one(s)) break;
    }
    // may_start is also false when the next heartbeat is merely not due yet, so the inner test
    // asks whether the count or the deadline really ended the run. Requests in flight are always
    // awaited first.
    if (active == 0 && !may_start(clock_type::now())) {
      if ((o.count && t.sent >= o.count) || (o.duration > 0 && clock_type::now() >= deadline))
        break;
    }
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    // One perform call can finish several transfers, so the queue is read until empty.
    while (CURLMsg *m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      slot *s = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&s));
      // The result is passed by value because judge_one removes the handle, after which libcurl no
      // longer guarantees the message m.
      finish_one(*s, m->data.result);
    }
    int timeout_ms = 10;
    // With a free slot and a rate, a heartbeat may fall due during the wait, so it is cut from 10
    // ms to 1 ms to start close to its time. Socket activity ends the poll sooner.
    if (o.rate > 0 && active < o.concurrency) timeout_ms = 1;
    if (active > 0 || o.rate > 0) curl_multi_poll(multi.get(), nullptr, 0, timeout_ms, nullptr);
  }
  for (auto &s : slots) curl_easy_cleanup(s.easy);

  double elapsed = std::chrono::duration<double>(last_done - t0).count();
  // If nothing was sent, last_done is still t0; the tiny value avoids dividing by zero below.
  if (elapsed <= 0) elapsed = 1e-9;
  latency_summary l = summarize(t.latency_us);
  double throughput = t.sent / elapsed;
  if (!o.quiet) {
    printf("zelk-simulate: %u devices, concurrency %u%s, %s\n", o.fleet.devices, o.concurrency,
           o.rate > 0 ? (", rate " + std::to_string(static_cast<long>(o.rate)) + "/s").c_str() : "",
           o.url.c_str());
    printf("sent            %llu heartbeats in %.2f s (%llu with alarms, %llu task results)\n",
           static_cast<unsigned long long>(t.sent), elapsed,
           static_cast<unsigned long long>(t.alarm_heartbeats),
           static_cast<unsigned long long>(t.results_sent));
    printf("replies         normal %llu, error reply %llu, HTTP error %llu, invalid %llu\n",
           static_cast<unsigned long long>(t.normal), static_cast<unsigned long long>(t.error_reply),
           static_cast<unsigned long long>(t.http_error), static_cast<unsigned long long>(t.invalid));
    printf("tasks received  %llu; proxy blocks: mappings %llu, devices %llu\n",
           static_cast<unsigned long long>(t.tasks_received),
           static_cast<unsigned long long>(t.proxy_mappings),
           static_cast<unsigned long long>(t.proxy_devices));
    printf("throughput      %.1f heartbeats/s\n", throughput);
    printf("latency ms      p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", l.p50_ms, l.p90_ms,
           l.p99_ms, l.max_ms);
    for (const auto &p : t.problems)
      printf("  %6llu x %s\n", static_cast<unsigned long long>(p.second), p.first.c_str());
  }
  if (o.kv) {
    printf("sent=%llu normal=%llu error_reply=%llu http_error=%llu invalid=%llu seconds=%.3f "
           "throughput=%.1f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f tasks=%llu\n",
           static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.normal),
           static_cast<unsigned long long>(t.error_reply),
           static_cast<unsigned long long>(t.http_error),
           static_cast<unsigned long long>(t.invalid), elapsed, throughput, l.p50_ms, l.p90_ms,
           l.p99_ms, l.max_ms, static_cast<unsigned long long>(t.tasks_received));
  }
  curl_global_cleanup();
  // 0 only if every heartbeat sent got a normal reply, which lets scripts use the run as a check;
  // 2 keeps bad replies apart from the 1 of wrong usage.
  return t.normal == t.sent ? 0 : 2;
}
