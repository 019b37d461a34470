// The collector's status counters: the shared block across forked processes
// and threads (driven directly), and the "zelk-status" location in the real
// web server with several children under load, its Prometheus text read by a
// real parser (Debian's python3-prometheus-client).
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "status_metrics.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

// --- the shared block, without the web server ------------------------------

class StatusBlock : public ::testing::Test {
 protected:
  // Each test gets a pool of its own, and the status block is made from it. Destroying the pool in
  // TearDown is the only cleanup between tests, and the test that expects no block at all depends
  // on it when it runs after the others in one process.
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
  }
  void TearDown() override {
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  // Zeroes the struct first, so a failed read fails the test without stopping it and leaves the
  // caller with zeros. The name hides the system call inside the fixture, which is why the pipe
  // below is read with ::read.
  status_server_counts read(int i) {
    status_server_counts c{};
    EXPECT_TRUE(status_read_server(i, &c));
    return c;
  }
  apr_pool_t *pool_ = nullptr;
};

// The counters are a plain array indexed by the enum, and a scoped enum does not convert to an
// index by itself.
std::uint64_t counter(const status_server_counts &c, status_counter which) {
  return c.counters[static_cast<int>(which)];
}

// Waits for a forked child and tells whether it exited with 0.
bool child_ok(pid_t pid) {
  // WIFEXITED comes first because the exit status means something only after a normal exit. A
  // child that a signal ended therefore counts as failed.
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The block and both server slots are made before the forks, so the children inherit the mapping
// and configs that already have their slots. The children never attach as processes: counting for
// a server needs no process slot.
TEST_F(StatusBlock, CountsOfForkedProcessesAndTheirThreadsAddUp) {
  ASSERT_EQ(status_metrics_create(pool_, 2, 8), APR_SUCCESS);
  hb_config a{}, b{};
  ASSERT_EQ(status_add_server(&a, "a.test"), APR_SUCCESS);
  ASSERT_EQ(status_add_server(&b, "b.test"), APR_SUCCESS);
  // The block is already full here, so getting APR_EEXIST and not APR_ENOSPC shows that a config
  // which has a slot is recognised before room is looked for.
  EXPECT_EQ(status_add_server(&a, "again"), APR_EEXIST);
  hb_config c{};
  EXPECT_EQ(status_add_server(&c, "c.test"), APR_ENOSPC);

  // 4 processes of 8 threads with 20000 rounds each make 640000 counts in `received`. Every fourth
  // round, from k = 0 on, also counts `queued` for the other server: 5000 per thread, 160000 in
  // all. A single lost update would show in the exact comparisons below.
  constexpr int kProcesses = 4, kThreads = 8, kEach = 20000;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
          for (int k = 0; k < kEach; ++k) {
            status_count(&a, status_counter::received);
            status_observe_latency(&a, 1000);  // 1 ms
            if (k % 4 == 0) status_count(&b, status_counter::queued);
          }
        });
      for (auto &t : threads) t.join();
      // _exit skips the exit handlers and the stdio buffers copied from the parent, so the child
      // neither prints pending test output a second time nor goes on into the rest of the test.
      _exit(0);
    }
    pids.push_back(pid);
  }
  // All children are reaped before the block is read, so the totals are final and can be compared
  // exactly.
  for (pid_t pid : pids) EXPECT_TRUE(child_ok(pid));

  // The first factor is widened, so the whole product is computed in 64 bits.
  const std::uint64_t all = std::uint64_t{kProcesses} * kThreads * kEach;
  status_server_counts ca = read(0), cb = read(1);
  EXPECT_STREQ(ca.name, "a.test");
  EXPECT_STREQ(cb.name, "b.test");
  // The zero checks that follow show that the two servers' slots do not spill into each other: `a`
  // never counts `queued`, and `b` never counts `received`.
  EXPECT_EQ(counter(ca, status_counter::received), all);
  EXPECT_EQ(counter(ca, status_counter::queued), 0u);
  EXPECT_EQ(counter(cb, status_counter::queued), all / 4);
  EXPECT_EQ(counter(cb, status_counter::received), 0u);
  EXPECT_EQ(ca.latency_buckets[0], all);  // 1 ms is within the first bucket
  // The sum is kept in microseconds: 640000 observations of 1000 give 640000000.
  EXPECT_EQ(ca.latency_sum_us, all * 1000);
  // A record without a slot counts nowhere.
  status_count(&c, status_counter::received);
  // `c` was refused with APR_ENOSPC above, so its config never got a slot. The sum over both real
  // servers must still be 640000 after counting on it.
  EXPECT_EQ(counter(read(0), status_counter::received) + counter(read(1), status_counter::received),
            all);
}

TEST_F(StatusBlock, LatencyFallsInTheBucketOfItsUpperBound) {
  ASSERT_EQ(status_metrics_create(pool_, 1, 1), APR_SUCCESS);
  hb_config a{};
  ASSERT_EQ(status_add_server(&a, "a"), APR_SUCCESS);
  // Upper bounds are inclusive: 5000 us is still in bucket 0, while 5001 goes to bucket 1.
  // Anything above 10 s, such as 10000001 us, lands in bucket 11, however long it took. A negative
  // latency, as a clock set back can give, counts in bucket 0.
  const struct {
    apr_interval_time_t latency_us;
    int bucket;
  } kCases[] = {
      {0, 0},       {5000, 0},     {5001, 1},      {10000, 1},     {25000, 2},
      {99999, 4},   {100000, 4},   {1000000, 7},   {2500001, 9},   {10000000, 10},
      {10000001, 11}, {3600000000LL, 11}, {-5, 0},
  };
  // The expected counts grow with the cases and all buckets are compared after each one, so a case
  // passes only if exactly one bucket moved, by one. The buckets read here hold their own counts;
  // they are not cumulative like the ones in the Prometheus text.
  std::uint64_t expected[kLatencyBuckets] = {};
  for (const auto &c : kCases) {
    status_observe_latency(&a, c.latency_us);
    ++expected[c.bucket];
    status_server_counts got = read(0);
    for (int b = 0; b < kLatencyBuckets; ++b)
      EXPECT_EQ(got.latency_buckets[b], expected[b]) << c.latency_us << " us, bucket " << b;
  }
}

TEST_F(StatusBlock, KilledProcessKeepsItsCountsAndGivesUpItsSlot) {
  ASSERT_EQ(status_metrics_create(pool_, 1, 2), APR_SUCCESS);
  hb_config a{};
  ASSERT_EQ(status_add_server(&a, "a"), APR_SUCCESS);
  // The pipe is how a child reports that it has finished counting. The parent waits for one byte
  // per child, so its reads of the block need no sleep.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Two children take both slots and count; one is killed while it lives on.
  auto spawn = [&](int count) {
    pid_t pid = fork();
    if (pid == 0) {
      // The slot has to be claimed before the connection gauges are set, because they belong to
      // the process. The `answered` counter belongs to the server and outlives the process.
      if (status_attach_process() != APR_SUCCESS) _exit(3);
      status_connections_open(count);
      status_connections_in_use(1);
      for (int k = 0; k < count; ++k) status_count(&a, status_counter::answered);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(4);
      // The child stays alive and keeps its slot until SIGKILL ends it. No handler runs then, so
      // nothing in the child can hand the slot back.
      pause();
      _exit(0);
    }
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    return pid;
  };
  pid_t first = spawn(3), second = spawn(5);
  // The array has room for 4 although the block has 2 slots, so the returned count is the number
  // of processes in the block and not a limit set by the array.
  status_process_counts procs[4];
  ASSERT_EQ(status_read_processes(procs, 4), 2);
  // Keyed by pid, so the check does not depend on which child got which slot.
  std::map<pid_t, std::int64_t> open;
  for (int i = 0; i < 2; ++i) open[procs[i].pid] = procs[i].connections_open;
  EXPECT_EQ(open, (std::map<pid_t, std::int64_t>{{first, 3}, {second, 5}}));

  kill(first, SIGKILL);
  int status = 0;
  // The child is reaped before the processes are read again. Until then its pid still exists as a
  // zombie.
  ASSERT_EQ(waitpid(first, &status, 0), first);
  // 3 from the killed child and 5 from the living one: server counts stay when the process that
  // made them is gone, while the process list drops to one.
  EXPECT_EQ(counter(read(0), status_counter::answered), 8u);
  ASSERT_EQ(status_read_processes(procs, 4), 1);
  EXPECT_EQ(procs[0].pid, second);

  // The dead child's slot serves a new one, zeroed; the parent has none.
  pid_t third = spawn(7);
  // The new child shows 7 open connections and not 3 + 7, so nothing of the former owner is left
  // in the slot. `answered` goes on from 8 to 15.
  ASSERT_EQ(status_read_processes(procs, 4), 2);
  open.clear();
  for (int i = 0; i < 2; ++i) open[procs[i].pid] = procs[i].connections_open;
  EXPECT_EQ(open, (std::map<pid_t, std::int64_t>{{second, 5}, {third, 7}}));
  EXPECT_EQ(counter(read(0), status_counter::answered), 15u);
  // The second and third child hold both slots, and both are alive, so a further process is
  // refused and takes no slot from them.
  EXPECT_EQ(status_attach_process(), APR_ENOSPC);
  for (pid_t pid : {second, third}) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(ready[0]);
  close(ready[1]);
}

// The counting calls must do nothing when no block exists, and calls that need one report
// APR_EGENERAL. A block for zero servers is refused as an invalid argument.
TEST_F(StatusBlock, WithoutABlockNothingIsCounted) {
  hb_config a{};
  status_count(&a, status_counter::received);
  status_observe_latency(&a, 10);
  EXPECT_EQ(status_server_count(), 0);
  EXPECT_EQ(status_add_server(&a, "a"), APR_EGENERAL);
  EXPECT_EQ(status_attach_process(), APR_EGENERAL);
  EXPECT_EQ(status_metrics_create(pool_, 0, 1), APR_EINVAL);
}

// --- the status location in the web server ---------------------------------

const std::string kNewHostReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n"
    "\t<heartbeat-interval>300</heartbeat-interval>\n"
    "\t<requested-statistics>\n\t</requested-statistics>\n"
    "\t<requested-alarms>\n\t</requested-alarms>\n</heartbeat-reply>\n";

// The smallest heartbeat these tests use. The values go in unescaped, so callers must pass text
// without XML special characters.
std::string heartbeat(const std::string &serial, const std::string &mac) {
  return "<heartbeat version=\"2\"><serial-number>" + serial + "</serial-number><mac-address>" +
         mac + "</mac-address></heartbeat>";
}

// libcurl takes any return value other than the number of bytes offered as an error and aborts the
// transfer. It may call this several times for one body, hence the append.
size_t collect(char *data, size_t size, size_t n, void *out) {
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

// A GET with extra header lines.
HttpReply get(const std::string &url, const std::vector<std::string> &headers = {}) {
  HttpReply reply;
  std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, void (*)(curl_slist *)> list(nullptr, curl_slist_free_all);
  // curl_slist_append returns the head of the extended list, usually the same pointer as before.
  // Ownership is released first, as reset would otherwise free the list that was just extended.
  for (const auto &h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which do not go well with a process that
  // runs several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  // libcurl does not copy the list, so it has to live until the transfer is over; the unique_ptr
  // holds it to the end of the function. Without extra headers the pointer is null, which sets
  // none.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  if (curl_easy_perform(curl.get()) != CURLE_OK) return reply;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // The string belongs to the curl handle and is copied into the reply before the handle is
  // cleaned up. It stays null when the response has no Content-Type.
  char *type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type) reply.content_type = type;
  return reply;
}

// The Prometheus text as the reference parser reads it: every sample as
// "name{label=value,...}" (labels sorted) to its value, and every family's
// type and help. Fails the test when the parser rejects the text.
struct ParsedMetrics {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types, helps;
  // A missing sample fails the test but does not end it. The -1 lets the caller's comparison go
  // on, and no check here expects that value.
  double at(const std::string &key) const {
    auto it = samples.find(key);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << key;
      return -1;
    }
    return it->second;
  }
};

ParsedMetrics parse_prometheus(const std::string &text, const std::string &dir) {
  // The script prints one record per line with tabs between the fields: F, name, type and help for
  // a family, and S, name with labels, and value for a sample. Labels are sorted by name, so
  // lookups must write `cause`, `le` and `reason` before `server`.
  static const char kScript[] =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(sys.stdin.read()):\n"
      "    print('F\\t%s\\t%s\\t%s' % (f.name, f.type, f.documentation))\n"
      "    for s in f.samples:\n"
      "        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
      "        print('S\\t%s{%s}\\t%r' % (s.name, labels, s.value))\n";
  ParsedMetrics out;
  std::string script = dir + "/parse.py", input = dir + "/metrics.txt";
  // Both streams are temporaries that close at the end of their statement, so the files are
  // completely written before the interpreter starts.
  std::ofstream(script) << kScript;
  std::ofstream(input) << text;
  // Debian's interpreter, where the Debian package's parser lives.
  std::string cmd = "/usr/bin/python3 " + script + " < " + input + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run the parser";
    return out;
  }
  std::string all;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  // The command sends stderr into the same pipe, so when the parser raises an error, `all` holds
  // its traceback and the failure message shows it next to the text.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "the parser rejected the text:\n" << all << "\n" << text;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // Records are told apart by their first field and their number of fields; other lines, such as
    // a traceback, are skipped.
    if (f.size() == 4 && f[0] == "F") {
      out.types[f[1]] = f[2];
      out.helps[f[1]] = f[3];
    } else if (f.size() == 3 && f[0] == "S") {
      out.samples[f[1]] = std::stod(f[2]);
    }
  }
  return out;
}

// The queue files of `dir`: name to size.
std::map<std::string, double> queue_files(const std::string &dir) {
  // A directory that does not exist gives an empty map, the same as one without queue files.
  std::map<std::string, double> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      struct stat st;
      // 10 is the length of the prefix, so other files in the directory do not count. stat needs
      // the full path because readdir gives only the bare name.
      if (strncmp(e->d_name, "zelkqueue.", 10) == 0 &&
          stat((dir + "/" + e->d_name).c_str(), &st) == 0)
        out[e->d_name] = static_cast<double>(st.st_size);
    }
    closedir(d);
  }
  return out;
}

// "Key: value" lines.
std::map<std::string, std::string> parse_auto(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first ": ", so a value may itself contain one. Lines without it are skipped.
    // Callers look keys up with [], where a missing key reads as an empty string and fails a
    // comparison with a number.
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

class StatusLocation : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts with its own TestDatabase. The
  // servers are locals of the test bodies and are therefore gone before the database is.
  TestDatabase db;
};

// The CPUs this thread may run on, which a server it starts inherits.
std::vector<int> cpus_of_this_thread() {
  // The CPU numbers themselves are returned, not just how many there are, because the allowed ones
  // need not start at 0 or be consecutive.
  cpu_set_t mask;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  return cpus;
}

// The database places of a server started on `cpus` CPUs without
// zelkDbConcurrency: two per CPU, and at least 16.
int default_places(int cpus) { return 2 * cpus > 16 ? 2 * cpus : 16; }

TEST_F(StatusLocation, CountsOfAllChildrenAndThreadsAddUpUnderLoad) {
  HttpdConfig config = HttpdConfig::for_database(db);
  // 3 children with 16 threads each can serve 48 requests at once, more than the 24 client
  // threads. All three are started at once, so each has its process slot when the status is read.
  config.server_limit = 3;
  config.threads_per_child = 16;
  // The default host uses the main record; "down" has no database (its
  // heartbeats are queued); "full" has none either and a queue limit of one
  // byte (its first heartbeat is queued, the others dropped).
  config.extra =
      "StartServers 3\n"
      "LogFormat \"%P %U\" pid_and_path\n"
      "CustomLog \"@DIR@/access.log\" pid_and_path\n"
      "<Location /zelk-status>\n  SetHandler zelk-status\n</Location>\n"
      "<VirtualHost 127.0.0.1:@PORT@>\n  ServerName default.test\n"
      "  <Location /zelk-status>\n    SetHandler zelk-status\n  </Location>\n</VirtualHost>\n"
      "<VirtualHost 127.0.0.1:@PORT@>\n  ServerName down.test\n"
      "  zelkDbParams \"host=localhost,sock=@DIR@/no-such-socket,user=nobody,dbname=none\"\n"
      "  zelkQueuePath \"@DIR@/queue-down\"\n</VirtualHost>\n"
      "<VirtualHost 127.0.0.1:@PORT@>\n  ServerName full.test\n"
      "  zelkDbParams \"host=localhost,sock=@DIR@/no-such-socket,user=nobody,dbname=none\"\n"
      "  zelkQueuePath \"@DIR@/queue-full\"\n  zelkQueueMaxSize 1\n</VirtualHost>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  const std::string port = std::to_string(web.port());

  // Each client thread sends 20 valid heartbeats, 480 in all. The first 30 / 5 = 6 threads add 5
  // malformed ones each, and the first 12 threads add one for down.test each. These loops give the
  // exact totals only while kMalformed is a multiple of 5 and there are at least 12 threads.
  constexpr int kThreads = 24, kEach = 20;
  constexpr int kMalformed = 30, kDown = 12, kFull = 5;
  std::atomic<int> normal{0}, sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        std::string serial = "SN" + std::to_string(t) + "-" + std::to_string(k);
        HttpReply reply = http_post(web.url(), heartbeat(serial, "m" + serial));
        if (reply.status > 0) ++sent;
        if (reply.body == kNewHostReply) ++normal;
        if (t < kMalformed / 5 && k < 5) {
          // The document breaks off inside an element. The server still has to answer it, so it
          // counts as sent but never as a normal reply.
          if (http_post(web.url(), "<heartbeat version=\"2\"><serial-number>").status > 0) ++sent;
        }
        if (t < kDown && k == 0) {
          // All virtual hosts share one address and port, so the Host header alone selects the
          // server that counts this heartbeat.
          if (http_post(web.url(), heartbeat("D" + serial, "d"), {"Host: down.test"}).status > 0)
            ++sent;
        }
      }
    });
  for (auto &t : threads) t.join();
  // Sequentially: the size limit is checked before the queue is written.
  for (int k = 0; k < kFull; ++k)
    ASSERT_GT(http_post(web.url(), heartbeat("F" + std::to_string(k), "f"), {"Host: full.test"})
                  .status,
              0);
  // 480 + 30 + 12 = 522 requests got an HTTP answer. The counters are compared exactly below, so
  // the test stops here if a request was lost on the way.
  ASSERT_EQ(sent.load(), kThreads * kEach + kMalformed + kDown);
  ASSERT_EQ(normal.load(), kThreads * kEach);

  // Several children served the heartbeats.
  std::set<std::string> pids;
  {
    // The log format writes the pid and the path only, so each line reads back as two words.
    // Requests for other paths are left out.
    std::ifstream log(web.dir() + "/access.log");
    for (std::string pid, path; log >> pid >> path;)
      if (path == "/heartbeat") pids.insert(pid);
  }
  EXPECT_GE(pids.size(), 2u) << "the load did not reach several children";

  HttpReply reply = get(web.url("/zelk-status?format=prometheus"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
  ParsedMetrics m = parse_prometheus(reply.body, web.dir());

  // The main server is labelled with its bare name, the virtual hosts with name and port.
  const std::string main = "server=127.0.0.1", down = "server=down.test:" + port,
                    full = "server=full.test:" + port;
  auto sample = [&m](const std::string &name, const std::string &labels) {
    return m.at(name + "{" + labels + "}");
  };
  // Main: 480 + 30 = 510 received, 480 answered and 30 parse errors, none of them queued. down:
  // all 12 lack a connection and are queued. full: all 5 lack a connection; 1 is queued and 4 are
  // dropped. In each row, received is answered plus errors.
  const struct {
    std::string server;
    double received, answered, parse, no_connection, queued, dropped;
  } kExpected[] = {
      {main, kThreads * kEach + kMalformed, kThreads * kEach, kMalformed, 0, 0, 0},
      {down, kDown, 0, 0, kDown, kDown, 0},
      {full, kFull, 0, 0, kFull, 1, kFull - 1},
  };
  for (const auto &e : kExpected) {
    SCOPED_TRACE(e.server);
    EXPECT_EQ(sample("zelk_heartbeats_received_total", e.server), e.received);
    EXPECT_EQ(sample("zelk_heartbeats_answered_total", e.server), e.answered);
    EXPECT_EQ(sample("zelk_heartbeat_errors_total", "cause=parse," + e.server), e.parse);
    EXPECT_EQ(sample("zelk_heartbeat_errors_total", "cause=no_connection," + e.server),
              e.no_connection);
    for (const char *cause : {"no_place", "statement", "transaction"})
      EXPECT_EQ(sample("zelk_heartbeat_errors_total", std::string("cause=") + cause + "," + e.server),
                0);
    EXPECT_EQ(sample("zelk_heartbeats_queued_total", e.server), e.queued);
    EXPECT_EQ(sample("zelk_heartbeats_dropped_total", e.server), e.dropped);
    // Every heartbeat is timed once; the buckets grow to the last.
    EXPECT_EQ(sample("zelk_heartbeat_duration_seconds_count", e.server), e.received);
    EXPECT_EQ(sample("zelk_heartbeat_duration_seconds_bucket", "le=+Inf," + e.server), e.received);
    // In the Prometheus text each bucket includes the smaller ones, so a lower bound can never
    // hold more than a higher one, and +Inf equals the count.
    EXPECT_LE(sample("zelk_heartbeat_duration_seconds_bucket", "le=0.005," + e.server),
              sample("zelk_heartbeat_duration_seconds_bucket", "le=10.0," + e.server));
    EXPECT_GT(sample("zelk_heartbeat_duration_seconds_sum", e.server), 0);
    // Every client has its reply by now, so no heartbeat holds or awaits a database place.
    EXPECT_EQ(sample("zelk_db_places_in_use", e.server), 0);
    EXPECT_EQ(sample("zelk_db_places_waiting", e.server), 0);
  }
  // zelkDbConcurrency not given: two places per CPU of the server, at least 16.
  EXPECT_EQ(sample("zelk_db_places", main),
            default_places(static_cast<int>(cpus_of_this_thread().size())));
  // The queue directories as they are (children holding each other's file
  // locks write to files of their own).
  for (const auto &q : {std::make_pair(down, "/queue-down"), std::make_pair(full, "/queue-full")}) {
    // Compared with the directory itself rather than with the counters. No heartbeat was sent
    // since the status was read, so both should see the same files.
    auto files = queue_files(web.dir() + q.second);
    double bytes = 0;
    for (const auto &f : files) bytes += f.second;
    EXPECT_GE(files.size(), 1u);
    EXPECT_EQ(sample("zelk_queue_files", q.first), files.size()) << q.first;
    EXPECT_EQ(sample("zelk_queue_bytes", q.first), bytes) << q.first;
  }
  // No heartbeat of the main server was queued. With no file there is no oldest one, and its age
  // reads 0.
  EXPECT_EQ(sample("zelk_queue_files", main), 0);
  EXPECT_EQ(sample("zelk_queue_oldest_age_seconds", main), 0);
  EXPECT_GE(sample("zelk_queue_oldest_age_seconds", full), 0);

  // Each child has its own slot with its open connections, none in use now.
  int children = 0;
  for (const auto &s : m.samples) {
    // The pid is part of the label and not known beforehand, so samples are found by their prefix;
    // rfind with position 0 matches only at the start.
    if (s.first.rfind("zelk_db_connections_open{pid=", 0) == 0) {
      ++children;
      EXPECT_GE(s.second, 1) << s.first;
    }
    if (s.first.rfind("zelk_db_connections_in_use{pid=", 0) == 0) {
      EXPECT_EQ(s.second, 0) << s.first;
    }
  }
  EXPECT_GE(children, 3);

  // Every family says what it is.
  for (const auto &t : m.types) {
    EXPECT_EQ(t.first.rfind("zelk_", 0), 0u) << t.first;
    EXPECT_NE(t.second, "unknown") << t.first;
    EXPECT_FALSE(m.helps[t.first].empty()) << t.first;
  }

  // The plain lines: totals over every server.
  reply = get(web.url("/zelk-status?auto"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  auto lines = parse_auto(reply.body);
  // 480 + 30 + 12 + 5 = 527 heartbeats over the three servers, of which 47 got an error reply: 30
  // parse errors and 17 without a connection. Those 17 are also the 13 queued (12 + 1) and the 4
  // dropped.
  const int all = kThreads * kEach + kMalformed + kDown + kFull;
  EXPECT_EQ(lines["Heartbeats"], std::to_string(all));
  EXPECT_EQ(lines["Answered"], std::to_string(kThreads * kEach));
  EXPECT_EQ(lines["ErrorReplies"], std::to_string(kMalformed + kDown + kFull));
  EXPECT_EQ(lines["ErrorsParse"], std::to_string(kMalformed));
  EXPECT_EQ(lines["ErrorsNoConnection"], std::to_string(kDown + kFull));
  EXPECT_EQ(lines["Queued"], std::to_string(kDown + 1));
  EXPECT_EQ(lines["Dropped"], std::to_string(kFull - 1));
  EXPECT_EQ(lines["QueueFiles"], std::to_string(queue_files(web.dir() + "/queue-down").size() +
                                               queue_files(web.dir() + "/queue-full").size()));
  EXPECT_EQ(lines["DbConnectionsInUse"], "0");
}

// Without zelkDbConcurrency the database places are two per CPU the server
// may run on, as its start leaves them (taskset, a cpuset), and at least 16;
// the directive, where given, holds as it is, 0 (no limit) included.
TEST_F(StatusLocation, DatabasePlacesByDefaultAreTwoPerCpuOfTheServerAndAtLeastSixteen) {
  // Taken before any case narrows the affinity, so the cases choose from the full list and `n` is
  // the widest one possible.
  const std::vector<int> all = cpus_of_this_thread();
  ASSERT_FALSE(all.empty());
  const int n = static_cast<int>(all.size());
  // 8 and 9 CPUs lie on either side of the point where two per CPU overtakes the minimum of 16.
  // The directive wins in both directions: 7 stays below the minimum, and 0 is reported as 0 and
  // not replaced by the default.
  const struct {
    int cpus;
    const char *directive;
    int places;
  } kCases[] = {
      {1, "", 16}, {2, "", 16}, {8, "", 16}, {9, "", 18}, {n, "", default_places(n)},
      {1, "zelkDbConcurrency 7\n", 7},
      {n, "zelkDbConcurrency 0\n", 0},
  };
  for (const auto &c : kCases) {
    if (c.cpus > n) continue;  // a machine with fewer CPUs than the case
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, \"" + c.directive + "\"");
    HttpdConfig config = HttpdConfig::for_database(db);
    config.extra = std::string(c.directive) +
                   "<Location /zelk-status>\n  SetHandler zelk-status\n</Location>\n";
    cpu_set_t narrow, before;
    CPU_ZERO(&narrow);
    // Takes the first allowed CPUs by their real numbers; counting from 0 could name CPUs this
    // process may not use, and setting the affinity would fail or leave fewer than the case wants.
    for (int i = 0; i < c.cpus; ++i) CPU_SET(all[i], &narrow);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
    Httpd web(config);  // forked from this thread: it starts on those CPUs
    // Restored right after the server has started and before any check of it can end the test. The
    // following cases and the client calls then run on all CPUs again, while the server keeps the
    // narrow set it inherited.
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    ASSERT_TRUE(web.running()) << web.error_log();
    // The cases share one database, so from the second server on the host is already known; the
    // reply is the same.
    ASSERT_EQ(http_post(web.url(), heartbeat("SN1", "m1")).body, kNewHostReply);
    HttpReply reply = get(web.url("/zelk-status?format=prometheus"));
    ASSERT_EQ(reply.status, 200);
    ParsedMetrics m = parse_prometheus(reply.body, web.dir());
    EXPECT_EQ(m.at("zelk_db_places{server=127.0.0.1}"), c.places);
  }
}

TEST_F(StatusLocation, AnswersTheFormatAskedFor) {
  HttpdConfig config = HttpdConfig::for_database(db);
  // `Require ip` comes from this module. The address it names is not the one the test's requests
  // come from, so that location must refuse them.
  config.extra = "LoadModule authz_host_module /usr/lib/apache2/modules/mod_authz_host.so\n"
                 "<Location /zelk-status>\n  SetHandler zelk-status\n</Location>\n"
                 "<Location /private-status>\n  SetHandler zelk-status\n"
                 "  Require ip 192.0.2.1\n</Location>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  ASSERT_EQ(http_post(web.url(), heartbeat("SN1", "m1")).body, kNewHostReply);
  // One heartbeat was sent, so each format must show the count 1. The newlines around the plain
  // and Prometheus texts make them match a whole line, so a count of 10 would not pass. The Accept
  // header that prefers OpenMetrics still gets the 0.0.4 text format.
  const struct {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string type;
    std::string contains;
  } kCases[] = {
      {"/zelk-status", {}, 200, "text/html; charset=utf-8", "<td>127.0.0.1</td><td>1</td>"},
      {"/zelk-status?auto", {}, 200, "text/plain; charset=utf-8", "\nHeartbeats: 1\n"},
      {"/zelk-status?format=prometheus", {}, 200, "text/plain; version=0.0.4; charset=utf-8",
       "\nzelk_heartbeats_received_total{server=\"127.0.0.1\"} 1\n"},
      {"/zelk-status",
       {"Accept: application/openmetrics-text;version=1.0.0;q=0.8,text/plain;version=0.0.4;q=0.5"},
       200, "text/plain; version=0.0.4; charset=utf-8", "# TYPE zelk_heartbeat_duration_seconds histogram\n"},
      {"/zelk-status", {"Accept: text/html"}, 200, "text/html; charset=utf-8", "<h2>Servers</h2>"},
      // The operator's protection applies: not from this address.
      {"/private-status", {}, 403, "", ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = get(web.url(c.path), c.headers);
    EXPECT_EQ(reply.status, c.status);
    // A refused request is checked for its status alone; type and content are the web server's own
    // error page.
    if (c.status != 200) continue;
    EXPECT_EQ(reply.content_type, c.type);
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
    // No database parameters, whatever the format.
    EXPECT_EQ(reply.body.find("sock="), std::string::npos);
    EXPECT_EQ(reply.body.find(db.params()), std::string::npos);
  }
  // Only GET.
  HttpReply post = http_post(web.url("/zelk-status"), "x");
  EXPECT_EQ(post.status, 405);
}

// Each way a heartbeat can fail is counted under its own cause, once, and
// the failed ones are queued: a heartbeat refused for its content, one that
// finds no database place within the wait (the only place held by a
// heartbeat waiting on a row lock), and one whose statement fails.
TEST_F(StatusLocation, EachFailureIsCountedUnderItsCause) {
  // The hosts exist beforehand, so another connection can lock G1's row before any heartbeat
  // arrives.
  db.exec("INSERT INTO Hosts (serialno, mac) VALUES ('G1', 'g1'), ('G2', 'g2'), ('G3', 'g3')");
  HttpdConfig config = HttpdConfig::for_database(db);
  config.extra = "zelkDbConcurrency 1\n"
                 "<Location /zelk-status>\n  SetHandler zelk-status\n</Location>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  // Each call makes a new request, so the numbers can be polled while heartbeats hang. This works
  // only because the status answers without needing the single database place.
  auto totals = [&] { return parse_auto(get(web.url("/zelk-status?auto")).body); };

  // Refused for its content: counted with the unreadable ones.
  HttpReply refused = http_post(web.url(), "<heartbeat version=\"1\"><serial-number>G1"
                                           "</serial-number><mac-address>g1</mac-address>"
                                           "</heartbeat>");
  ASSERT_NE(refused.body.find("Bad protocol version"), std::string::npos) << refused.body;

  // No place: another connection holds G1's row, G1's heartbeat holds the place.
  apr_pool_t *pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  const apr_dbd_driver_t *driver = nullptr;
  ASSERT_EQ(apr_dbd_get_driver(pool, "mysql", &driver), APR_SUCCESS);
  apr_dbd_t *lock = db.open_connection(pool);
  ASSERT_NE(lock, nullptr);
  int nrows = 0;
  // The transaction keeps the row lock until ROLLBACK. The name 'held' also marks this statement,
  // so that the process list query below can leave it out, and the rollback undoes it.
  ASSERT_EQ(apr_dbd_query(driver, lock, &nrows, "BEGIN"), 0);
  ASSERT_EQ(apr_dbd_query(driver, lock, &nrows, "UPDATE Hosts SET name = 'held' WHERE serialno = 'G1'"), 0);
  HttpReply first;
  // `first` is written by this thread and read only after the join.
  std::thread held([&] { first = http_post(web.url(), heartbeat("G1", "g1")); });
  for (int i = 0; i < 1000 && totals()["DbPlacesInUse"] != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(totals()["DbPlacesInUse"], "1");
  // A place can be in use before the statement has reached the row lock. This counts the
  // collector's own UPDATE in the process list, so G2 is sent only once G1 is really stuck. Each
  // of these waits is limited to 1000 polls 10 ms apart.
  auto waiting = [&] {
    return db.count("information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                    "INFO LIKE 'UPDATE Hosts SET%' AND INFO NOT LIKE '%held%'");
  };
  for (int i = 0; i < 1000 && waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<bool> second_done{false};
  HttpReply second;
  std::thread busy([&] {
    second = http_post(web.url(), heartbeat("G2", "g2"));
    second_done = true;
  });
  // The status shows it waiting for the place.
  bool seen_waiting = false;
  for (int i = 0; i < 400 && !second_done && !seen_waiting; ++i) {
    // The waiting count is visible only while G2 is still waiting, so the poll is short and also
    // ends as soon as G2 has its reply.
    seen_waiting = totals()["DbPlacesWaiting"] == "1";
    if (!seen_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen_waiting);
  // G2 must have given up before the lock is released. A rollback before this join would let G1
  // finish and free the place, and G2 could then be answered instead of failing.
  busy.join();
  apr_dbd_query(driver, lock, &nrows, "ROLLBACK");
  // G1 gets its normal reply once the row is free: waiting on a lock delayed it but is no error.
  held.join();
  apr_dbd_close(driver, lock);
  apr_pool_destroy(pool);
  EXPECT_NE(second.body.find("Database busy: no place"), std::string::npos) << second.body;
  EXPECT_EQ(first.body, kNewHostReply);

  // A failing statement: the hosts table is away.
  db.exec("RENAME TABLE Hosts TO HostsAway");
  // Without the table the connection still works and only the statement fails, which sets this
  // cause apart from a missing connection. The table is renamed back before any check, and the
  // same heartbeat then succeeds.
  HttpReply failed = http_post(web.url(), heartbeat("G3", "g3"));
  db.exec("RENAME TABLE HostsAway TO Hosts");
  EXPECT_NE(failed.body.find("<errors>"), std::string::npos) << failed.body;
  EXPECT_EQ(http_post(web.url(), heartbeat("G3", "g3")).body, kNewHostReply);

  auto t = totals();
  // Five heartbeats: the refused one, G1, G2, the failed G3 and the repeated G3. G1 and the
  // repeated G3 are answered; the other three each count under one cause and are queued. The
  // refused one counts as a parse error but is queued, unlike the broken-off documents of the load
  // test.
  const struct {
    const char *key;
    const char *value;
  } kExpected[] = {
      {"Heartbeats", "5"},        {"Answered", "2"},         {"ErrorReplies", "3"},
      {"ErrorsParse", "1"},       {"ErrorsNoPlace", "1"},    {"ErrorsStatement", "1"},
      {"ErrorsNoConnection", "0"}, {"ErrorsTransaction", "0"}, {"Queued", "3"},
      {"DbPlaces", "1"},          {"DbPlacesInUse", "0"},    {"DbPlacesWaiting", "0"},
      {"DbConnectionsInUse", "0"},
  };
  for (const auto &e : kExpected) EXPECT_EQ(t[e.key], e.value) << e.key;
}

// Heartbeats that contend for the same rows deadlock in their transactions:
// each retry is counted by its reason (a statement that lost a deadlock; a
// single server has no certification conflicts), as many as the log tells,
// and every heartbeat ends answered or with its cause.
TEST_F(StatusLocation, DeadlockRetriesAreCountedAsLogged) {
  for (int i = 0; i < 10; ++i)
    db.exec("INSERT INTO Hosts (serialno, mac) VALUES ('C" + std::to_string(i) + "', 'cm" +
            std::to_string(i) + "')");
  HttpdConfig config = HttpdConfig::for_database(db);
  config.extra = "<Location /zelk-status>\n  SetHandler zelk-status\n</Location>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  constexpr int kBodies = 200, kThreads = 32;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The shared counter hands each number to exactly one thread. A thread that draws 200 or
      // more stops, so exactly 200 heartbeats are sent however the threads are scheduled.
      for (int i; (i = next++) < kBodies;) {
        // Even numbers all go to host 0, odd ones to hosts 1, 3, 5, 7 and 9: 14 gives 0 and 17
        // gives 7. Host 0 thus gets 100 of the 200 heartbeats and each odd host 20.
        int host = i % 2 == 0 ? 0 : i % 10;
        // The wifi address is one of three shared by all hosts, so different hosts contend too,
        // while the peer is new each time: 17 gives shared-2 with peer p17.
        std::string topo = "<topology><interface type=\"wifi\" name=\"ra0\" mac=\"shared-" +
                           std::to_string(i % 3) + "\"><peers><peer mac=\"p" + std::to_string(i) +
                           "\"/></peers></interface><interface type=\"eth\" name=\"eth0\" mac=\"e" +
                           std::to_string(host) + "\"/></topology>";
        std::string serial = "C" + std::to_string(host);
        // The reply is not checked, since a heartbeat may end in an error here; the counters below
        // have to account for each one.
        http_post(web.url(), "<heartbeat version=\"2\"><serial-number>" + serial +
                                 "</serial-number><mac-address>cm" + std::to_string(host) +
                                 "</mac-address><dev-state><uptime>" + std::to_string(i) +
                                 "</uptime></dev-state>" + topo + "</heartbeat>");
      }
    });
  for (auto &t : threads) t.join();
  // Read after all clients have finished, so the log and the counters cover the same retries.
  std::string log = web.error_log();
  const double logged = count_lines(log, "Deadlock, heartbeat transaction retried");
  ParsedMetrics m = parse_prometheus(get(web.url("/zelk-status?format=prometheus")).body, web.dir());
  const std::string server = "server=127.0.0.1";
  EXPECT_EQ(m.at("zelk_heartbeat_retries_total{reason=deadlock," + server + "}"), logged);
  EXPECT_EQ(m.at("zelk_heartbeat_retries_total{reason=certification," + server + "}"), 0);
  double errors = 0;
  for (const char *cause : {"parse", "no_connection", "no_place", "statement", "transaction"})
    errors += m.at(std::string("zelk_heartbeat_errors_total{cause=") + cause + "," + server + "}");
  EXPECT_EQ(m.at("zelk_heartbeats_received_total{" + server + "}"), kBodies);
  // A retried heartbeat is still received once and ends once, so answered and errors add up to 200
  // however many retries there were.
  EXPECT_EQ(m.at("zelk_heartbeats_answered_total{" + server + "}") + errors, kBodies);
  EXPECT_EQ(m.at("zelk_heartbeats_queued_total{" + server + "}"), errors);
  // The number of deadlocks depends on scheduling and differs between runs, so it is printed and
  // compared only with the log, not with a fixed value.
  std::cout << "contending heartbeats: " << logged << " deadlock retries, " << errors
            << " error replies\n";
}

// A restart makes a new block: counting starts again from zero, and the
// children of the new generation claim slots in it.
TEST_F(StatusLocation, GracefulRestartStartsTheCountsAgain) {
  HttpdConfig config = HttpdConfig::for_database(db);
  config.extra = "<Location /zelk-status>\n  SetHandler zelk-status\n</Location>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  for (const char *serial : {"SN1", "SN2", "SN3"})
    ASSERT_EQ(http_post(web.url(), heartbeat(serial, serial)).body, kNewHostReply);
  EXPECT_EQ(parse_auto(get(web.url("/zelk-status?auto")).body)["Heartbeats"], "3");
  ASSERT_TRUE(web.graceful_restart()) << web.error_log();
  ASSERT_EQ(http_post(web.url(), heartbeat("SN4", "SN4")).body, kNewHostReply);
  auto lines = parse_auto(get(web.url("/zelk-status?auto")).body);
  // 1 and not 4: only the heartbeat sent after the restart counts, although the hosts of the
  // earlier ones are still in the database.
  EXPECT_EQ(lines["Heartbeats"], "1");
  EXPECT_EQ(lines["Answered"], "1");
  EXPECT_NE(lines["Processes"], "0");
  EXPECT_NE(lines["DbConnectionsOpen"], "0");
}

}  // namespace
