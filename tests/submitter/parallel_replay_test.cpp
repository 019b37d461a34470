// Replay on several threads, with the real zelk-submitter process: the rows
// of a file of interleaved devices are those of the one-thread replay, each
// device's last heartbeat is the one stored, the file goes only after its last
// record is stored, records failing every try are set aside among stored
// ones, and a stop in the middle of a file leaves every record whole or not
// begun. Also the choice of the thread for a record, called directly.
#include <signal.h>
#include <sys/stat.h>

#include <apr_general.h>
#include <apr_pools.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console_records.h"
#include "queue_files.h"
#include "replay_workers.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

constexpr long kQueuedAt = 1700000000;
constexpr int kDevices = 6;
constexpr int kBeats = 20;

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Device d's MAC address; odd beats write it in capitals, which the database
// takes for the same address.
std::string mac_of(int d, int seq) {
  std::string mac = "00:0a:0b:0c:0d:e" + std::to_string(d);
  if (seq % 2) std::transform(mac.begin(), mac.end(), mac.begin(), ::toupper);
  return mac;
}

// The value that encodes device and beat: statistic, alarm value and uptime.
long value_of(int d, int seq) { return d * 1000L + seq; }

std::string device_beat(int d, int seq) {
  const std::string v = std::to_string(value_of(d, seq));
  return "<heartbeat version=\"2\">\n\t<serial-number>SN-P" + std::to_string(d) +
         "</serial-number>\n\t<mac-address>" + mac_of(d, seq) +
         "</mac-address>\n\t<location>loc-" + v + "</location>\n\t<statistics><stat id=\"12\">" +
         v + "</stat></statistics>\n\t<alarms><alarm id=\"7\" value=\"" + v +
         "\"/></alarms>\n\t<dev-state><uptime>" + v + "</uptime></dev-state>\n</heartbeat>";
}

// Queue file `number` with beats of `devices` devices interleaved (beat i is
// device i % devices), each with a request time of its own. Returns the
// record texts in file order.
std::vector<std::string> write_interleaved(const std::string &dir, int number, int devices,
                                           int beats) {
  std::vector<std::string> texts;
  for (int i = 0; i < devices * beats; ++i) {
    auto t = write_queue(dir, number, {device_beat(i % devices, i / devices)}, kQueuedAt + i);
    texts.push_back(t[0]);
  }
  return texts;
}

// What a replay leaves, without ids and the times of the replay itself.
struct Contents {
  std::vector<Row> hosts, stats, alarms, state;
  bool operator==(const Contents &o) const {
    return hosts == o.hosts && stats == o.stats && alarms == o.alarms && state == o.state;
  }
};

Contents contents_of(TestDatabase &db) {
  Contents c;
  c.hosts = db.query("SELECT serialno, mac, location FROM Hosts ORDER BY serialno");
  c.stats = db.query(
      "SELECT h.serialno, s.statsid, UNIX_TIMESTAMP(s.time), s.value FROM Stats s "
      "JOIN Hosts h ON h.id = s.hostid ORDER BY 1, 2, 3, 4");
  c.alarms = db.query(
      "SELECT h.serialno, UNIX_TIMESTAMP(a.time), a.alarmid, a.msg, a.status, a.value, "
      "a.cleared, a.emailed, a.secondaryValue FROM Alarms a JOIN Hosts h ON h.id = a.hostid "
      "ORDER BY 1, 2, 3, 6");
  c.state = db.query(
      "SELECT h.serialno, st.signalLevel0, st.transmitPower, st.uptime, st.frequency, "
      "st.wirelessStatus FROM HostState st JOIN Hosts h ON h.id = st.hostId ORDER BY 1");
  return c;
}

std::string dump(const std::vector<Row> &rows) {
  std::string out;
  for (const auto &r : rows) {
    for (const auto &v : r) out += (v ? *v : "NULL") + "|";
    out += "\n";
  }
  return out;
}

// Splits the rejected file into its records' heartbeat texts.
std::vector<std::string> rejected_records(const std::string &text) {
  std::vector<std::string> out;
  const std::string end = "\n" + separator_line();
  for (size_t pos = 0, next; (next = text.find(end, pos)) != std::string::npos;
       pos = next + end.size())
    out.push_back(text.substr(pos, next - pos));
  return out;
}

class ParallelReplay : public ::testing::Test {
 protected:
  void SetUp() override { apr_initialize(); }
  void TearDown() override { apr_terminate(); }

  static void prepare(TestDatabase &db) {
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto'), "
            "('SystemLanguageId', '1')");
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (12, '1.3.6.1.2.1.1.3.0', 'uptime')");
    db.exec("INSERT INTO AlarmDefinition (id, oid, name) VALUES (7, '', 'link')");
  }
};

TEST(ReplayWorkerChoice, OneThreadPerDeviceAsTheDatabaseComparesAddresses) {
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  auto worker = [&](const std::string &xml, int count) {
    apr_xml_doc *doc = parse_xml(pool, xml);
    EXPECT_NE(doc, nullptr) << xml;
    return replay_worker_for(pool, doc, count);
  };
  auto beat = [](const std::string &inner) {
    return "<heartbeat version=\"2\">" + inner + "</heartbeat>";
  };
  const std::string base = beat("<mac-address>00:1a:2b:3c:4d:5e</mac-address>");
  const int of_base = worker(base, 16);
  const struct {
    const char *inner;
    bool same;
  } kCases[] = {
      {"<mac-address>00:1A:2B:3C:4D:5E</mac-address>", true},
      {"<mac-address>00:1a:2B:3c:4D:5e   </mac-address>", true},
      {"<serial-number>other</serial-number><mac-address>00:1a:2b:3c:4d:5e</mac-address>", true},
      // Split by an entity reference: the joined text counts.
      {"<mac-address>00:1a:2b&#x3a;3c:4d:5e</mac-address>", true},
      // The last occurrence counts, as for the host lookup.
      {"<mac-address>ff</mac-address><mac-address>00:1a:2b:3c:4d:5e</mac-address>", true},
  };
  for (const auto &c : kCases) EXPECT_EQ(worker(beat(c.inner), 16), of_base) << c.inner;

  // Without an address, unparsed, or one thread: thread 0.
  EXPECT_EQ(worker(beat("<serial-number>SN</serial-number>"), 16), 0);
  EXPECT_EQ(replay_worker_for(pool, nullptr, 16), 0);
  EXPECT_EQ(worker(base, 1), 0);

  // Addresses of many devices spread over every thread, each in range.
  std::map<int, int> per_worker;
  for (int d = 0; d < 400; ++d) {
    int w = worker(beat("<mac-address>00:0a:0b:0c:" + std::to_string(d) + "</mac-address>"), 8);
    ASSERT_GE(w, 0);
    ASSERT_LT(w, 8);
    ++per_worker[w];
  }
  EXPECT_EQ(per_worker.size(), 8u);
  for (const auto &pw : per_worker) EXPECT_GT(pw.second, 20) << "thread " << pw.first;
  // The devices of the tests below are not all on one of 4 threads.
  std::set<int> used;
  for (int d = 0; d < kDevices; ++d)
    used.insert(worker(beat("<mac-address>" + mac_of(d, 0) + "</mac-address>"), 4));
  EXPECT_GT(used.size(), 1u);
  apr_pool_destroy(pool);
  apr_terminate();
}

TEST_F(ParallelReplay, SameRowsAsOneThreadAndTheFileGoesAfterItsLastRecord) {
  // Device 0's first sample is held two seconds: with several threads, the
  // other devices' rows come first. Its last one is held one second: the
  // main thread has read the whole file long before it is stored.
  const char *kSlow =
      "CREATE TRIGGER slow BEFORE INSERT ON Stats FOR EACH ROW BEGIN "
      "IF NEW.value = 0 THEN DO SLEEP(2); END IF; "
      "IF NEW.value = 19 THEN DO SLEEP(1); END IF; END";
  TestDatabase sequential, parallel;
  Contents contents[2];
  TestDatabase *dbs[2] = {&sequential, &parallel};
  const int workers[2] = {1, 4};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(workers[run]);
    TestDatabase &db = *dbs[run];
    prepare(db);
    db.exec(kSlow);
    SubmitterProcess p(db.params());
    p.add_config("zelkReplayWorkers " + std::to_string(workers[run]));
    write_interleaved(p.queue_dir(), 1, kDevices, kBeats);
    p.start({"-f", "-v"});
    // The moment the file goes, every record is stored.
    ASSERT_TRUE(wait_gone(p.queue_file(1), 60)) << p.log();
    EXPECT_EQ(db.count("Stats"), kDevices * kBeats);
    EXPECT_EQ(db.count("Alarms"), kDevices * kBeats);
    ASSERT_TRUE(p.wait_for("Polling directory", 2)) << p.log();
    EXPECT_EQ(p.stop(SIGTERM), 0);
    contents[run] = contents_of(db);

    // Each device ends with its last beat's state.
    for (int d = 0; d < kDevices; ++d) {
      const std::string last = std::to_string(value_of(d, kBeats - 1));
      const std::string where = "serialno = 'SN-P" + std::to_string(d) + "'";
      EXPECT_EQ(db.scalar("SELECT location FROM Hosts WHERE " + where), "loc-" + last);
      EXPECT_EQ(db.scalar("SELECT mac FROM Hosts WHERE " + where), mac_of(d, kBeats - 1));
      EXPECT_EQ(db.scalar("SELECT uptime FROM HostState JOIN Hosts ON Hosts.id = "
                          "HostState.hostId WHERE " + where),
                last);
    }
    EXPECT_EQ(db.count("Hosts"), kDevices);

    // One record per write: the replay threads' messages (one warning per
    // heartbeat without topology) each whole, and nothing but stamped
    // records in the log.
    std::string log = p.log();
    EXPECT_EQ(count_lines(log, ": Tag <topology> not found in hb from device\n"), kDevices * kBeats)
        << log;
    for (const auto &m : console_messages(log)) {
      EXPECT_NE(m.rfind("<unstamped>", 0), 0u) << m;
      EXPECT_EQ(m.find('\n'), m.size() - 1) << m;
    }
    EXPECT_EQ(p.count("Connected to mysql database backend\n"), 2);
    EXPECT_EQ(p.count("Closing connection to mysql database backend\n"), 2);
    EXPECT_FALSE(file_exists(p.queue_dir() + "/zelkrejected"));

    // Stored side by side: another device's sample got in before device 0's
    // first; one after the other, device 0's first beat (the file's first
    // record) is stored first.
    auto first_id = db.scalar("SELECT MIN(id) FROM Stats");
    auto device0 = db.scalar("SELECT MIN(s.id) FROM Stats s JOIN Hosts h ON h.id = s.hostid "
                             "WHERE h.serialno = 'SN-P0'");
    if (workers[run] == 1) {
      EXPECT_EQ(first_id, device0);
    } else {
      EXPECT_NE(first_id, device0);
    }
  }
  EXPECT_TRUE(contents[0] == contents[1])
      << "one thread:\n" << dump(contents[0].stats) << dump(contents[0].alarms)
      << dump(contents[0].state) << dump(contents[0].hosts) << "four threads:\n"
      << dump(contents[1].stats) << dump(contents[1].alarms) << dump(contents[1].state)
      << dump(contents[1].hosts);
  EXPECT_EQ(contents[1].stats.size(), static_cast<size_t>(kDevices * kBeats));
}

TEST_F(ParallelReplay, RecordsFailingEveryTryAreSetAsideAmongStoredOnes) {
  TestDatabase db;
  prepare(db);
  // The bad device can never be registered.
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON Hosts FOR EACH ROW BEGIN "
          "IF NEW.serialno = 'SN-BAD' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'; "
          "END IF; END");
  SubmitterProcess p(db.params());
  p.add_config("zelkReplayWorkers 4");
  const std::string malformed = "<heartbeat version=\"2\"><mac-address>x</heartbeat>";
  std::vector<std::string> bad;
  for (int i = 0; i < 5 * 10; ++i) {
    write_queue(p.queue_dir(), 1, {device_beat(1 + i % 5, i / 5)}, kQueuedAt + i);
    if (i == 12 || i == 37)
      bad.push_back(write_queue(p.queue_dir(), 1, {heartbeat("SN-BAD", "m-bad")}, kQueuedAt)[0]);
    if (i == 20) write_raw_records(p.queue_dir(), 1, {malformed});
  }
  p.start({"-f"});
  ASSERT_TRUE(wait_gone(p.queue_file(1), 60)) << p.log();
  ASSERT_TRUE(p.wait_for("Polling directory", 2)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);

  EXPECT_EQ(db.count("Stats"), 50);
  EXPECT_EQ(db.count("Hosts"), 5);
  const std::string rejected = p.queue_dir() + "/zelkrejected";
  auto records = rejected_records(read_file(rejected));
  ASSERT_EQ(records.size(), 3u) << read_file(rejected);
  // The bad device's records in their order; the malformed one anywhere.
  records.erase(std::find(records.begin(), records.end(), malformed));
  EXPECT_EQ(records, bad);
  EXPECT_EQ(p.count("Heartbeat could not be saved to database, record set aside in " + rejected +
                    "\n"),
            2)
      << p.log();
  EXPECT_EQ(p.count("Heartbeat XML parse error, record set aside in " + rejected + "\n"), 1);
  EXPECT_EQ(p.count("Retry saving heartbeat data to database\n"), 4);
}

TEST_F(ParallelReplay, RecordThatCannotBeSetAsideEndsTheProgramAndKeepsTheFile) {
  TestDatabase db;
  prepare(db);
  SubmitterProcess p(db.params());
  p.add_config("zelkReplayWorkers 4");
  // The rejected file cannot be written: a folder has its name.
  const std::string rejected = p.queue_dir() + "/zelkrejected";
  ASSERT_EQ(mkdir(rejected.c_str(), 0700), 0);
  for (int i = 0; i < 60; ++i) {
    write_queue(p.queue_dir(), 1, {device_beat(i % kDevices, i / kDevices)}, kQueuedAt + i);
    if (i == 30) write_raw_records(p.queue_dir(), 1, {"<heartbeat version=\"2\">"});
  }
  p.start({"-f"});
  for (int i = 0; i < 1000 && p.running(); ++i) pause_s(0.02);
  EXPECT_EQ(p.stop(SIGKILL), 1) << p.log();
  EXPECT_EQ(p.count("Cannot set heartbeat aside in " + rejected + ". Is a directory\n"), 1)
      << p.log();
  EXPECT_TRUE(file_exists(p.queue_file(1)));
  EXPECT_EQ(p.count("Removed"), 0);
  // Whatever was stored is whole.
  std::map<std::string, int> stats, alarms;
  for (const auto &r : db.query("SELECT CAST(value AS SIGNED) FROM Stats")) ++stats[*r[0]];
  for (const auto &r : db.query("SELECT CAST(value AS SIGNED) FROM Alarms")) ++alarms[*r[0]];
  EXPECT_EQ(stats, alarms);
}

TEST_F(ParallelReplay, StopInTheMiddleLeavesTheFileAndEveryRecordWholeOrNotBegun) {
  TestDatabase db;
  prepare(db);
  // Every sample takes a moment: the stop comes with records under way.
  db.exec("CREATE TRIGGER slow BEFORE INSERT ON Stats FOR EACH ROW DO SLEEP(0.05)");
  SubmitterProcess p(db.params());
  p.add_config("zelkReplayWorkers 4");
  write_interleaved(p.queue_dir(), 1, kDevices, kBeats);
  // A record is whole when its sample, alarm and state all got in.
  auto check_whole = [&](bool all_present) {
    std::map<std::string, int> stats, alarms;
    for (const auto &r : db.query("SELECT CAST(value AS SIGNED) FROM Stats")) ++stats[*r[0]];
    for (const auto &r : db.query("SELECT CAST(value AS SIGNED) FROM Alarms")) ++alarms[*r[0]];
    EXPECT_EQ(stats, alarms);
    if (all_present) {
      EXPECT_EQ(stats.size(), static_cast<size_t>(kDevices * kBeats));
    }
    return stats.size();
  };

  p.start({"-f"});
  for (int i = 0; i < 500 && db.count("Stats") < 12; ++i) pause_s(0.02);
  ASSERT_GE(db.count("Stats"), 12) << p.log();
  EXPECT_EQ(p.stop(SIGTERM, 20), 0);
  EXPECT_TRUE(file_exists(p.queue_file(1)));
  EXPECT_EQ(p.count("Removed"), 0);
  EXPECT_EQ(p.count("Closing connection to mysql database backend\n"), 1) << p.log();
  EXPECT_EQ(p.count("Stopped by signal\n"), 1);
  size_t stored = check_whole(false);
  EXPECT_LT(stored, static_cast<size_t>(kDevices * kBeats));
  // Each device's stored beats are its first ones, without a gap.
  for (int d = 0; d < kDevices; ++d) {
    auto rows = db.query("SELECT CAST(s.value AS SIGNED) FROM Stats s JOIN Hosts h ON "
                         "h.id = s.hostid WHERE h.serialno = 'SN-P" + std::to_string(d) +
                         "' ORDER BY s.value");
    for (size_t k = 0; k < rows.size(); ++k)
      EXPECT_EQ(*rows[k][0], std::to_string(value_of(d, static_cast<int>(k)))) << d;
  }

  // The next run replays the file from its start.
  db.exec("DROP TRIGGER slow");
  p.start({"-f"});
  ASSERT_TRUE(wait_gone(p.queue_file(1), 60)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  check_whole(true);
  EXPECT_EQ(db.count("Stats"), static_cast<long>(kDevices * kBeats + stored));
}

}  // namespace
