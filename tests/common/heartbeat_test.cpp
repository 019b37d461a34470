// The heartbeat driver: envelope, identity and status, host lookup,
// registration and the SNMP-proxy check, on the real database.
#include <gtest/gtest.h>

#include "heartbeat.h"
#include "heartbeat_run.h"
#include "sections.h"

using namespace zelk_test;

namespace {

class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
  }
  TestDatabase db;
};

std::string hb(const std::string &body, const char *version = "2") {
  return std::string("<heartbeat version=\"") + version + "\">" + body + "</heartbeat>";
}

const char *kReplyStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n";

TEST_F(Heartbeat, EnvelopeAndVersion) {
  struct Case {
    const char *xml;
    bool logs_version;
  } cases[] = {
      {"<heartbeats version=\"2\"><mac-address>m</mac-address></heartbeats>", false},
      {"<Heartbeat version=\"2\"><mac-address>m</mac-address></Heartbeat>", false},
      {"<heartbeat version=\"1\"><mac-address>m</mac-address></heartbeat>", true},
      {"<heartbeat><mac-address>m</mac-address></heartbeat>", true},
      {"<heartbeat version=\"2 \"><mac-address>m</mac-address></heartbeat>", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.xml);
    auto r = run_heartbeat(db, c.xml);
    EXPECT_EQ(r.status, APR_EGENERAL);
    EXPECT_FALSE(r.reply_set);
    if (c.logs_version) {
      ASSERT_EQ(r.log.size(), 1u);
      EXPECT_EQ(r.log[0].level, 3);
      EXPECT_EQ(r.log[0].text, "Bad protocol version");
    } else {
      EXPECT_TRUE(r.log.empty());
    }
  }
  EXPECT_EQ(db.count("Hosts"), 0);
}

TEST_F(Heartbeat, NewDeviceIsRegisteredWithItsStatus) {
  auto r = run_heartbeat(
      db, hb("<serial-number>SN1</serial-number><mac-address>00:11</mac-address>"
             "<device-name>ap-1</device-name><firmware-revision>1.2.3</firmware-revision>"
             "<ip-address>10.1.2.3</ip-address><location>roof</location>"
             "<coordinates latitude=\"\" longitude=\"23.5\"/><req-time>1700000000</req-time>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(r.reply, std::string(kReplyStart) +
                         "\t<heartbeat-interval>300</heartbeat-interval>\n"
                         "\t<requested-statistics>\n\t</requested-statistics>\n"
                         "\t<requested-alarms>\n\t</requested-alarms>\n</heartbeat-reply>\n");
  auto rows = db.query(
      "SELECT serialno, mac, name, registered, firmware, INET_NTOA(ipaddr), location, "
      "latitude, longitude, lastContact IS NOT NULL, effectiveHBInterval FROM Hosts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Row({"SN1", "00:11", "ap-1", "1", "1.2.3", "10.1.2.3", "roof", std::nullopt,
                          "23.5", "1", std::nullopt}));
}

TEST_F(Heartbeat, LookupBySerialAndMacOrMacAlone) {
  db.exec("INSERT INTO Hosts (id, serialno, mac, hbinterval, effectiveHBInterval) VALUES "
          "(7, 'SN7', 'aa', 60, 10)");
  // Without a serial number the MAC address alone finds the host.
  auto r = run_heartbeat(db, hb("<mac-address>aa</mac-address>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_NE(r.reply.find("<heartbeat-interval>60</heartbeat-interval>"), std::string::npos);
  EXPECT_EQ(db.count("Hosts"), 1);
  // A heartbeat without status elements still clears effectiveHBInterval.
  EXPECT_EQ(db.scalar("SELECT effectiveHBInterval IS NULL AND lastContact IS NOT NULL "
                      "FROM Hosts WHERE id=7"),
            "1");
  // With a serial number both must match: another serial is a new device.
  r = run_heartbeat(db, hb("<serial-number>SN8</serial-number><mac-address>aa</mac-address>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.count("Hosts"), 2);
  EXPECT_EQ(db.count("Hosts WHERE serialno='SN8' AND mac='aa'"), 1);
}

TEST_F(Heartbeat, DeviceWithSerialIsFoundByItsStatusUpdate) {
  // A device with a serial number is found by its status update, which gives
  // its row's id back: no look-up of its own; the interval comes with the
  // reply's requested items. Reply and rows are those of the look-up first;
  // a device it does not find is looked up and registered as before.
  struct Case {
    const char *serial;
    const char *mac;
    const char *interval;  // in the reply
    int hosts;             // rows after it
    long statements;       // sent by the heartbeat in its transaction
  } cases[] = {
      // SET autocommit, UPDATE, the sweep of a heartbeat without interfaces,
      // the reply's read, COMMIT.
      {"SN7", "aa", "60", 2, 5},
      {"SN8", "bb", "", 2, 5},
      // Matched as the unique key matches; the MAC address takes the reported case.
      {"SN7", "AA", "60", 2, 5},
      // Not found: the update changes nothing, then the look-up, the mode,
      // the registration, the look-up of the new row and the update by id.
      {"SN9", "aa", "300", 3, 10},
      {"SN7", "bb", "300", 3, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.serial) + " " + c.mac);
    db.exec("DELETE FROM Hosts");
    db.exec("INSERT INTO Hosts (id, serialno, mac, name, hbinterval, effectiveHBInterval) VALUES "
            "(7, 'SN7', 'aa', 'old', 60, 10), (8, 'SN8', 'bb', 'old', NULL, NULL)");
    HeartbeatContext hc(db);
    long before = session_status(hc.get(), "Questions");
    bool committed = false;
    auto r = run_heartbeat_in_transaction(
        hc,
        hb(std::string("<serial-number>") + c.serial + "</serial-number><mac-address>" + c.mac +
           "</mac-address><device-name>new</device-name>"),
        &committed);
    // Less the SHOW that reads the counter.
    EXPECT_EQ(session_status(hc.get(), "Questions") - before - 1, c.statements);
    ASSERT_TRUE(committed) << log_dump();
    EXPECT_EQ(r.reply, std::string(kReplyStart) + "\t<heartbeat-interval>" + c.interval +
                           "</heartbeat-interval>\n"
                           "\t<requested-statistics>\n\t</requested-statistics>\n"
                           "\t<requested-alarms>\n\t</requested-alarms>\n</heartbeat-reply>\n");
    EXPECT_EQ(db.count("Hosts"), c.hosts);
    EXPECT_EQ(db.query("SELECT mac, name, lastContact IS NOT NULL, effectiveHBInterval FROM Hosts "
                       "WHERE serialno = '" + std::string(c.serial) + "' AND mac = '" + c.mac +
                       "'"),
              std::vector<Row>({{c.mac, "new", "1", std::nullopt}}));
    EXPECT_EQ(db.count("Hosts WHERE name = 'old'"), c.hosts - 1);
  }
}

TEST_F(Heartbeat, StatusUpdateFindsOnlyTheDeviceOfItsOwnStatement) {
  // On one connection, as the pool gives it to heartbeat after heartbeat: the
  // id the update gives back is its own statement's, also when the row did
  // not change (the same heartbeat again within its second), and never the
  // one an earlier statement set.
  db.exec("INSERT INTO Hosts (id, serialno, mac, hbinterval) VALUES (7, 'SN7', 'aa', 60)");
  HeartbeatContext hc(db);
  struct Step {
    const char *serial;
    const char *mac;
    int hosts;
  } const steps[] = {{"SN7", "aa", 1}, {"SN7", "aa", 1}, {"SN9", "bb", 2}, {"SN7", "aa", 2},
                     {"SN10", "cc", 3}};
  for (const auto &step : steps) {
    SCOPED_TRACE(std::string(step.serial) + " " + step.mac);
    bool committed = false;
    auto r = run_heartbeat_in_transaction(
        hc,
        hb(std::string("<serial-number>") + step.serial + "</serial-number><mac-address>" +
           step.mac + "</mac-address><location>" + step.serial + "</location>"),
        &committed);
    ASSERT_TRUE(committed) << log_dump();
    EXPECT_EQ(db.count("Hosts"), step.hosts);
    EXPECT_EQ(db.scalar("SELECT location FROM Hosts WHERE serialno = '" +
                        std::string(step.serial) + "' AND mac = '" + step.mac + "'"),
              step.serial);
    EXPECT_EQ(db.count("Hosts WHERE location IS NOT NULL AND location <> serialno"), 0);
  }
}

TEST_F(Heartbeat, NullIntervalGivesEmptyElement) {
  db.exec("INSERT INTO Hosts (id, mac, hbinterval) VALUES (3, 'bb', NULL)");
  auto r = run_heartbeat(db, hb("<mac-address>bb</mac-address>"));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.reply, std::string(kReplyStart) +
                         "\t<heartbeat-interval></heartbeat-interval>\n"
                         "\t<requested-statistics>\n\t</requested-statistics>\n"
                         "\t<requested-alarms>\n\t</requested-alarms>\n</heartbeat-reply>\n");
}

TEST_F(Heartbeat, RegistrationModes) {
  struct Case {
    const char *mode;  // null: no row
    apr_status_t status;
    const char *registered;  // null: no host
    const char *message;     // null: nothing logged
  } cases[] = {
      {"auto", 0, "1", nullptr},
      {"manual", 0, "0", nullptr},
      {nullptr, 0, "0", "Unknown '(null)' registration mode"},
      {"Auto", APR_EGENERAL, nullptr, "Unknown 'Auto' registration mode"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(no row)");
    db.exec("DELETE FROM Hosts");
    db.exec("DELETE FROM SystemSettings");
    if (c.mode)
      db.exec(std::string("INSERT INTO SystemSettings (`key`, value) VALUES "
                          "('RegistrationMode', '") + c.mode + "')");
    auto r = run_heartbeat(db, hb("<mac-address>cc</mac-address>"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(db.scalar("SELECT registered FROM Hosts WHERE mac='cc'"),
              c.registered ? Value(c.registered) : std::nullopt);
    // Sections without their elements add warnings; only errors count here.
    std::vector<LogLine> errors;
    for (const auto &l : r.log)
      if (l.level <= 3) errors.push_back(l);
    if (c.message) {
      ASSERT_EQ(errors.size(), 1u) << log_dump();
      EXPECT_EQ(errors[0].level, 3);
      EXPECT_EQ(errors[0].text, c.message);
    } else {
      EXPECT_TRUE(errors.empty()) << log_dump();
    }
  }
}

TEST_F(Heartbeat, NewDeviceBehindProxy) {
  db.exec("INSERT INTO Hosts (id, mac) VALUES (1, 'proxy')");
  db.exec("INSERT INTO SweapDevices (sweapId, ipAddress) VALUES (1, INET_ATON('10.0.0.5'))");

  // Not listed by the proxy: the default reply, nothing written.
  auto r = run_heartbeat(db, hb("<mac-address>dev</mac-address><ip-address>10.0.0.6</ip-address>"
                                "<sweap-mac-address>proxy</sweap-mac-address>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(r.reply, kDefaultReply);
  EXPECT_EQ(db.count("Hosts"), 1);

  // Listed: registered and linked to its SweapDevices row.
  r = run_heartbeat(db, hb("<mac-address>dev</mac-address><ip-address>10.0.0.5</ip-address>"
                           "<sweap-mac-address>proxy</sweap-mac-address>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  auto id = db.scalar("SELECT id FROM Hosts WHERE mac='dev'");
  ASSERT_TRUE(id);
  EXPECT_EQ(db.scalar("SELECT hostId FROM SweapDevices"), id);

  // Its own MAC address as proxy MAC: registered like a device without a proxy.
  r = run_heartbeat(db, hb("<mac-address>self</mac-address><ip-address>10.9.9.9</ip-address>"
                           "<sweap-mac-address>self</sweap-mac-address>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.count("Hosts WHERE mac='self'"), 1);
}

TEST_F(Heartbeat, ProxyCheckFailureIsReported) {
  db.exec("DROP TABLE SweapDevices");
  auto r = run_heartbeat(db, hb("<mac-address>dev</mac-address><ip-address>10.0.0.6</ip-address>"
                                "<sweap-mac-address>proxy</sweap-mac-address>"));
  EXPECT_EQ(r.status, 1146);
  EXPECT_TRUE(was_logged(3, "Check for SweapDevices record failed")) << log_dump();
  EXPECT_FALSE(r.reply_set);
}

TEST_F(Heartbeat, ValuesWithQuotesAndBackslashesAreStoredLiterally) {
  const std::string nasty = "a'b\\\"c'); DROP TABLE Hosts; -- %_";
  std::string esc;
  for (char c : nasty) esc += c == '"' ? std::string("&quot;") : std::string(1, c);
  auto r = run_heartbeat(
      db, hb("<serial-number>" + esc + "</serial-number><mac-address>" + esc +
             "</mac-address><device-name>" + esc + "</device-name><location>" + esc +
             "</location>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.query("SELECT serialno, mac, name, location FROM Hosts"),
            std::vector<Row>({{nasty, nasty, nasty, nasty}}));
  // The same device is found again by the same values.
  r = run_heartbeat(db, hb("<serial-number>" + esc + "</serial-number><mac-address>" + esc +
                           "</mac-address>"));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(db.count("Hosts"), 1);
}

TEST_F(Heartbeat, RepeatedAndEmptyElements) {
  auto r = run_heartbeat(db, hb("<mac-address>ee</mac-address><serial-number/>"
                                "<location>first</location><location>last</location>"
                                "<device-name>a&amp;b</device-name><Location>x</Location>"
                                "<firmware-revision/>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  // An empty serial number is the serial number ''; the last location wins.
  EXPECT_EQ(db.query("SELECT serialno, location, name, firmware FROM Hosts"),
            std::vector<Row>({{"", "last", "a&b", ""}}));
}

TEST_F(Heartbeat, RequestTimeIsReadAsDecimal) {
  struct Case {
    const char *text;
    apr_int64_t expect;
  } cases[] = {{"1700000000", 1700000000}, {"  42xyz", 42}, {"word", 0},
               // A time of 0 or before is none: the rows take NOW().
               {"-5", 0}, {"0", 0}};
  for (const auto &c : cases) {
    HeartbeatContext hc(db);
    hc.load(hb(std::string("<req-time>") + c.text + "</req-time>"));
    apr_array_header_t *list = apr_array_make(hc.pool(), 100, sizeof(const char *));
    const char *s = "keep", *m = "keep", *n = "keep", *ip = "keep";
    collect_host_status(hc.get(), list, &s, &m, &n, &ip);
    EXPECT_EQ(hc.get()->req_time, c.expect) << c.text;
    EXPECT_EQ(list->nelts, 0);
    EXPECT_STREQ(s, "keep");
    EXPECT_STREQ(ip, "keep");
  }
}

}  // namespace
