// Device state, topology, task results and proxy blocks through mod_zelk in
// the real web server: committed together; a section that only logs its
// failures loses only its own rows; any other failure rolls the heartbeat
// back and queues it whole; and the real zelk-submitter replays both alike.
#include <apr_base64.h>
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

// The proxy of these tests, its tasks, flags, mappings and one device.
void SetUpDatabase(TestDatabase &db) {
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

class SectionsInCollector : public ::testing::Test {
 protected:
  void SetUp() override { SetUpDatabase(db); }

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
  EXPECT_TRUE(error_reply_messages(r.body).empty()) << r.body;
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
  EXPECT_TRUE(queue_file_names(web.queue_dir()).empty());
}

// What a heartbeat can leave in the tables of this test, as one comparable
// snapshot.
std::vector<Row> snapshot(TestDatabase &db) {
  std::vector<Row> all;
  const char *queries[] = {
      "SELECT 'host', firmware, lastContact IS NOT NULL FROM Hosts WHERE id=5",
      "SELECT 'state', uptime, frequency, channelWidth, signalLevel0 FROM HostState",
      "SELECT 'if', hostId, name, type, mac, rssi FROM HostInterfaces ORDER BY mac",
      "SELECT 'peer', p.mac FROM HostInterfacePeers p JOIN HostInterfaces i "
      "ON i.id = p.hostInterfaceId ORDER BY 2",
      "SELECT 'cfg', hostid, taskid, HEX(cfg) FROM CfgBackup",
      "SELECT 'file', hostid, taskid, HEX(data) FROM TroubleshootFile",
      "SELECT 'task', idtask, status, message, dateCompleted IS NOT NULL FROM Host2Task "
      "ORDER BY idtask",
      "SELECT 'alarm', alarmid, status FROM Alarms ORDER BY id",
      "SELECT 'flags', mappingsDirty, devicesDirty FROM Sweaps",
  };
  for (const char *q : queries)
    for (auto &row : db.query(q)) all.push_back(row);
  return all;
}

// The rows of one section, to show that a failure left them as they were.
struct SectionCase {
  const char *what;
  bool soft;             // the section only logs its failures
  std::string prepare;   // statement run before the heartbeat, or empty
  std::string frequency; // the device state's frequency
  std::string extra;     // more elements of the heartbeat
  const char *own_rows;  // a query over the rows of the failing section
};

const SectionCase kSectionCases[] = {
    {"device state: a value longer than any column takes", true, "", std::string(300, '5'),
     "", "SELECT * FROM HostState"},
    {"topology: a peer the database refuses", true,
     "CREATE TRIGGER refuse BEFORE INSERT ON HostInterfacePeers FOR EACH ROW "
     "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused here'",
     "5180", "", "SELECT * FROM HostInterfaces"},
    {"proxy blocks: clearing a flag refused", true,
     "CREATE TRIGGER refuse BEFORE UPDATE ON Sweaps FOR EACH ROW "
     "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused here'",
     "5180", "", "SELECT * FROM Sweaps"},
    {"status update: a firmware revision too long", false, "", "5180",
     "<firmware-revision>" + std::string(300, 'f') + "</firmware-revision>", nullptr},
    {"alarms: a status too long", false, "", "5180",
     "<alarms><alarm id=\"7\" status=\"" + std::string(300, 's') + "\"/></alarms>", nullptr},
    {"task results: the byte upload refused", false,
     "CREATE TRIGGER refuse BEFORE INSERT ON TroubleshootFile FOR EACH ROW "
     "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused here'",
     "5180", "", nullptr},
};

std::string section_heartbeat(const SectionCase &c) {
  std::string body = proxy_heartbeat(c.frequency);
  body.insert(body.find("<dev-state>"), c.extra);
  return body;
}

// A section that only logs its failures loses its own rows and nothing else:
// normal reply, nothing queued. A failure anywhere else fails the heartbeat:
// error reply, nothing stored, queued whole. Replayed by the real submitter,
// a soft failure stores what the collector stores; a hard one stores all
// but the failing statement.
TEST_F(SectionsInCollector, SoftSectionsLoseOnlyTheirOwnRowsHardOnesFailTheHeartbeat) {
  for (const auto &c : kSectionCases) {
    SCOPED_TRACE(c.what);
    TestDatabase fresh;
    SetUpDatabase(fresh);
    if (!c.prepare.empty()) fresh.exec(c.prepare);
    std::vector<Row> own_before;
    if (c.own_rows) own_before = fresh.query(c.own_rows);
    const std::string body = section_heartbeat(c);

    std::vector<Row> collected;
    {
      Httpd web(HttpdConfig::for_database(fresh));
      ASSERT_TRUE(web.running()) << web.error_log();
      auto r = http_post(web.url(), body);
      ASSERT_EQ(r.status, 200);
      auto errors = error_reply_messages(r.body);
      if (c.soft) {
        EXPECT_TRUE(errors.empty()) << r.body;
        EXPECT_NE(r.body.find("\t<mappings version=\"1.0\">"), std::string::npos) << r.body;
        EXPECT_TRUE(queue_file_names(web.queue_dir()).empty());
        EXPECT_EQ(fresh.query(c.own_rows), own_before);
        // Everything else of the heartbeat is there.
        EXPECT_EQ(fresh.scalar("SELECT lastContact IS NOT NULL FROM Hosts WHERE id=5"), "1");
        EXPECT_EQ(fresh.count("CfgBackup"), 1);
        EXPECT_EQ(fresh.count("TroubleshootFile"), 1);
        EXPECT_EQ(fresh.count("Host2Task WHERE dateCompleted IS NOT NULL"), 3);
        if (std::string(c.own_rows).find("HostState") == std::string::npos) {
          EXPECT_EQ(fresh.count("HostState WHERE frequency = '5180'"), 1);
        }
        if (std::string(c.own_rows).find("HostInterfaces") == std::string::npos) {
          EXPECT_EQ(fresh.count("HostInterfacePeers"), 2);
        }
        collected = snapshot(fresh);
      } else {
        ASSERT_FALSE(errors.empty()) << r.body;
        EXPECT_EQ(errors.back(), kRetryLater) << r.body;
        EXPECT_EQ(fresh.scalar("SELECT lastContact FROM Hosts WHERE id=5"), std::nullopt);
        EXPECT_EQ(fresh.count("HostState"), 0);
        EXPECT_EQ(fresh.count("HostInterfaces"), 0);
        EXPECT_EQ(fresh.count("CfgBackup"), 0);
        EXPECT_EQ(fresh.count("Alarms"), 0);
        EXPECT_EQ(fresh.count("Host2Task WHERE dateCompleted IS NOT NULL"), 0);
        EXPECT_EQ(fresh.query("SELECT mappingsDirty, devicesDirty FROM Sweaps"),
                  std::vector<Row>({{"1", "1"}}));
        EXPECT_EQ(queue_file_names(web.queue_dir()).size(), 1u);
      }
      web.stop();
    }

    // The same heartbeat replayed by the submitter into a database set up
    // the same way.
    TestDatabase replayed;
    SetUpDatabase(replayed);
    if (!c.prepare.empty()) replayed.exec(c.prepare);
    const std::string log =
        replay_queue_text(replayed.params(), body + "\n" + kQueueSeparator + "\n");
    if (c.soft) {
      // Committed in one transaction, like the collector, but the proxy's
      // blocks wait for a heartbeat whose reply reaches the proxy.
      std::vector<Row> expected = collected;
      for (auto &row : expected)
        if (row[0] == "flags") row = Row{"flags", "1", "1"};
      EXPECT_EQ(snapshot(replayed), expected) << log;
    } else {
      // Statement by statement, three times, up to the step that fails;
      // then the record is set aside for the operator.
      EXPECT_NE(log.find("Heartbeat could not be saved to database, record set aside"),
                std::string::npos)
          << log;
    }
  }
}

// The proxy link of a device behind a proxy only logs its failure: the
// device's heartbeat is stored and answered normally, the link stays as it was.
TEST_F(SectionsInCollector, RefusedProxyLinkLosesOnlyTheLink) {
  db.exec("INSERT INTO Hosts (id, serialno, mac) VALUES (6, 'SND', 'dv')");
  db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON SweapDevices FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused here'");
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(),
                     "<heartbeat version=\"2\"><serial-number>SND</serial-number>"
                     "<mac-address>dv</mac-address><ip-address>10.0.0.9</ip-address>"
                     "<sweap-mac-address>px</sweap-mac-address>"
                     "<dev-state><uptime>7</uptime></dev-state></heartbeat>");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(error_reply_messages(r.body).empty()) << r.body;
  EXPECT_NE(r.body.find("</heartbeat-reply>"), std::string::npos) << r.body;
  EXPECT_EQ(db.scalar("SELECT lastContact IS NOT NULL FROM Hosts WHERE id=6"), "1");
  EXPECT_EQ(db.query("SELECT uptime FROM HostState WHERE hostId=6"), std::vector<Row>({{"7"}}));
  EXPECT_EQ(db.query("SELECT hostId FROM SweapDevices"), std::vector<Row>({{std::nullopt}}));
  EXPECT_TRUE(queue_file_names(web.queue_dir()).empty());
  web.stop();
  EXPECT_NE(web.error_log().find("refused here"), std::string::npos) << web.error_log();
}

// Uploads are bytes: a configuration that is not UTF-8 is stored whole.
TEST_F(SectionsInCollector, UploadThatIsNotUtf8IsStoredWhole) {
  const std::string bytes("cfg \xff\xfe\xc3(\x80 end\n", 13);
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(),
                     "<heartbeat version=\"2\"><serial-number>SNP</serial-number>"
                     "<mac-address>px</mac-address>"
                     "<task-result id=\"1\" status=\"ok\" type=\"config-upload\">" +
                         base64(bytes) + "</task-result></heartbeat>");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(error_reply_messages(r.body).empty()) << r.body;
  EXPECT_EQ(db.query("SELECT HEX(cfg) FROM CfgBackup"), std::vector<Row>({{hex(bytes)}}));
}

// A soft failure followed by a deadlock in the same heartbeat: the deadlock
// rolls the heartbeat back whole, and it is run again and committed.
TEST_F(SectionsInCollector, DeadlockAfterASoftFailureRetriesTheWholeHeartbeat) {
  // The counter lives outside the transaction, so the first interface insert
  // alone reports a deadlock.
  db.exec("CREATE TABLE deadlock_once (n INT) ENGINE=MyISAM");
  db.exec("INSERT INTO deadlock_once VALUES (1)");
  db.exec("CREATE TRIGGER deadlock BEFORE INSERT ON HostInterfaces FOR EACH ROW BEGIN "
          "IF (SELECT n FROM deadlock_once) > 0 THEN UPDATE deadlock_once SET n = n - 1; "
          "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found'; "
          "END IF; END");
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(), proxy_heartbeat(std::string(300, '5')));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(error_reply_messages(r.body).empty()) << r.body;
  EXPECT_EQ(db.scalar("SELECT n FROM deadlock_once"), "0");
  EXPECT_EQ(db.count("HostState"), 0);
  EXPECT_EQ(db.count("HostInterfaces"), 2);
  EXPECT_EQ(db.count("HostInterfacePeers"), 2);
  EXPECT_EQ(db.count("CfgBackup"), 1);
  EXPECT_TRUE(queue_file_names(web.queue_dir()).empty());
  web.stop();
  EXPECT_NE(web.error_log().find("Deadlock, heartbeat transaction retried"), std::string::npos)
      << web.error_log();
}

}  // namespace
