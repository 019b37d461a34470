// Device state, topology, task results and proxy blocks through mod_zelk in
// the real web server: committed together, or rolled back and queued as a
// whole when one of their statements fails, and then replayed by the real
// zelk-submitter, which stores everything but the failing statement.
#include <apr_base64.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "httpd.h"
#include "queue_format.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

const char kRetryLater[] = "Error connecting to database backend, will retry later";

std::string base64(const std::string &bytes) {
  std::string out(apr_base64_encode_len(static_cast<int>(bytes.size())), '\0');
  int n = apr_base64_encode(&out[0], bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n - 1);
  return out;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<std::string> errors_of(const std::string &reply) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = reply.find("<error>", at)) != std::string::npos;) {
    std::size_t end = reply.find("</error>", at);
    out.push_back(reply.substr(at + 7, end - at - 7));
    at = end;
  }
  return out;
}

bool contains(const std::vector<std::string> &list, const std::string &text) {
  for (const auto &s : list)
    if (s == text) return true;
  return false;
}

// Names of the queue files in `dir`.
std::vector<std::string> queue_files(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, kQueuePrefix, kQueuePrefixLen) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

const std::string kConfig = "interface ath0\n  mode ap\n";
const std::string kTrouble("log\0\0\x01\xff" "end\0", 11);

// A proxy's heartbeat with every section of this test; `frequency` goes into
// its device state.
std::string proxy_heartbeat(const std::string &frequency) {
  return "<heartbeat version=\"2\"><serial-number>SNP</serial-number>"
         "<mac-address>px</mac-address><sweap-mac-address>px</sweap-mac-address>"
         "<dev-state><uptime>99</uptime><frequency>" + frequency + "</frequency>"
         "<channel-width level=\"below\">40</channel-width>"
         "<local-stats><signal antenna=\"0\">-40</signal></local-stats></dev-state>"
         "<topology><interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\">"
         "<data type=\"rssi\">-60</data><peers><peer mac=\"p1\"/><peer mac=\"p2\"/></peers>"
         "</interface><interface type=\"wired\" name=\"eth0\" mac=\"ee:01\"/></topology>"
         "<task-result id=\"1\" status=\"ok\" type=\"config-upload\">" + base64(kConfig) +
         "</task-result>"
         "<task-result id=\"2\" status=\"ok\" type=\"troubleshoot-upload\">" + base64(kTrouble) +
         "</task-result>"
         "<task-result id=\"3\" status=\"failed\">no route</task-result></heartbeat>";
}

class SectionsInCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO Hosts (id, serialno, mac) VALUES (5, 'SNP', 'px')");
    db.exec("INSERT INTO Host2Task (idhost, idtask) VALUES (5, 1), (5, 2), (5, 3)");
    db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 1, 1)");
    db.exec("INSERT INTO PropertyMappingProfiles (id, name) VALUES (1, 'P')");
    db.exec("INSERT INTO BasicPropertyMappings (profileId, name, type, value) VALUES "
            "(1, 'NAME', 'fixed', 'n'), (1, 'MAC_ADDRESS', 'oid', '1.1'), "
            "(1, 'LOCATION', 'fixed', 'l'), (1, 'FIRMWARE_REVISION', 'oid', '1.2'), "
            "(1, 'SERIAL_NUMBER', 'oid', '1.3')");
    db.exec("INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, snmpCommunity, "
            "mappingProfileId) VALUES (5, INET_ATON('10.0.0.9'), '2c', 'public', 1)");
  }

  // Everything of the heartbeat except its device state.
  void expect_stored_except_state() {
    EXPECT_EQ(db.scalar("SELECT lastContact IS NOT NULL FROM Hosts WHERE id=5"), "1");
    EXPECT_EQ(db.query("SELECT hostId, name, type, mac, rssi FROM HostInterfaces ORDER BY mac"),
              std::vector<Row>({{"5", "ath0", "wifi", "aa:01", "-60"},
                                {"5", "eth0", "wired", "ee:01", ""}}));
    EXPECT_EQ(db.query("SELECT p.mac FROM HostInterfacePeers p JOIN HostInterfaces i "
                       "ON i.id = p.hostInterfaceId ORDER BY 1"),
              std::vector<Row>({{"p1"}, {"p2"}}));
    EXPECT_EQ(db.query("SELECT hostid, taskid, cfg FROM CfgBackup"),
              std::vector<Row>({{"5", "1", kConfig}}));
    EXPECT_EQ(db.query("SELECT hostid, taskid, HEX(data) FROM TroubleshootFile"),
              std::vector<Row>({{"5", "2", hex(kTrouble)}}));
    EXPECT_EQ(db.query("SELECT idtask, status, message, dateCompleted IS NOT NULL "
                       "FROM Host2Task ORDER BY idtask"),
              std::vector<Row>({{"1", "ok", std::nullopt, "1"},
                                {"2", "ok", std::nullopt, "1"},
                                {"3", "failed", "no route", "1"}}));
  }

  TestDatabase db;
};

TEST_F(SectionsInCollector, EverySectionIsCommittedWithTheHeartbeat) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(), proxy_heartbeat("5180"));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(errors_of(r.body).empty()) << r.body;
  EXPECT_NE(r.body.find("\t<mappings version=\"1.0\">\n\t\t<mapping>\r\n\t\t\t<name>P</name>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\t<devices>\n\t\t<device>\r\n\t\t\t<ip-address>10.0.0.9</ip-address>"),
            std::string::npos)
      << r.body;
  const std::string tail = "\n\t</devices>\n</heartbeat-reply>\n";
  ASSERT_GT(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);

  expect_stored_except_state();
  EXPECT_EQ(db.query("SELECT uptime, frequency, channelWidth, channelWidthAboveBelow, "
                     "signalLevel0 FROM HostState WHERE hostId=5"),
            std::vector<Row>({{"99", "5180", "40", "-", "-40"}}));
  EXPECT_EQ(db.query("SELECT mappingsDirty, devicesDirty FROM Sweaps"),
            std::vector<Row>({{"0", "0"}}));
  EXPECT_TRUE(queue_files(web.queue_dir()).empty());
}

TEST_F(SectionsInCollector, FailingDeviceStateIsRolledBackQueuedAndReplayed) {
  // The frequency does not fit its column: the device-state UPDATE fails.
  const std::string body = proxy_heartbeat(std::string(40, '5'));
  std::vector<std::string> queued;
  {
    Httpd web(HttpdConfig::for_database(db));
    ASSERT_TRUE(web.running()) << web.error_log();
    auto r = http_post(web.url(), body);
    ASSERT_EQ(r.status, 200);
    auto errors = errors_of(r.body);
    ASSERT_FALSE(errors.empty()) << r.body;
    EXPECT_EQ(errors.back(), kRetryLater) << r.body;
    EXPECT_TRUE(contains(errors, "Host (hostId = '5') statt update failed")) << r.body;
    EXPECT_TRUE(contains(errors, "Unable to create/update new entry in HostState table"))
        << r.body;
    EXPECT_EQ(r.body.find("<mappings"), std::string::npos);

    // Nothing of the heartbeat is left behind.
    EXPECT_EQ(db.scalar("SELECT lastContact FROM Hosts WHERE id=5"), std::nullopt);
    EXPECT_EQ(db.count("HostState"), 0);
    EXPECT_EQ(db.count("HostInterfaces"), 0);
    EXPECT_EQ(db.count("HostInterfacePeers"), 0);
    EXPECT_EQ(db.count("CfgBackup"), 0);
    EXPECT_EQ(db.count("TroubleshootFile"), 0);
    EXPECT_EQ(db.count("Host2Task WHERE dateCompleted IS NOT NULL OR status IS NOT NULL"), 0);
    EXPECT_EQ(db.query("SELECT mappingsDirty, devicesDirty FROM Sweaps"),
              std::vector<Row>({{"1", "1"}}));

    // The heartbeat was queued whole.
    std::vector<std::string> names = queue_files(web.queue_dir());
    ASSERT_EQ(names.size(), 1u);
    for (const auto &n : names) queued.push_back(read_file(web.queue_dir() + "/" + n));
    EXPECT_NE(queued[0].find(base64(kTrouble)), std::string::npos);
    web.stop();
  }

  // The submitter replays it without a transaction: every statement but the
  // failing one takes effect.
  SubmitterProcess submitter(db.params());
  const std::string file = submitter.queue_file(0);
  {
    std::ofstream out(file, std::ios::binary);
    out << queued[0];
  }
  submitter.start({"-f", "-vv"});
  ASSERT_TRUE(wait_gone(file)) << submitter.log();
  submitter.stop(SIGTERM);
  expect_stored_except_state();
  // The row was made, but the update with the reported values failed.
  EXPECT_EQ(db.query("SELECT uptime, frequency FROM HostState WHERE hostId=5"),
            std::vector<Row>({{std::nullopt, std::nullopt}}));
  EXPECT_NE(submitter.log().find("Host (hostId = '5') statt update failed"), std::string::npos)
      << submitter.log();
  // Nobody heard the replay's reply: the proxy's blocks wait for its next
  // heartbeat, so their flags stay set.
  EXPECT_EQ(db.query("SELECT mappingsDirty, devicesDirty FROM Sweaps"),
            std::vector<Row>({{"1", "1"}}));
}

// A failing statement of any of these sections fails the heartbeat as a
// whole, also in the sections that only log their failures: nothing stays,
// the heartbeat is queued and the proxy's flags stay set for the next one.
TEST_F(SectionsInCollector, FailingStatementOfAnySectionFailsTheHeartbeat) {
  struct Case {
    const char *table;
    const char *event;
  } cases[] = {
      {"HostInterfacePeers", "INSERT"},  // topology: a peer
      {"TroubleshootFile", "INSERT"},    // task results: the byte upload
      {"Sweaps", "UPDATE"},              // proxy blocks: clearing a flag
  };
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  size_t records = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.table);
    db.exec("DROP TRIGGER IF EXISTS refuse");
    db.exec(std::string("CREATE TRIGGER refuse BEFORE ") + c.event + " ON " + c.table +
            " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused here'");
    auto r = http_post(web.url(), proxy_heartbeat("5180"));
    ASSERT_EQ(r.status, 200);
    auto errors = errors_of(r.body);
    ASSERT_FALSE(errors.empty()) << r.body;
    EXPECT_EQ(errors.back(), kRetryLater) << r.body;
    EXPECT_TRUE(contains(errors, "refused here")) << r.body;
    EXPECT_EQ(db.scalar("SELECT lastContact FROM Hosts WHERE id=5"), std::nullopt);
    EXPECT_EQ(db.count("HostState"), 0);
    EXPECT_EQ(db.count("HostInterfaces"), 0);
    EXPECT_EQ(db.count("CfgBackup"), 0);
    EXPECT_EQ(db.count("Host2Task WHERE dateCompleted IS NOT NULL"), 0);
    EXPECT_EQ(db.query("SELECT mappingsDirty, devicesDirty FROM Sweaps"),
              std::vector<Row>({{"1", "1"}}));
    std::string all;
    for (const auto &n : queue_files(web.queue_dir()))
      all += read_file(web.queue_dir() + "/" + n);
    size_t n = 0;
    for (size_t at = 0; (at = all.find(kQueueSeparator, at)) != std::string::npos; ++n)
      at += kQueueSeparatorLen;
    EXPECT_EQ(n, ++records);
  }
  // Without the refusal the same heartbeat goes through.
  db.exec("DROP TRIGGER refuse");
  auto r = http_post(web.url(), proxy_heartbeat("5180"));
  EXPECT_TRUE(errors_of(r.body).empty()) << r.body;
  expect_stored_except_state();
}

}  // namespace
