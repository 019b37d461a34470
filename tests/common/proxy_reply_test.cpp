// SNMP proxy blocks: the mappings and devices blocks of a proxy's reply and
// the flags in Sweaps, through process_heartbeat on the real database.
#include <gtest/gtest.h>

#include "heartbeat.h"
#include "heartbeat_run.h"
#include "proxy_reply.h"

using namespace zelk_test;

namespace {

// Runs whole heartbeats against a real database and checks which SNMP proxy blocks end up in the
// reply. A test first fills Sweaps, the profile tables and SweapDevices through the shared db
// member, then sends a heartbeat, cuts the proxy blocks out of the reply text and reads the two
// dirty flags back. Seeding has to come before the heartbeat, because the blocks and the flag
// changes both result from what the tables hold at that moment. The last two tests leave the reply
// aside and call the flag reader and the name check directly.
class ProxyReply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Host 5 acts as the proxy and host 7 as a device behind it; the ids come back as hostId in
    // Sweaps and sweapId in SweapDevices.
    db.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'px'), (7, 'dev')");
  }
  // With the defaults the host names its own MAC address as its proxy's, which is what makes it
  // the proxy. A null proxy_mac leaves the element out altogether instead of sending it empty.
  HeartbeatResult proxy_beat(const char *mac = "px", const char *proxy_mac = "px") {
    std::string body = std::string("<mac-address>") + mac + "</mac-address>";
    if (proxy_mac) body += std::string("<sweap-mac-address>") + proxy_mac + "</sweap-mac-address>";
    return run_heartbeat(db, "<heartbeat version=\"2\">" + body + "</heartbeat>");
  }
  // Gives mappingsDirty, then devicesDirty, as text. Without a Sweaps row the result is an empty
  // Row, so a comparison with two values fails cleanly instead of indexing into nothing.
  Row flags(int host = 5) {
    auto rows = db.query("SELECT mappingsDirty, devicesDirty FROM Sweaps WHERE hostId=" +
                         std::to_string(host));
    return rows.empty() ? Row() : rows[0];
  }
  // Each entry of rows is a ready-made SQL list of name, type and value with its own quotes, which
  // lets a caller pass a bare NULL. The profile name is quoted here, so it must not contain a
  // quote itself.
  void add_profile(int id, const char *name, const std::vector<const char *> &rows) {
    db.exec("INSERT INTO PropertyMappingProfiles (id, name) VALUES (" + std::to_string(id) +
            ", '" + name + "')");
    for (const char *r : rows)
      db.exec("INSERT INTO BasicPropertyMappings (profileId, name, type, value) VALUES (" +
              std::to_string(id) + ", " + r + ")");
  }
  // The device entries of the proxy in the order in which the server returns
  // the rows of the join (the statement has no ORDER BY).
  std::string devices_in_row_order() {
    std::string out;
    int n = 0;
    auto rows = db.query(
        "SELECT INET_NTOA(ipAddress), snmpVersion, snmpCommunity, name FROM SweapDevices, "
        "PropertyMappingProfiles WHERE sweapId = '5' AND mappingProfileId = "
        "PropertyMappingProfiles.id");
    for (const auto &row : rows) {
      ++n;
      if (*row[0] == "10.0.0.1") {
        out += "\t\t<device>\r\n\t\t\t<ip-address>10.0.0.1</ip-address>\r\n"
               "\t\t\t<snmp-version>2c</snmp-version>\r\n\t\t\t<community>public</community>\r\n"
               "\t\t\t<mapping-name>B</mapping-name>\r\n\t\t</device>\n";
      } else {
        out += "\t\t<device>\r\n\t\t\t<ip-address>10.0.0.2</ip-address>\r\n"
               "\t\t\t<snmp-version>1</snmp-version>\r\n\t\t\t<community>private</community>\r\n"
               "\t\t\t<mapping-name>A</mapping-name>\r\n\t\t</device>\n";
      }
    }
    EXPECT_EQ(n, 2);
    return out;
  }
  TestDatabase db;
};

// The proxy blocks of a reply: everything after the last line of the other
// sections, up to the end of the reply. Empty when there is none.
std::string proxy_part(const std::string &reply) {
  // Keeps the smaller of the two positions, so the result starts at whichever block comes first.
  size_t at = std::string::npos;
  for (const char *start : {"\n\t<mappings version=", "\n\t<devices>"}) {
    size_t p = reply.find(start);
    if (p != std::string::npos && (at == std::string::npos || p < at)) at = p;
  }
  // The match begins at the newline before the block; adding 1 drops it, and the text starts with
  // the tab. The closing heartbeat-reply tag is included whenever a block was found.
  return at == std::string::npos ? "" : reply.substr(at + 1);
}

// One row for each of the five required names, with fixed and oid types mixed, so a profile with
// these rows qualifies.
const std::vector<const char *> kFullProfile = {
    "'NAME', 'fixed', 'dev'", "'MAC_ADDRESS', 'oid', '1.3.6.1.2.1.2.2.1.6.1'",
    "'LOCATION', 'oid', '1.3.6.1.2.1.1.6.0'", "'FIRMWARE_REVISION', 'fixed', '2.0'",
    "'SERIAL_NUMBER', 'oid', '1.2.3'"};

TEST_F(ProxyReply, BlocksAreSentByteForByteAndFlagsCleared) {
  db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 1, 1)");
  add_profile(1, "A", {"'NAME', 'fixed', 'a&b'", "'MAC_ADDRESS', 'oid', '1.1'",
                       "'LOCATION', 'fixed', 'roof'", "'FIRMWARE_REVISION', 'oid', '1.2'",
                       "'SERIAL_NUMBER', 'fixed', 'S'"});
  // The COLOR row has a type other than fixed or oid, and the expected text has no variable for
  // it. UPTIME is not required but is sent.
  add_profile(2, "B", {"'UPTIME', 'oid', '1.3.6.1.2.1.1.3.0'", "'NAME', 'oid', '1.5'",
                       "'MAC_ADDRESS', 'fixed', '00:11'", "'COLOR', 'string', 'red'",
                       "'LOCATION', 'oid', '1.6'", "'FIRMWARE_REVISION', 'fixed', '2'",
                       "'SERIAL_NUMBER', 'oid', '1.7'"});
  db.exec("INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, snmpCommunity, "
          "mappingProfileId) VALUES (5, INET_ATON('10.0.0.1'), '2c', 'public', 2), "
          "(5, INET_ATON('10.0.0.2'), '1', 'private', 1), "
          "(5, INET_ATON('10.0.0.3'), '1', 'gone', 99), "
          "(6, INET_ATON('10.0.0.4'), '1', 'other proxy', 1)");

  auto r = proxy_beat();
  ASSERT_EQ(r.status, 0) << log_dump();
  // Profile B, with id 2, is expected before A, with id 1. A fixed row becomes a value element and
  // an oid row an oid element; a transformation follows only the oid of UPTIME and of MAC_ADDRESS,
  // so B's fixed MAC address has none. The mix of CRLF and bare LF line ends is part of the
  // expected bytes.
  const std::string expect =
      std::string("\t<mappings version=\"1.0\">\n"
      "\t\t<mapping>\r\n\t\t\t<name>B</name>\r\n\t\t\t<mappers>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>UPTIME</name>\r\n"
      "\t\t\t\t\t<oid>1.3.6.1.2.1.1.3.0</oid>\r\n"
      "\t\t\t\t\t<transformation>timeticks-to-seconds</transformation>\r\n"
      "\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>NAME</name>\r\n\t\t\t\t\t<oid>1.5</oid>\r\n"
      "\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>MAC_ADDRESS</name>\r\n"
      "\t\t\t\t\t<value>00:11</value>\r\n\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>LOCATION</name>\r\n\t\t\t\t\t<oid>1.6</oid>\r\n"
      "\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>FIRMWARE_REVISION</name>\r\n"
      "\t\t\t\t\t<value>2</value>\r\n\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>SERIAL_NUMBER</name>\r\n"
      "\t\t\t\t\t<oid>1.7</oid>\r\n\t\t\t\t</variable>\n"
      "\t\t\t</mappers>\r\n\t\t</mapping>\n"
      "\t\t<mapping>\r\n\t\t\t<name>A</name>\r\n\t\t\t<mappers>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>NAME</name>\r\n"
      "\t\t\t\t\t<value>a&amp;b</value>\r\n\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>MAC_ADDRESS</name>\r\n"
      "\t\t\t\t\t<oid>1.1</oid>\r\n"
      "\t\t\t\t\t<transformation>format-mac-address</transformation>\r\n"
      "\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>LOCATION</name>\r\n"
      "\t\t\t\t\t<value>roof</value>\r\n\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>FIRMWARE_REVISION</name>\r\n"
      "\t\t\t\t\t<oid>1.2</oid>\r\n\t\t\t\t</variable>\n"
      "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>SERIAL_NUMBER</name>\r\n"
      "\t\t\t\t\t<value>S</value>\r\n\t\t\t\t</variable>\n"
      "\t\t\t</mappers>\r\n\t\t</mapping>\n"
      "\t</mappings>\n") +
      "\t<devices>\n" +
      devices_in_row_order() +
      "\t</devices>\n"
      "</heartbeat-reply>\n";
  EXPECT_EQ(proxy_part(r.reply), expect) << r.reply;
  EXPECT_EQ(flags(), Row({"0", "0"}));

  // Sent once: the next heartbeat has neither block.
  r = proxy_beat();
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(proxy_part(r.reply), "") << r.reply;
  // The closing tag is 18 characters, and a newline on each side makes 20.
  EXPECT_EQ(r.reply.substr(r.reply.size() - 20), "\n</heartbeat-reply>\n");
}

TEST_F(ProxyReply, RequiredNamesDecideWhetherAProfileIsSent) {
  // The cases show that rows are counted, not distinct names: five rows named NAME are enough. A
  // row counts only if its name is a required one in the exact case and its type is fixed or oid.
  // "four of five" also has five rows, but UPTIME does not count, which leaves four.
  struct Case {
    const char *what;
    std::vector<const char *> rows;
    bool sent;
  } cases[] = {
      {"all five", kFullProfile, true},
      {"four of five", {"'NAME', 'fixed', 'n'", "'LOCATION', 'fixed', 'l'",
                        "'MAC_ADDRESS', 'oid', '1'", "'SERIAL_NUMBER', 'oid', '2'",
                        "'UPTIME', 'oid', '3'"}, false},
      {"five rows named NAME", {"'NAME', 'fixed', '1'", "'NAME', 'fixed', '2'",
                                "'NAME', 'oid', '3'", "'NAME', 'oid', '4'",
                                "'NAME', 'fixed', '5'"}, true},
      {"a required name of another type", {"'NAME', 'fixed', 'n'", "'LOCATION', 'fixed', 'l'",
                                           "'MAC_ADDRESS', 'oid', '1'",
                                           "'SERIAL_NUMBER', 'oid', '2'",
                                           "'FIRMWARE_REVISION', 'snmp', '3'"}, false},
      {"names in another case", {"'name', 'fixed', 'n'", "'LOCATION', 'fixed', 'l'",
                                 "'MAC_ADDRESS', 'oid', '1'", "'SERIAL_NUMBER', 'oid', '2'",
                                 "'FIRMWARE_REVISION', 'oid', '3'"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The loop shares one database, so the rows of the previous case must go before profile id 1
    // is used again.
    db.exec("DELETE FROM Sweaps");
    db.exec("DELETE FROM PropertyMappingProfiles");
    db.exec("DELETE FROM BasicPropertyMappings");
    db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 1, 0)");
    add_profile(1, "P", c.rows);
    auto r = proxy_beat();
    ASSERT_EQ(r.status, 0) << log_dump();
    std::string part = proxy_part(r.reply);
    EXPECT_EQ(part.find("<name>P</name>") != std::string::npos, c.sent) << r.reply;
    // With no profile that qualifies, even the enclosing mappings element is left out.
    if (!c.sent) {
      EXPECT_EQ(part, "");
    }
    // The flag is cleared either way.
    EXPECT_EQ(flags(), Row({"0", "0"}));
  }
}

TEST_F(ProxyReply, OnlyQualifyingProfilesAreListed) {
  // The flag is 7 here, not 1: a nonzero value counts as set and is put back to 0.
  db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 7, 0)");
  add_profile(1, "first", kFullProfile);
  add_profile(2, "short", {"'NAME', 'fixed', 'x'"});
  add_profile(3, "third", kFullProfile);
  auto r = proxy_beat();
  ASSERT_EQ(r.status, 0) << log_dump();
  std::string part = proxy_part(r.reply);
  size_t third = part.find("<name>third</name>"), first = part.find("<name>first</name>");
  ASSERT_NE(third, std::string::npos) << part;
  ASSERT_NE(first, std::string::npos) << part;
  // Profiles come with the higher id first, so id 3 precedes id 1.
  EXPECT_LT(third, first);
  EXPECT_EQ(part.find("<name>short</name>"), std::string::npos);
  EXPECT_EQ(flags(), Row({"0", "0"}));
}

TEST_F(ProxyReply, DeviceBlockNeedsDevicesWithAllValues) {
  // One NULL column holds back the whole block: in "NULL community" the first device is complete,
  // yet nothing is sent.
  struct Case {
    const char *what;
    const char *devices;  // rows for SweapDevices, or null
    bool sent;
  } cases[] = {
      {"no devices", nullptr, false},
      {"profile deleted", "(5, INET_ATON('10.0.0.1'), '1', 'c', 99)", false},
      {"NULL community", "(5, INET_ATON('10.0.0.1'), '1', 'c', 1), "
                         "(5, INET_ATON('10.0.0.2'), '1', NULL, 1)", false},
      {"NULL version", "(5, INET_ATON('10.0.0.2'), NULL, 'c', 1)", false},
      {"one device", "(5, INET_ATON('10.0.0.1'), '3', 'c', 1)", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    db.exec("DELETE FROM Sweaps");
    db.exec("DELETE FROM SweapDevices");
    db.exec("DELETE FROM PropertyMappingProfiles");
    // The profile has no mapping rows, and "one device" is still sent: the devices block needs
    // only the profile's name.
    db.exec("INSERT INTO PropertyMappingProfiles (id, name) VALUES (1, 'P')");
    db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 0, 1)");
    if (c.devices)
      db.exec(std::string("INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, "
                          "snmpCommunity, mappingProfileId) VALUES ") + c.devices);
    auto r = proxy_beat();
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_EQ(proxy_part(r.reply).empty(), !c.sent) << r.reply;
    // Unlike the mappings flag for a profile that falls short, the devices flag stays at 1 when no
    // block went out, so the devices remain marked as due.
    EXPECT_EQ(flags(), Row({"0", c.sent ? "0" : "1"}));
    // The heartbeat goes on with its full reply either way.
    EXPECT_EQ(r.reply.substr(r.reply.size() - 20), "\n</heartbeat-reply>\n");
  }
}

TEST_F(ProxyReply, NullMappingValueKeepsTheMappingsOut) {
  db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 1, 1)");
  add_profile(1, "P", kFullProfile);
  // Profile P is complete, but the one NULL value in Q keeps both out, and mappingsDirty stays at
  // 1.
  add_profile(2, "Q", {"'NAME', 'fixed', NULL", "'UPTIME', 'oid', '1'"});
  db.exec("INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, snmpCommunity, "
          "mappingProfileId) VALUES (5, INET_ATON('10.0.0.1'), '1', 'c', 1)");
  auto r = proxy_beat();
  ASSERT_EQ(r.status, 0) << log_dump();
  // The devices block still goes out: the failed mappings left the
  // connection ready for the next statements.
  std::string part = proxy_part(r.reply);
  // A reverse search limited to position 0 tests for a prefix: the part must open with the devices
  // block.
  EXPECT_EQ(part.rfind("\t<devices>\n", 0), 0u) << r.reply;
  EXPECT_EQ(r.reply.find("<mappings"), std::string::npos);
  EXPECT_EQ(flags(), Row({"1", "0"}));
}

TEST_F(ProxyReply, OnlyTheProxyItselfGetsBlocks) {
  db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 1, 1), (7, 1, 1)");
  add_profile(1, "P", kFullProfile);
  db.exec("INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, snmpCommunity, "
          "mappingProfileId) VALUES (5, INET_ATON('10.0.0.1'), '1', 'c', 1), "
          "(7, INET_ATON('10.0.0.2'), '1', 'c', 1)");
  // Behind a proxy, and without any proxy MAC address: no blocks.
  for (const char *proxy_mac : {"px", static_cast<const char *>(nullptr)}) {
    auto r = proxy_beat("dev", proxy_mac);
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_EQ(proxy_part(r.reply), "") << r.reply;
  }
  EXPECT_EQ(flags(7), Row({"1", "1"}));
  EXPECT_EQ(flags(5), Row({"1", "1"}));
  // A proxy without a Sweaps row gets neither block.
  db.exec("DELETE FROM Sweaps");
  auto r = proxy_beat();
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(proxy_part(r.reply), "") << r.reply;
}

TEST_F(ProxyReply, ReadProxyFlags) {
  db.exec("INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (5, 3, 0)");
  HeartbeatContext hc(db);
  // Starting from -1 shows that the call writes both outputs, also for host 8, which has no row
  // and reads as 0 and 0 with a success status.
  apr_int32_t m = -1, d = -1;
  EXPECT_EQ(read_proxy_flags(hc.get(), "5", &m, &d), 0);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(d, 0);
  m = d = -1;
  EXPECT_EQ(read_proxy_flags(hc.get(), "8", &m, &d), 0);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(d, 0);
  // A host id that could change the statement is only ever a value.
  EXPECT_EQ(read_proxy_flags(hc.get(), "5' OR '1'='1", &m, &d), 0);
  db.exec("DROP TABLE Sweaps");
  // With the table gone, the server's error number for a missing table comes back as the status.
  EXPECT_EQ(read_proxy_flags(hc.get(), "5", &m, &d), 1146);
}

TEST_F(ProxyReply, RequiredPropertyNames) {
  for (const char *n : {"MAC_ADDRESS", "NAME", "LOCATION", "FIRMWARE_REVISION", "SERIAL_NUMBER"})
    EXPECT_TRUE(is_required_property(n)) << n;
  // The match is exact: another case, a trailing space, a mere prefix and a longer name are all
  // refused.
  for (const char *n : {"UPTIME", "name", "NAME ", "", "MAC", "SERIAL_NUMBERS"})
    EXPECT_FALSE(is_required_property(n)) << n;
  EXPECT_FALSE(is_required_property(nullptr));
}

}  // namespace
