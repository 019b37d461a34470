// Device state: the HostState row of a host after heartbeats with and without
// a dev-state, through process_heartbeat on the real database.
#include <gtest/gtest.h>

#include "db.h"
#include "dev_state.h"
#include "heartbeat.h"
#include "heartbeat_run.h"

using namespace zelk_test;

namespace {

constexpr const char kHostId[] = "5";

// True when anything was logged at level 3 or below (warnings of sections
// whose elements are absent do not count).
bool logged_errors(const HeartbeatResult &r) {
  for (const auto &l : r.log)
    if (l.level <= 3) return true;
  return false;
}

class DevState : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
    db.exec("INSERT INTO Hosts (id, mac, serialno) VALUES (5, 'm5', 's5')");
  }
  virtual bool in_transaction() const { return false; }
  virtual bool with_serial() const { return false; }
  HeartbeatResult beat(const std::string &body) {
    std::string xml = "<heartbeat version=\"2\"><mac-address>m5</mac-address>" +
                      std::string(with_serial() ? "<serial-number>s5</serial-number>" : "") +
                      body + "</heartbeat>";
    auto r = run_heartbeat_in_mode(db, xml, in_transaction());
    // The status update of the same heartbeat, whichever statement wrote it.
    EXPECT_EQ(db.count("Hosts WHERE id = 5 AND lastContact IS NOT NULL"), 1);
    db.exec("UPDATE Hosts SET lastContact = NULL");
    return r;
  }
  Value column(const std::string &col) {
    return db.scalar("SELECT " + col + " FROM HostState WHERE hostId=5");
  }
  // A full row from earlier heartbeats, with every column set.
  void seed_row() {
    db.exec("INSERT INTO HostState (hostId, updated, signalLevel0, signalLevel1, signalLevel2, "
            "remoteSignalLevel0, remoteSignalLevel1, remoteSignalLevel2, transmitPower, "
            "RemoteTransmitPower, remoteIPAddress, uptime, frequency, wirelessStatus, "
            "ethernetStatus, dataRate, encryptionEnabled, channelWidth, channelWidthAboveBelow) "
            "VALUES (5, '2001-01-01 00:00:00', 's0', 's1', 's2', 'r0', 'r1', 'r2', 'tp', 'rtp', "
            "INET_ATON('1.1.1.1'), 'up', 'fr', 'ws', 'es', 'dr', 'en', '80', '-')");
  }
  TestDatabase db;
};

// The tests of DevStateModes run statement by statement (as the submitter
// replays at last) and inside one transaction (as the collector runs every
// heartbeat), where the row is reset and set by one statement, or, for a
// known device with a serial number and a row, by its status update. Every
// mode must end with the same rows.
struct Mode {
  bool in_transaction, serial;
};
class DevStateModes : public DevState, public ::testing::WithParamInterface<Mode> {
 protected:
  bool in_transaction() const override { return GetParam().in_transaction; }
  bool with_serial() const override { return GetParam().serial; }
};

INSTANTIATE_TEST_SUITE_P(Modes, DevStateModes,
                         ::testing::Values(Mode{false, false}, Mode{true, false},
                                           Mode{false, true}, Mode{true, true}),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                           return heartbeat_mode_name(info.param.in_transaction) +
                                  (info.param.serial ? "WithSerial" : "");
                         });

const char *kAllColumns =
    "SELECT signalLevel0, signalLevel1, signalLevel2, remoteSignalLevel0, remoteSignalLevel1, "
    "remoteSignalLevel2, transmitPower, RemoteTransmitPower, INET_NTOA(remoteIPAddress), uptime, "
    "frequency, wirelessStatus, ethernetStatus, dataRate, encryptionEnabled, channelWidth, "
    "channelWidthAboveBelow FROM HostState WHERE hostId=5";

TEST_P(DevStateModes, WithoutDevStateTheRowStaysAsItWas) {
  seed_row();
  auto before = db.query(std::string(kAllColumns));
  auto r = beat("");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_TRUE(was_logged(4, "Tag <dev-state> not found in hb from device")) << log_dump();
  EXPECT_EQ(db.query(kAllColumns), before);
  EXPECT_EQ(column("updated"), "2001-01-01 00:00:00");

  // A host without a row gets none.
  db.exec("DELETE FROM HostState");
  r = beat("");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(db.count("HostState"), 0);
}

TEST_P(DevStateModes, EveryReportedColumnIsStored) {
  auto r = beat(
      "<dev-state><uptime>1234</uptime><frequency>5180</frequency>"
      "<wireless-status>up</wireless-status><ethernet-status>100FD</ethernet-status>"
      "<data-rate>300</data-rate><encryption>wpa2</encryption>"
      "<channel-width level=\"above\">40</channel-width>"
      "<local-stats><signal antenna=\"0\">-40</signal><signal antenna=\"1\">-41</signal>"
      "<signal antenna=\"2\">-42</signal><transmit-power>20</transmit-power>"
      "<ip-address>9.9.9.9</ip-address></local-stats>"
      "<remote-state><signal antenna=\"0\">-50</signal><signal antenna=\"1\">-51</signal>"
      "<signal antenna=\"2\">-52</signal><transmit-power>17</transmit-power>"
      "<ip-address>10.0.0.2</ip-address></remote-state>"
      "<unknown>x</unknown></dev-state>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_FALSE(logged_errors(r)) << log_dump();
  EXPECT_EQ(db.query(kAllColumns),
            std::vector<Row>({{"-40", "-41", "-42", "-50", "-51", "-52", "20", "17", "10.0.0.2",
                               "1234", "5180", "up", "100FD", "300", "wpa2", "40", "+"}}));
}

TEST_P(DevStateModes, ChannelWidthRules) {
  struct Case {
    const char *element;
    Value width;  // expected channelWidth (the seeded row has '80')
    Value side;   // expected channelWidthAboveBelow (seeded '-')
  } cases[] = {
      {"<channel-width level=\"above\">40</channel-width>", "40", "+"},
      {"<channel-width level=\"below\">40</channel-width>", "40", "-"},
      {"<channel-width level=\"above\">20</channel-width>", "20", std::nullopt},
      {"<channel-width level=\"below\">20</channel-width>", "20", std::nullopt},
      {"<channel-width>40</channel-width>", "40", std::nullopt},
      {"<channel-width level=\"none\">40</channel-width>", "40", "-"},
      {"<channel-width level=\"below\"/>", "80", "-"},
      {"<channel-width level=\"above\"/>", "80", "+"},
      {"<channel-width/>", "80", std::nullopt},
      {"<channel-width level=\"Above\">40</channel-width>", "40", "-"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.element);
    db.exec("DELETE FROM HostState");
    seed_row();
    auto r = beat(std::string("<dev-state>") + c.element + "</dev-state>");
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_EQ(column("channelWidth"), c.width);
    EXPECT_EQ(column("channelWidthAboveBelow"), c.side);
  }
}

TEST_P(DevStateModes, SignalsAndTexts) {
  struct Case {
    const char *dev_state;
    const char *col;
    Value expect;
  } cases[] = {
      // Only antennas 0 to 2 count; signal levels start from NULL each time.
      {"<local-stats><signal antenna=\"3\">-1</signal></local-stats>", "signalLevel0",
       std::nullopt},
      {"<local-stats><signal>-1</signal></local-stats>", "signalLevel1", std::nullopt},
      {"<local-stats><signal antenna=\"0\">-7</signal></local-stats>", "signalLevel0", "-7"},
      {"<local-stats><signal antenna=\"0\">-7</signal></local-stats>", "signalLevel1",
       std::nullopt},
      {"<local-stats><signal antenna=\"0\">-7</signal></local-stats>", "remoteSignalLevel2",
       std::nullopt},
      {"<local-stats><signal antenna=\" 1\">-7</signal></local-stats>", "signalLevel1",
       std::nullopt},
      // The local ip-address is not a column; the remote one is.
      {"<local-stats><ip-address>2.2.2.2</ip-address></local-stats>",
       "INET_NTOA(remoteIPAddress)", "1.1.1.1"},
      {"<remote-state><ip-address>2.2.2.2</ip-address></remote-state>",
       "INET_NTOA(remoteIPAddress)", "2.2.2.2"},
      {"<remote-state><signal antenna=\"2\">-9</signal></remote-state>", "remoteSignalLevel2",
       "-9"},
      // Other columns keep their value until reported again.
      {"<local-stats/>", "transmitPower", "tp"},
      {"", "uptime", "up"},
      // White space is a text; an element without text sets nothing.
      {"<uptime> </uptime>", "uptime", " "},
      {"<uptime/>", "uptime", "up"},
      {"<remote-state><transmit-power/></remote-state>", "RemoteTransmitPower", "rtp"},
      // Only the first chunk of a text is used: an entity reference ends it.
      {"<frequency>24&amp;50</frequency>", "frequency", "24"},
      {"<wireless-status>a'b\\c</wireless-status>", "wirelessStatus", "a'b\\c"},
      // Element names are compared exactly.
      {"<Uptime>9</Uptime>", "uptime", "up"},
      {"<local-stats><transmit-power>3</transmit-power></local-stats>", "transmitPower", "3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dev_state);
    db.exec("DELETE FROM HostState");
    seed_row();
    auto r = beat(std::string("<dev-state>") + c.dev_state + "</dev-state>");
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_FALSE(logged_errors(r)) << log_dump();
    EXPECT_EQ(column(c.col), c.expect);
  }
}

TEST_P(DevStateModes, EmptyDevStateCreatesOrResetsTheRow) {
  auto r = beat("<dev-state/>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.count("HostState WHERE hostId=5 AND uptime IS NULL"), 1);

  db.exec("DELETE FROM HostState");
  seed_row();
  r = beat("<dev-state></dev-state>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.query(kAllColumns),
            std::vector<Row>({{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, "tp", "rtp", "1.1.1.1", "up", "fr",
                               "ws", "es", "dr", "en", "80", "-"}}));
  // The reset stamps the row.
  EXPECT_EQ(db.scalar("SELECT updated > '2001-01-01 00:00:00' FROM HostState"), "1");
}

TEST_F(DevState, FailuresAreLoggedAndTheHeartbeatGoesOn) {
  // A text too long for its column makes the UPDATE fail on the server.
  auto r = beat("<dev-state><uptime>" + std::string(256, '9') + "</uptime></dev-state>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_TRUE(was_logged(3, "Host (hostId = '5') statt update failed")) << log_dump();
  EXPECT_TRUE(was_logged(3, "Unable to create/update new entry in HostState table"));
  EXPECT_NE(r.reply.find("</heartbeat-reply>\n"), std::string::npos);
  // The reset before it took effect (no transaction here).
  EXPECT_EQ(db.count("HostState WHERE hostId=5 AND uptime IS NULL"), 1);

  // A failing reset runs no UPDATE.
  db.exec("CREATE TRIGGER refuse_state BEFORE UPDATE ON HostState FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  r = beat("<dev-state><uptime>1</uptime></dev-state>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_TRUE(was_logged(3, "refused")) << log_dump();
  EXPECT_TRUE(was_logged(3, "Unable to create/update new entry in HostState table"));
  EXPECT_FALSE(was_logged(3, "Host (hostId = '5') statt update failed"));
  EXPECT_EQ(db.count("HostState WHERE uptime IS NULL"), 1);
}

TEST_P(DevStateModes, AnExistingRowIsChangedOnceInATransaction) {
  // Row changes of HostState, counted by a trigger of the test's own.
  db.exec("CREATE TABLE StateUpdates (n INT)");
  db.exec("CREATE TRIGGER count_updates AFTER UPDATE ON HostState FOR EACH ROW "
          "INSERT INTO StateUpdates VALUES (1)");
  const char *kBody =
      "<dev-state><uptime>77</uptime><local-stats><signal antenna=\"1\">-3</signal>"
      "</local-stats></dev-state>";
  struct Case {
    bool seeded;
    int changes_in_transaction, changes_statement_by_statement;
  } cases[] = {{true, 1, 2}, {false, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seeded ? "existing row" : "new row");
    db.exec("DELETE FROM HostState");
    if (c.seeded) seed_row();
    db.exec("DELETE FROM StateUpdates");
    auto r = beat(kBody);
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_FALSE(logged_errors(r)) << log_dump();
    // A statement of a trigger clears the id that the status update of a
    // device with a serial number answers with, and this test's trigger is
    // one: the update, which wrote the row, then counts as finding no host,
    // and the device is looked up and its status and state written again,
    // to the same values.
    const bool written_twice = in_transaction() && with_serial() && c.seeded;
    EXPECT_EQ(db.count("StateUpdates"),
              written_twice    ? 2
              : in_transaction() ? c.changes_in_transaction
                                 : c.changes_statement_by_statement);
    Row expect = c.seeded ? Row{std::nullopt, "-3", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, "tp", "rtp", "1.1.1.1", "77", "fr", "ws", "es",
                                "dr", "en", "80", "-"}
                          : Row{std::nullopt, "-3", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, "77",
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(db.query(kAllColumns), std::vector<Row>({expect}));
    EXPECT_EQ(db.scalar("SELECT updated > '2001-01-01 00:00:00' FROM HostState"), "1");
  }
}

TEST_P(DevStateModes, AColumnReportedTwiceEndsWithItsLastValue) {
  // Two signals of one antenna set one column twice, also under names that
  // differ only in letter case: the row ends with the last value, for a new
  // row and for an existing one, and nothing fails.
  const char *kBody =
      "<dev-state><local-stats><signal antenna=\"0\">-1</signal>"
      "<signal antenna=\"0\">-2</signal></local-stats>"
      "<remote-state><signal antenna=\"1\">-5</signal><signal antenna=\"1\">-6</signal>"
      "</remote-state><uptime>1</uptime><uptime>2</uptime></dev-state>";
  for (bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "existing row" : "new row");
    db.exec("DELETE FROM HostState");
    if (seeded) seed_row();
    auto r = beat(kBody);
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_FALSE(logged_errors(r)) << log_dump();
    EXPECT_EQ(db.query("SELECT signalLevel0, remoteSignalLevel1, uptime, transmitPower "
                       "FROM HostState WHERE hostId=5"),
              std::vector<Row>({{"-2", "-6", "2", seeded ? Value("tp") : std::nullopt}}));
  }
}

TEST_F(DevState, InATransactionFailuresAreToldApartAndUndoOnlyTheDeviceState) {
  // One statement resets and sets the row; when it fails, the two of the
  // statement-by-statement form run, so the messages still tell whether the
  // reset or the update failed. The section is rolled back to its savepoint:
  // the row stays as it was and the rest of the heartbeat is committed.
  struct Case {
    const char *trigger;  // refuses the reset's update too, or nothing
    std::string dev_state;
    bool update_failed;
  } cases[] = {
      {nullptr, "<uptime>" + std::string(256, '9') + "</uptime>", true},
      {"CREATE TRIGGER refuse_state BEFORE UPDATE ON HostState FOR EACH ROW "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'",
       "<uptime>1</uptime>", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dev_state.substr(0, 20));
    db.exec("DROP TRIGGER IF EXISTS refuse_state");
    db.exec("DELETE FROM HostState");
    seed_row();
    if (c.trigger) db.exec(c.trigger);
    auto before = db.query(std::string(kAllColumns));
    bool committed = false;
    auto r = run_heartbeat_in_transaction(
        db,
        "<heartbeat version=\"2\"><mac-address>m5</mac-address><dev-state>" + c.dev_state +
            "</dev-state></heartbeat>",
        &committed);
    EXPECT_TRUE(committed) << log_dump();
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_NE(r.reply.find("</heartbeat-reply>\n"), std::string::npos);
    EXPECT_EQ(was_logged(3, "Host (hostId = '5') statt update failed"), c.update_failed)
        << log_dump();
    EXPECT_TRUE(was_logged(3, "Unable to create/update new entry in HostState table"));
    EXPECT_EQ(db.query(std::string(kAllColumns)), before);
    EXPECT_EQ(column("updated"), "2001-01-01 00:00:00");
    EXPECT_EQ(db.count("Hosts WHERE id = 5 AND lastContact IS NOT NULL"), 1);
  }
}

TEST_F(DevState, FailedStatementIsNotedInTheContext) {
  HeartbeatContext hc(db);
  hc.load("<heartbeat version=\"2\"><mac-address>m5</mac-address><dev-state><frequency>" +
          std::string(256, 'f') + "</frequency></dev-state></heartbeat>");
  clear_log();
  const char *reply = nullptr;
  EXPECT_EQ(process_heartbeat(hc.get(), &reply), 0) << log_dump();
  EXPECT_NE(reply, nullptr);
  EXPECT_NE(hc.get()->statement_failed, 0);
}

TEST_F(DevState, AKnownDeviceWithASerialNumberWritesItsRowWithItsStatusUpdate) {
  // In a transaction one statement updates the host and its existing row;
  // without a row, or when that statement fails, the status update and the
  // device state run apart as before, and the messages and rows are theirs.
  const char *kState =
      "<dev-state><uptime>77</uptime><local-stats><signal antenna=\"1\">-3</signal>"
      "</local-stats></dev-state>";
  struct Case {
    const char *what;
    bool seeded;
    std::string body;
    long multi_updates, updates, inserts;  // the statements sent
    Value uptime, firmware;
    const char *message;  // logged at level 3, or null for no error
  } const kCases[] = {
      {"existing row", true, kState, 1, 0, 0, "77", "f1", nullptr},
      {"firmware reported twice", true,
       std::string("<firmware-revision>f0</firmware-revision><firmware-revision>f2</firmware-revision>") + kState, 1, 0, 0, "77",
       "f2", nullptr},
      {"no row yet", false, kState, 1, 1, 1, "77", "f1", nullptr},
      // Refused: the one statement, then the update, the one statement of the
      // device state and the two statements behind its savepoint.
      {"a text too long for its column", true,
       "<dev-state><uptime>" + std::string(256, '9') + "</uptime></dev-state>", 1, 2, 2, "up",
       "f1", "Host (hostId = '5') statt update failed"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    db.exec("DELETE FROM HostState");
    if (c.seeded) seed_row();
    db.exec("UPDATE Hosts SET lastContact = NULL, firmware = NULL");
    HeartbeatContext hc(db);
    auto count = [&](const char *name) { return session_status(hc.get(), name); };
    long multi = count("Com_update_multi"), updates = count("Com_update"),
         inserts = count("Com_insert");
    bool committed = false;
    auto r = run_heartbeat_in_transaction(
        hc,
        "<heartbeat version=\"2\"><serial-number>s5</serial-number><mac-address>m5</mac-address>"
        "<firmware-revision>f1</firmware-revision>" +
            c.body + "</heartbeat>",
        &committed);
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_TRUE(committed);
    EXPECT_EQ(count("Com_update_multi") - multi, c.multi_updates);
    EXPECT_EQ(count("Com_update") - updates, c.updates);
    EXPECT_EQ(count("Com_insert") - inserts, c.inserts);
    if (c.message)
      EXPECT_TRUE(was_logged(3, c.message)) << log_dump();
    else
      EXPECT_FALSE(logged_errors(r)) << log_dump();
    EXPECT_EQ(column("uptime"), c.uptime);
    EXPECT_EQ(db.query("SELECT firmware, lastContact IS NOT NULL FROM Hosts WHERE id = 5"),
              std::vector<Row>({{c.firmware, "1"}}));
  }
  // A device the update does not find is registered, with its row.
  db.exec("DELETE FROM HostState");
  auto r = run_heartbeat_in_transaction(
      db, std::string("<heartbeat version=\"2\"><serial-number>s6</serial-number>"
                      "<mac-address>m6</mac-address>") +
              kState + "</heartbeat>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.query("SELECT uptime, signalLevel1 FROM HostState JOIN Hosts ON Hosts.id = hostId "
                     "WHERE Hosts.serialno = 's6'"),
            std::vector<Row>({{"77", "-3"}}));
}

TEST_F(DevState, UpdateWithEmptyListRunsNothing) {
  HeartbeatContext hc(db);
  apr_array_header_t *list = db_new_list(hc.get());
  clear_log();
  // An unknown host id would only matter if a statement ran.
  EXPECT_EQ(update_host_state(hc.get(), list, "no such host"), 0);
  EXPECT_TRUE(logged().empty());
  *static_cast<const char **>(apr_array_push(list)) = "uptime = '7'";
  *static_cast<const char **>(apr_array_push(list)) = "frequency = '8'";
  db.exec("INSERT INTO HostState (hostId) VALUES (5)");
  EXPECT_EQ(update_host_state(hc.get(), list, kHostId), 0) << log_dump();
  EXPECT_EQ(db.query("SELECT uptime, frequency FROM HostState"), std::vector<Row>({{"7", "8"}}));
  // A statement the server refuses returns its error.
  *static_cast<const char **>(apr_array_push(list)) = "noSuchColumn = '1'";
  EXPECT_EQ(update_host_state(hc.get(), list, kHostId), 1054);
  EXPECT_TRUE(was_logged(3, "Host (hostId = '5') statt update failed"));
}

}  // namespace
