// Interfaces and peers: HostInterfaces and HostInterfacePeers after
// heartbeats with topologies, through process_heartbeat on the real database.
#include <gtest/gtest.h>

#include <cstring>

#include "heartbeat.h"
#include "heartbeat_run.h"
#include "topology.h"

using namespace zelk_test;

namespace {

// The tests of Topology run twice: statement by statement (as the submitter
// replays at last) and inside one transaction (as the collector runs every
// heartbeat), where the peers go in as one insert and the interface id comes
// from the upsert. Both must end with the same rows and messages.
class TopologyBase : public ::testing::Test {
 protected:
  // The ids are fixed because the expected rows name hosts 5 and 6 directly. Two hosts are needed
  // for the tests where an interface changes owner.
  void SetUp() override {
    db.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'm5'), (6, 'm6')");
  }
  // Statement by statement is the default, which TopologyStatements keeps; Topology overrides this
  // with its test parameter.
  virtual bool in_transaction() const { return false; }
  // Wraps the body in a heartbeat from the host with the given MAC address, host 5 unless told
  // otherwise, and runs it in the fixture's mode. The body is pasted in as raw XML, so callers
  // must pass well-formed elements.
  HeartbeatResult beat(const std::string &body, const char *mac = "m5") {
    std::string xml = std::string("<heartbeat version=\"2\"><mac-address>") + mac +
                      "</mac-address>" + body + "</heartbeat>";
    return run_heartbeat_in_mode(db, xml, in_transaction());
  }
  HeartbeatResult topology(const std::string &interfaces, const char *mac = "m5") {
    return beat("<topology>" + interfaces + "</topology>", mac);
  }
  // Ordered by MAC address, so expected rows do not depend on the order of insertion. forDelete is
  // read too, so a mark left behind by the sweep shows up as "1".
  std::vector<Row> interfaces() {
    return db.query("SELECT hostId, name, type, mac, rssi, forDelete FROM HostInterfaces "
                    "ORDER BY mac");
  }
  // The join names each peer by its interface's MAC address instead of an id that varies. It also
  // hides peers whose interface is gone, so tests that care about those count HostInterfacePeers
  // directly. Duplicate peers stay as separate rows.
  std::vector<Row> peers() {
    return db.query("SELECT i.mac, p.mac FROM HostInterfacePeers p JOIN HostInterfaces i "
                    "ON i.id = p.hostInterfaceId ORDER BY 1, 2");
  }
  // Level 3 messages only: the sections of other elements add warnings.
  static std::vector<std::string> errors(const HeartbeatResult &r) {
    std::vector<std::string> out;
    for (const auto &l : r.log)
      if (l.level == 3) out.push_back(l.text);
    return out;
  }
  // Google Test builds a new fixture object for each test, so no two tests share this member.
  TestDatabase db;
};

class Topology : public TopologyBase, public ::testing::WithParamInterface<bool> {
 protected:
  bool in_transaction() const override { return GetParam(); }
};

// Each TEST_P of Topology becomes two tests, and the lambda puts the mode into the test name so
// that a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Modes, Topology, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return heartbeat_mode_name(info.param);
                         });

using TopologyStatements = TopologyBase;

// The starting state of most tests: a wifi interface with an rssi and two peers, and an eth
// interface with neither an rssi nor a peer that gets stored. "aa:01" sorts before "ee:01", which
// fixes the row order in the expectations.
const char *kTwoInterfaces =
    "<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\">"
    "<data type=\"rssi\">-62</data><peers><peer mac=\"p1\"/><peer mac=\"p2\"/></peers>"
    "</interface>"
    "<interface type=\"wired\" name=\"eth0\" mac=\"ee:01\">"
    "<peers><peer mac=\"w1\"/></peers></interface>";

TEST_P(Topology, InterfacesAndPeersAreAdded) {
  auto r = topology(kTwoInterfaces);
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_TRUE(errors(r).empty()) << log_dump();
  EXPECT_EQ(interfaces(), std::vector<Row>({{"5", "ath0", "wifi", "aa:01", "-62", "0"},
                                            {"5", "eth0", "wired", "ee:01", "", "0"}}));
  // Peers of an eth interface are never read.
  EXPECT_EQ(peers(), std::vector<Row>({{"aa:01", "p1"}, {"aa:01", "p2"}}));
}

// The second heartbeat changes the name, type, rssi and peers of "aa:01" but reports the same MAC
// address, which is what identifies the row.
TEST_P(Topology, ReportedInterfacesAreUpdatedInPlace) {
  ASSERT_EQ(topology(kTwoInterfaces).status, 0);
  // A delete followed by an insert could leave the same visible columns, so the id is remembered
  // to prove that the row itself was updated.
  auto id = db.scalar("SELECT id FROM HostInterfaces WHERE mac='aa:01'");
  auto r = topology("<interface type=\"mesh\" name=\"ath1\" mac=\"aa:01\">"
                    "<data type=\"rssi\">-70</data><peers><peer mac=\"p3\"/></peers></interface>"
                    "<interface type=\"wired\" name=\"eth0\" mac=\"ee:01\"/>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(interfaces(), std::vector<Row>({{"5", "ath1", "mesh", "aa:01", "-70", "0"},
                                            {"5", "eth0", "wired", "ee:01", "", "0"}}));
  EXPECT_EQ(db.scalar("SELECT id FROM HostInterfaces WHERE mac='aa:01'"), id);
  // The peers of a non-eth interface are replaced.
  EXPECT_EQ(peers(), std::vector<Row>({{"aa:01", "p3"}}));
}

// Host 6 owns both rows first, then host 5 reports one of them. That row changes its hostId, name
// and peers, and its rssi becomes empty because none was reported. "ee:01" stays with host 6: the
// sweep after host 5's heartbeat touches host 5's rows only.
TEST_P(Topology, InterfaceMovesToTheHostThatReportsIt) {
  ASSERT_EQ(topology(kTwoInterfaces, "m6").status, 0);
  auto r = topology("<interface type=\"wifi\" name=\"ra0\" mac=\"aa:01\">"
                    "<peers><peer mac=\"q1\"/></peers></interface>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(interfaces(), std::vector<Row>({{"5", "ra0", "wifi", "aa:01", "", "0"},
                                            {"6", "eth0", "wired", "ee:01", "", "0"}}));
  EXPECT_EQ(peers(), std::vector<Row>({{"aa:01", "q1"}}));
}

TEST_P(Topology, SweepRemovesWhatIsNotReported) {
  struct Case {
    const char *body;
    // True where the heartbeat has no topology element at all, which is logged as a warning; an
    // empty element is a valid report of no interfaces.
    bool warns;
  } cases[] = {
      {"", true},
      {"<topology/>", false},
      {"<topology><interface type=\"wifi\" name=\"ath9\" mac=\"zz\"/></topology>", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    db.exec("DELETE FROM HostInterfaces");
    ASSERT_EQ(topology(kTwoInterfaces).status, 0);
    // This takes both rows away from host 5, because the MAC addresses are the same. The case's
    // heartbeat must then leave host 6's rows alone.
    ASSERT_EQ(topology(kTwoInterfaces, "m6").status, 0) << log_dump();
    auto r = beat(c.body);
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_EQ(was_logged(4, "Tag <topology> not found in hb from device"), c.warns);
    EXPECT_TRUE(errors(r).empty()) << log_dump();
    // Host 6 reported the same MAC addresses last, so it holds them now and
    // host 5 keeps only what it reported in this heartbeat.
    EXPECT_EQ(db.count("HostInterfaces WHERE hostId=5 AND mac<>'zz'"), 0);
    EXPECT_EQ(db.count("HostInterfaces WHERE hostId=6"), 2);
  }
  // Without any other host, the host's rows are gone and their peers with them.
  db.exec("DELETE FROM HostInterfaces");
  ASSERT_EQ(topology(kTwoInterfaces).status, 0);
  // Host 5 still owns its two rows here, so the empty topology has something to remove.
  ASSERT_EQ(beat("<topology/>").status, 0);
  EXPECT_EQ(db.count("HostInterfaces"), 0);
  // Counted on the table itself: peers() joins with the interfaces and would not show peers left
  // without one.
  EXPECT_EQ(db.count("HostInterfacePeers"), 0);
}

// The reported peer "new" is neither added to an eth interface nor does it push out the stored
// one. "eth1.5" checks that a longer name starting with "eth" is treated alike.
TEST_P(Topology, EthPeersAreLeftAlone) {
  ASSERT_EQ(topology(kTwoInterfaces).status, 0);
  auto eth = db.scalar("SELECT id FROM HostInterfaces WHERE mac='ee:01'");
  // Put in by hand, since a heartbeat stores no peers for an eth interface.
  db.exec("INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES (" + *eth + ", 'old')");
  auto r = topology("<interface type=\"wired\" name=\"eth0\" mac=\"ee:01\">"
                    "<peers><peer mac=\"new\"/></peers></interface>"
                    "<interface type=\"wired\" name=\"eth1.5\" mac=\"ee:02\">"
                    "<peers><peer mac=\"new\"/></peers></interface>");
  ASSERT_EQ(r.status, 0) << log_dump();
  // "aa:01" was not in this report, so it was swept together with p1 and p2; just the row added by
  // hand remains.
  EXPECT_EQ(peers(), std::vector<Row>({{"ee:01", "old"}}));
}

TEST_P(Topology, InterfaceWithoutRequiredAttributeIsSkippedAndSwept) {
  ASSERT_EQ(topology(kTwoInterfaces).status, 0);
  // In turn: no MAC address, an empty one, no type, no name. An empty attribute is treated like a
  // missing one.
  const char *bad[] = {
      "<interface type=\"wifi\" name=\"ath0\"/>",
      "<interface type=\"wifi\" name=\"ath0\" mac=\"\"/>",
      "<interface name=\"ath0\" mac=\"aa:01\"/>",
      "<interface type=\"wifi\" mac=\"aa:01\"/>",
  };
  for (const char *b : bad) {
    SCOPED_TRACE(b);
    // Brings "aa:01" and its peers back after the previous case swept them, so there is again a
    // row to lose.
    ASSERT_EQ(topology(kTwoInterfaces).status, 0);
    // The good interface follows the bad one, which shows that parsing goes on after a skipped
    // element.
    auto r = topology(std::string(b) + "<interface type=\"wired\" name=\"eth0\" mac=\"ee:01\"/>");
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_EQ(errors(r), std::vector<std::string>(
                             {"Incorrect xml in device hb. Incorrect attributes in interface tag",
                              "Failed parsing host interface xml tag"}));
    // A skipped interface counts as not reported. The last two cases do carry the MAC address
    // "aa:01", and its row is still removed.
    EXPECT_EQ(interfaces(), std::vector<Row>({{"5", "eth0", "wired", "ee:01", "", "0"}}));
    EXPECT_EQ(peers(), std::vector<Row>());
  }
}

TEST_P(Topology, PeersAreReplaced) {
  // The starting peers are p1 and p2 in each case, so any of them left in the result means the old
  // list was not replaced. Peers without a usable mac are skipped with a message while their
  // neighbours are stored; elements of another name are passed over silently. A peer reported
  // twice is stored twice.
  struct Case {
    const char *peers;
    std::vector<Row> expect;
    bool corrupt;
  } cases[] = {
      {"<peers><peer mac=\"n1\"/><peer/><peer mac=\"\"/><peer mac=\"n2\"/></peers>",
       {{"aa:01", "n1"}, {"aa:01", "n2"}}, true},
      {"<peers/>", {}, false},
      {"", {}, false},
      {"<peers><other mac=\"x\"/><peer mac=\"n3\"/><x/><peer mac=\"n3\"/></peers>",
       {{"aa:01", "n3"}, {"aa:01", "n3"}}, false},
      {"<peers><peer mac=\"q'u\\ote\"/></peers>", {{"aa:01", "q'u\\ote"}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.peers);
    ASSERT_EQ(topology(kTwoInterfaces).status, 0);
    // The MAC address matches the stored interface, so its peer list is replaced. That holds for a
    // missing peers element too: it empties the list just as an empty one does.
    auto r = topology(std::string("<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\">") +
                      c.peers + "</interface>");
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_EQ(peers(), c.expect);
    EXPECT_EQ(was_logged(3, "Corrupted xml, unable get mac of peer"), c.corrupt);
  }
}

// An rssi counts when its text starts with a number other than zero. "0" and "n/a" therefore leave
// the column empty, and in the three-value case the final "0" does not clear the "-7" before it.
TEST_P(Topology, RssiAndInterfaceChoice) {
  struct Case {
    const char *topology;
    std::vector<Row> expect;  // name, rssi
  } cases[] = {
      {"<interface type=\"t\" name=\"a\" mac=\"1\"><data type=\"rssi\">-62</data></interface>",
       {{"a", "-62"}}},
      {"<interface type=\"t\" name=\"a\" mac=\"1\"><data type=\"rssi\">0</data></interface>",
       {{"a", ""}}},
      {"<interface type=\"t\" name=\"a\" mac=\"1\"><data type=\"rssi\">n/a</data></interface>",
       {{"a", ""}}},
      {"<interface type=\"t\" name=\"a\" mac=\"1\"><data type=\"rssi\"/></interface>",
       {{"a", ""}}},
      {"<interface type=\"t\" name=\"a\" mac=\"1\"><data type=\"noise\">-90</data></interface>",
       {{"a", ""}}},
      // Leading white space and a sign are read; the last counting value wins.
      {"<interface type=\"t\" name=\"a\" mac=\"1\"><data type=\"rssi\"> -5dBm</data>"
       "<data type=\"rssi\">-7</data><data type=\"rssi\">0</data></interface>",
       {{"a", "-7"}}},
      // The first child counts whatever its name; later ones only as `data`.
      {"<interface type=\"t\" name=\"a\" mac=\"1\"><x type=\"rssi\">-3</x>"
       "<y type=\"rssi\">-4</y></interface>",
       {{"a", "-3"}}},
      // The first child of `topology` is an interface whatever its name;
      // later siblings only when named `interface`.
      {"<port type=\"t\" name=\"p\" mac=\"1\"/><port type=\"t\" name=\"q\" mac=\"2\"/>"
       "<interface type=\"t\" name=\"r\" mac=\"3\"/>",
       {{"p", ""}, {"r", ""}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.topology);
    // Most cases use the MAC address "1"; clearing the table makes each one an insert and not an
    // update of the previous case's row.
    db.exec("DELETE FROM HostInterfaces");
    auto r = topology(c.topology);
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_TRUE(errors(r).empty()) << log_dump();
    // The order by MAC address puts "p" (1) before "r" (3). The second port, with MAC address 2,
    // is not stored.
    EXPECT_EQ(db.query("SELECT name, rssi FROM HostInterfaces ORDER BY mac"), c.expect);
  }
}

TEST_P(Topology, LongValuesAreRejectedNotCut) {
  // 127 characters is the longest value accepted, and 128 is rejected. The rssi cases count the
  // minus sign: "-" with 127 digits makes 128 and fails, "-" with 126 digits makes 127 and is
  // stored.
  const std::string fits(127, 'm'), too_long(128, 'm');
  struct Case {
    std::string interface;
    // A value that is too long drops the whole interface, not just the one attribute.
    bool stored;
  } cases[] = {
      {"<interface type=\"t\" name=\"ath0\" mac=\"" + fits + "\"/>", true},
      {"<interface type=\"t\" name=\"ath0\" mac=\"" + too_long + "\"/>", false},
      {"<interface type=\"" + too_long + "\" name=\"ath0\" mac=\"x\"/>", false},
      {"<interface type=\"t\" name=\"" + too_long + "\" mac=\"x\"/>", false},
      {"<interface type=\"t\" name=\"ath0\" mac=\"x\"><data type=\"rssi\">-" +
           std::string(127, '1') + "</data></interface>",
       false},
      {"<interface type=\"t\" name=\"ath0\" mac=\"x\"><data type=\"rssi\">-" +
           std::string(126, '1') + "</data></interface>",
       true},
  };
  for (const auto &c : cases) {
    // The start of the element is enough to tell which attribute is tested without printing the
    // long values in full.
    SCOPED_TRACE(c.interface.substr(0, 60));
    db.exec("DELETE FROM HostInterfaces");
    auto r = topology(c.interface);
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_EQ(db.count("HostInterfaces"), c.stored ? 1 : 0);
    EXPECT_EQ(was_logged(3, "Failed parsing host interface xml tag"), !c.stored) << log_dump();
  }
  // The stored MAC address is whole.
  db.exec("DELETE FROM HostInterfaces");
  // The same limit holds for peers, but there a long value costs only that peer: the interface and
  // the 127-character peer after it are stored.
  ASSERT_EQ(topology("<interface type=\"t\" name=\"ath0\" mac=\"" + fits + "\"><peers>"
                     "<peer mac=\"" + too_long + "\"/><peer mac=\"" + fits + "\"/></peers>"
                     "</interface>").status, 0);
  EXPECT_EQ(db.scalar("SELECT mac FROM HostInterfaces"), fits);
  EXPECT_EQ(peers(), std::vector<Row>({{fits, fits}}));
  EXPECT_TRUE(was_logged(3, "Corrupted xml, unable get mac of peer"));
}

// Calls the parser directly on an interface that is the root of the document, so the fields can be
// checked without going through the database rows.
TEST_P(Topology, ParseInterfaceFillsTheRecord) {
  HeartbeatContext hc(db);
  hc.load("<interface type=\"wifi\" name=\"ath0\" mac=\"aa\"><data type=\"rssi\">-1</data>"
          "</interface>");
  interface_record rec;
  // Zeroed first, so that a field the parser left alone would read as an empty string and fail the
  // comparison instead of showing stray bytes.
  memset(&rec, 0, sizeof rec);
  ASSERT_EQ(parse_interface(&rec, hc.get(), hc.get()->doc->root), 0);
  EXPECT_STREQ(rec.type, "wifi");
  EXPECT_STREQ(rec.name, "ath0");
  EXPECT_STREQ(rec.mac, "aa");
  EXPECT_STREQ(rec.rssi, "-1");
}

// Each case installs a trigger that refuses one kind of statement, then checks the exact error
// messages and which peers remain. How far the section gets depends on the statement: a refused
// marking stops it before any peer is touched, a refused peer delete keeps the old list, and a
// refused peer insert loses that one peer.
TEST_F(TopologyStatements, StatementFailuresAreLoggedAndTheHeartbeatGoesOn) {
  const char *kInterface =
      "<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\"><peers><peer mac=\"p1\"/>"
      "<peer mac=\"bad\"/><peer mac=\"p2\"/></peers></interface>"
      "<interface type=\"wifi\" name=\"bad\" mac=\"bb:01\"/>";
  struct Case {
    const char *trigger;  // "table event condition"
    std::vector<std::string> messages;
    // Sorted as peers() returns them, so "bad" comes before "p1" although it was reported second.
    std::vector<Row> peers;
  } cases[] = {
      {"HostInterfaces BEFORE UPDATE NEW.forDelete = 1",
       {"refused", "Failed update table HostInterface",
        "Failed setting host interfaces as deleted"},
       {{"aa:01", "old"}}},
      {"HostInterfaces BEFORE INSERT NEW.name = 'bad'",
       {"refused",
        "Host interface insertion failed; hostId = 5, name = bad, type = wifi, mac = bb:01, "
        "rssi = ",
        "Failed insertion of host interface"},
       {{"aa:01", "bad"}, {"aa:01", "p1"}, {"aa:01", "p2"}}},
      {"HostInterfacePeers BEFORE DELETE 1",
       {"refused", "Unable delete rows from HostInterfacePeers table"},
       {{"aa:01", "old"}}},
      {"HostInterfacePeers BEFORE INSERT NEW.mac = 'bad'",
       {"refused"},
       {{"aa:01", "p1"}, {"aa:01", "p2"}}},
      {"HostInterfaces BEFORE DELETE 1",
       {"refused", "Failed update table HostInterface",
        "Failed deletion of unused host interface"},
       {{"aa:01", "bad"}, {"aa:01", "p1"}, {"aa:01", "p2"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.trigger);
    // The previous trigger must go first: it could refuse the set-up statements below, and its
    // name is used again.
    db.exec("DROP TRIGGER IF EXISTS refuse");
    db.exec("DELETE FROM HostInterfaces");
    // "gone" is never reported, so the sweep has a row to delete; a FOR EACH ROW trigger does not
    // fire when no row matches. Row 1 has a fixed id so that the old peer can refer to it.
    db.exec("INSERT INTO HostInterfaces (id, hostId, name, type, mac) VALUES "
            "(1, 5, 'ath0', 'wifi', 'aa:01'), (2, 5, 'ath9', 'wifi', 'gone')");
    db.exec("INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES (1, 'old')");
    // Splits the case text. "HostInterfaces BEFORE UPDATE NEW.forDelete = 1" gives the table
    // "HostInterfaces", and the rest starts with BEFORE.
    std::string t = c.trigger;
    std::string table = t.substr(0, t.find(' '));
    std::string rest = t.substr(t.find(' ') + 1);
    // The search starts at 7, just past "BEFORE ", so it finds the blank after the event: position
    // 13 for "BEFORE UPDATE". What follows that blank is the condition.
    std::string timing = rest.substr(0, rest.find(' ', 7));
    std::string cond = rest.substr(rest.find(' ', 7) + 1);
    // Created after the rows are in place, so it acts on the heartbeat alone. SQLSTATE 45000 is
    // the general state for errors raised by SQL code, and its text is the "refused" expected in
    // the log.
    db.exec("CREATE TRIGGER refuse " + timing + " ON " + table + " FOR EACH ROW IF " + cond +
            " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    // The context is held here, and not inside a helper, because statement_failed is read from it
    // after the run.
    HeartbeatContext hc(db);
    hc.load(std::string("<heartbeat version=\"2\"><mac-address>m5</mac-address><topology>") +
            kInterface + "</topology></heartbeat>");
    clear_log();
    const char *reply = nullptr;
    // Success is returned although a statement was refused; the failure shows in the log and in
    // statement_failed, and the device still gets a complete reply.
    ASSERT_EQ(process_heartbeat(hc.get(), &reply), 0) << log_dump();
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(std::string(reply).find("</heartbeat-reply>\n"), std::string::npos);
    EXPECT_NE(hc.get()->statement_failed, 0);
    std::vector<std::string> errs;
    for (const auto &l : logged())
      if (l.level == 3) errs.push_back(l.text);
    EXPECT_EQ(errs, c.messages) << log_dump();
    EXPECT_EQ(peers(), c.peers);
  }
}

TEST_P(Topology, SameTopologyAgainKeepsInterfaceIdsAndReplacesPeers) {
  // The second upsert changes nothing in the interface row: its id must still
  // be the one whose peers are replaced.
  ASSERT_EQ(topology(kTwoInterfaces).status, 0);
  // With a third, newer row in the table, peers written under the latest id instead of the
  // matching one would end up at "aa:02" or nowhere.
  ASSERT_EQ(topology("<interface type=\"wifi\" name=\"ath1\" mac=\"aa:02\"/>", "m6").status, 0);
  auto ids = db.query("SELECT mac, id FROM HostInterfaces ORDER BY mac");
  auto r = topology(kTwoInterfaces);
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_TRUE(errors(r).empty()) << log_dump();
  EXPECT_EQ(db.query("SELECT mac, id FROM HostInterfaces ORDER BY mac"), ids);
  EXPECT_EQ(peers(), std::vector<Row>({{"aa:01", "p1"}, {"aa:01", "p2"}}));
  // The direct count also catches old peers left without an interface, which the join in peers()
  // would hide.
  EXPECT_EQ(db.count("HostInterfacePeers"), 2);
}

TEST_P(Topology, PeersAreKeptOnlyWhenReportedExactlyAsStored) {
  // Inside a transaction an interface whose stored peers are the reported
  // ones, text for text and in the same order, keeps its rows; any other
  // difference writes the reported list as it is. Statement by statement the
  // peers are always written again. Either way the rows end the same.
  db.exec("CREATE TABLE PeerWrites (n INT)");
  // One row is added to PeerWrites for each peer row inserted or deleted, so an empty table means
  // that the peers were not touched at all.
  db.exec("CREATE TRIGGER peer_insert AFTER INSERT ON HostInterfacePeers FOR EACH ROW "
          "INSERT INTO PeerWrites VALUES (1)");
  db.exec("CREATE TRIGGER peer_delete AFTER DELETE ON HostInterfacePeers FOR EACH ROW "
          "INSERT INTO PeerWrites VALUES (1)");
  struct Case {
    const char *peers;
    std::vector<Row> expect;  // in the order of the rows' ids, bracketed
  } cases[] = {
      {"<peer mac=\"p1\"/><peer mac=\"p2\"/>", {{"[p1]"}, {"[p2]"}}},
      {"<peer mac=\"p2\"/><peer mac=\"p1\"/>", {{"[p2]"}, {"[p1]"}}},
      {"<peer mac=\"P1\"/><peer mac=\"p2\"/>", {{"[P1]"}, {"[p2]"}}},
      {"<peer mac=\"p1 \"/><peer mac=\"p2\"/>", {{"[p1 ]"}, {"[p2]"}}},
      {"<peer mac=\"p1\"/><peer mac=\"p1\"/><peer mac=\"p2\"/>",
       {{"[p1]"}, {"[p1]"}, {"[p2]"}}},
      {"<peer mac=\"p1\"/>", {{"[p1]"}}},
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.peers);
    ASSERT_EQ(topology(kTwoInterfaces).status, 0);
    // The row ids as the starting topology left them; they must be the same afterwards when the
    // peers are kept.
    auto before = db.query("SELECT id FROM HostInterfacePeers ORDER BY id");
    // Forgets the writes made by the starting topology, so the count covers only the heartbeat
    // under test.
    db.exec("DELETE FROM PeerWrites");
    auto r = topology(std::string("<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\">"
                                  "<data type=\"rssi\">-62</data><peers>") +
                      c.peers +
                      "</peers></interface>"
                      "<interface type=\"wired\" name=\"eth0\" mac=\"ee:01\"/>");
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_TRUE(errors(r).empty()) << log_dump();
    // Ordering by id checks the order of storing, and the brackets make the trailing blank of "p1
    // " visible in a failure message.
    EXPECT_EQ(db.query("SELECT CONCAT('[', mac, ']') FROM HostInterfacePeers ORDER BY id"),
              c.expect);
    // Only the first case reports p1 and p2 exactly as stored. "P1" and "p1 " may be equal under
    // the column's collation, yet they must be written anew.
    bool kept = in_transaction() && c.expect == std::vector<Row>({{"[p1]"}, {"[p2]"}});
    // The other cases write at least once; even the empty list deletes the two stored rows.
    EXPECT_EQ(db.count("PeerWrites") == 0, kept);
    if (kept) {
      EXPECT_EQ(db.query("SELECT id FROM HostInterfacePeers ORDER BY id"), before);
    }
    EXPECT_EQ(db.count("HostInterfaces WHERE hostId = 5"), 2);
  }
}

TEST_P(Topology, TwoInterfacesOfOneMacAddressEndWithTheLastOnesPeers) {
  // Both upserts reach the same row: the second interface's peers compare
  // with what the first one wrote, not with what was stored before.
  ASSERT_EQ(topology(kTwoInterfaces).status, 0);
  // The stored list is p1, p2, the same as the second interface reports. Comparing it with the
  // list from before the heartbeat would find no difference and leave x1 in place.
  auto r = topology("<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\">"
                    "<peers><peer mac=\"x1\"/></peers></interface>"
                    "<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\">"
                    "<peers><peer mac=\"p1\"/><peer mac=\"p2\"/></peers></interface>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(peers(), std::vector<Row>({{"aa:01", "p1"}, {"aa:01", "p2"}}));
  // Both reports share one row, and "ee:01" was swept because this topology does not name it.
  EXPECT_EQ(db.count("HostInterfaces"), 1);
}

TEST_F(TopologyStatements, InATransactionARefusedStatementUndoesTheTopologyOnly) {
  // Inside a transaction one refused peer or interface undoes the whole
  // topology section (back to its savepoint), and the rest of the heartbeat
  // is committed. The interfaces are upserted together; when that is refused
  // they are upserted one by one, so the message names the one refused.
  struct Case {
    const char *trigger;  // "table condition" of a BEFORE INSERT trigger
    const char *interfaces;
    // Only the end of the error list is compared, because the refused joint upsert may log its own
    // error before the one-by-one attempts.
    std::vector<std::string> last_errors;
  } const cases[] = {
      {"HostInterfacePeers NEW.mac = 'bad'",
       "<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\"><peers><peer mac=\"p1\"/>"
       "<peer mac=\"bad\"/></peers></interface>",
       {"refused"}},
      {"HostInterfaces NEW.name = 'bad'",
       "<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\"><data type=\"rssi\">-40</data>"
       "<peers><peer mac=\"p1\"/></peers></interface>"
       "<interface type=\"wifi\" name=\"bad\" mac=\"bb:01\"/>"
       "<interface type=\"wired\" name=\"eth0\" mac=\"ee:01\"/>",
       {"refused",
        "Host interface insertion failed; hostId = 5, name = bad, type = wifi, mac = bb:01, "
        "rssi = ",
        "Failed insertion of host interface"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.trigger);
    db.exec("DROP TRIGGER IF EXISTS refuse");
    db.exec("DELETE FROM HostInterfaces");
    // Clears the name set by the previous case, so that "renamed" at the end proves that this
    // heartbeat was committed.
    db.exec("UPDATE Hosts SET name = NULL");
    db.exec("INSERT INTO HostInterfaces (id, hostId, name, type, mac, rssi) VALUES "
            "(1, 5, 'ath0', 'wifi', 'aa:01', '-70')");
    db.exec("INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES (1, 'old')");
    std::string t = c.trigger;
    // The case text is cut at its first blank: "HostInterfaces NEW.name = 'bad'" gives the table
    // and then the condition of the trigger.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON " + t.substr(0, t.find(' ')) +
            " FOR EACH ROW IF " + t.substr(t.find(' ') + 1) +
            " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    // Starts as false, so the check below passes only if the run reports a commit.
    bool committed = false;
    auto r = run_heartbeat_in_transaction(
        db,
        std::string("<heartbeat version=\"2\"><mac-address>m5</mac-address>"
                    "<device-name>renamed</device-name><topology>") +
            c.interfaces + "</topology></heartbeat>",
        &committed);
    EXPECT_TRUE(committed) << log_dump();
    EXPECT_EQ(r.status, 0) << log_dump();
    EXPECT_NE(r.reply.find("</heartbeat-reply>"), std::string::npos);
    auto errs = errors(r);
    // Must stop the test when it fails: the next check steps back from the end of errs by this
    // many entries.
    ASSERT_GE(errs.size(), c.last_errors.size()) << log_dump();
    EXPECT_EQ(std::vector<std::string>(errs.end() - c.last_errors.size(), errs.end()),
              c.last_errors)
        << log_dump();
    // The rssi is -70 again although the second case reported -40, and neither "bb:01" nor "ee:01"
    // is there: the accepted upserts were undone with the refused one.
    EXPECT_EQ(interfaces(), std::vector<Row>({{"5", "ath0", "wifi", "aa:01", "-70", "0"}}));
    EXPECT_EQ(peers(), std::vector<Row>({{"aa:01", "old"}}));
    // The device name lies outside the topology section, so its update survives the return to the
    // savepoint.
    EXPECT_EQ(db.scalar("SELECT name FROM Hosts WHERE id = 5"), "renamed");
  }
}

TEST_F(TopologyStatements, InATransactionOnlyMoreThanTheUpsertTakesTheSavepoint) {
  // When every reported interface is a row of the host already, the locking
  // read comes first: an unchanged topology is then the upsert alone, which
  // undoes itself when it fails, so no savepoint is taken. Anything more takes
  // it before the upsert. The rows and messages are those of the upserts first.
  const char *kAth0 = "<interface type=\"wifi\" name=\"ath0\" mac=\"aa:01\">"
                      "<data type=\"rssi\">-40</data><peers>";
  // Begins by closing the peers list that kAth0 leaves open, so a case places its own peers
  // between the two strings. The peer "w9" belongs to an eth interface and must not replace the
  // stored "w1".
  const char *kEth0 =
      "</peers></interface><interface type=\"wired\" name=\"eth0\" mac=\"ee:01\">"
      "<peers><peer mac=\"w9\"/></peers></interface>";
  // The same interfaces and peers as the stored ones. Its rssi of -40 differs from the stored -70,
  // so even the "unchanged" case has a value to update, and the upsert alone must do it.
  const std::string same = std::string(kAth0) + "<peer mac=\"p1\"/><peer mac=\"p2\"/>" + kEth0;
  const std::vector<Row> stored = {{"5", "ath0", "wifi", "aa:01", "-70", "0"},
                                   {"5", "eth0", "wired", "ee:01", "", "0"}};
  const std::vector<Row> updated = {{"5", "ath0", "wifi", "aa:01", "-40", "0"},
                                    {"5", "eth0", "wired", "ee:01", "", "0"}};
  const std::vector<Row> stored_peers = {{"aa:01", "p1"}, {"aa:01", "p2"}, {"ee:01", "w1"}};
  struct Case {
    const char *name;
    const char *setup;  // a statement before the heartbeat, or null
    std::string interfaces;
    // The expected number of SAVEPOINT statements during the heartbeat, not a running total.
    long savepoints;
    // In MAC address order, as interfaces() returns them: the new "bb:01" falls between the two
    // stored rows.
    std::vector<Row> interfaces_after;
    std::vector<Row> peers_after;
    // False for the refused read, where the messages are not compared and only the rows and the
    // savepoint count matter.
    bool check_errors;
    std::vector<std::string> errors;
  } const cases[] = {
      {"unchanged", nullptr, same, 0, updated, stored_peers, true, {}},
      {"peers changed", nullptr, std::string(kAth0) + "<peer mac=\"p2\"/>" + kEth0, 1, updated,
       {{"aa:01", "p2"}, {"ee:01", "w1"}}, true, {}},
      {"interface not reported", nullptr,
       std::string(kAth0) + "<peer mac=\"p1\"/><peer mac=\"p2\"/></peers></interface>", 1,
       {updated[0]}, {{"aa:01", "p1"}, {"aa:01", "p2"}}, true, {}},
      {"new interface", nullptr,
       same + "<interface type=\"wifi\" name=\"ath1\" mac=\"bb:01\"/>", 1,
       {updated[0], {"5", "ath1", "wifi", "bb:01", "", "0"}, updated[1]}, stored_peers, true, {}},
      {"interface of another host", "UPDATE HostInterfaces SET hostId = 6 WHERE mac = 'ee:01'",
       same, 1, updated, stored_peers, true, {}},
      // Refused in one statement, then one by one: the section is undone.
      {"upsert refused",
       "CREATE TRIGGER refuse BEFORE UPDATE ON HostInterfaces FOR EACH ROW IF NEW.rssi = '-40' "
       "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF",
       same, 1, stored, stored_peers, true,
       {"refused", "refused",
        "Host interface insertion failed; hostId = 5, name = ath0, type = wifi, mac = aa:01, "
        "rssi = -40",
        "Failed insertion of host interface"}},
      // The read fails before anything changed: nothing to undo.
      {"read refused", "RENAME TABLE HostInterfacePeers TO PeersAway", same, 0, stored,
       stored_peers, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DROP TRIGGER IF EXISTS refuse");
    // The table is renamed back only if it is away, since the rename would fail otherwise. The
    // set-up below needs it under its usual name.
    if (db.count("information_schema.tables WHERE table_schema = DATABASE() AND "
                 "table_name = 'PeersAway'") > 0)
      db.exec("RENAME TABLE PeersAway TO HostInterfacePeers");
    db.exec("DELETE FROM HostInterfaces");
    db.exec("UPDATE Hosts SET name = NULL");
    // The ids are fixed because the peers inserted next refer to 1 and 2.
    db.exec("INSERT INTO HostInterfaces (id, hostId, name, type, mac, rssi) VALUES "
            "(1, 5, 'ath0', 'wifi', 'aa:01', '-70'), (2, 5, 'eth0', 'wired', 'ee:01', '')");
    db.exec("INSERT INTO HostInterfacePeers (id, hostInterfaceId, mac) VALUES "
            "(1, 1, 'p1'), (2, 1, 'p2'), (3, 2, 'w1')");
    // Runs after the rows are inserted, so a trigger or a renamed table affects the heartbeat and
    // not the set-up.
    if (c.setup) db.exec(c.setup);
    // The context is made before the run so that the counter can be read through the same one
    // before and after it.
    HeartbeatContext hc(db);
    // A session counter keeps growing, so the value before the run is subtracted from the one
    // after it.
    long before = session_status(hc.get(), "Com_savepoint");
    bool committed = false;
    auto r = run_heartbeat_in_transaction(
        hc,
        "<heartbeat version=\"2\"><mac-address>m5</mac-address><device-name>renamed</device-name>"
        "<topology>" + c.interfaces + "</topology></heartbeat>",
        &committed);
    EXPECT_EQ(session_status(hc.get(), "Com_savepoint") - before, c.savepoints);
    EXPECT_TRUE(committed) << log_dump();
    // Holds in every case, also where the topology section was undone or its read failed.
    EXPECT_EQ(db.scalar("SELECT name FROM Hosts WHERE id = 5"), "renamed");
    if (c.check_errors) {
      EXPECT_EQ(errors(r), c.errors) << log_dump();
    }
    // Must come before the checks below, because peers() reads HostInterfacePeers by that name.
    if (db.count("information_schema.tables WHERE table_schema = DATABASE() AND "
                 "table_name = 'PeersAway'") > 0)
      db.exec("RENAME TABLE PeersAway TO HostInterfacePeers");
    EXPECT_EQ(interfaces(), c.interfaces_after);
    EXPECT_EQ(peers(), c.peers_after);
  }
  db.exec("DROP TRIGGER IF EXISTS refuse");
}

TEST_P(Topology, InterfaceNotFoundAgainKeepsItsPeers) {
  // The look-up compares names as the server does, without regard to case:
  // "Eth1" is not an "eth" name here but is one to the server.
  db.exec("INSERT INTO HostInterfaces (id, hostId, name, type, mac) VALUES "
          "(1, 5, 'Eth1', 'wired', 'cc:01')");
  db.exec("INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES (1, 'old')");
  // The row is already there and gets updated, but the look-up for its id finds nothing, so the
  // peer "new" has no interface to go to and the stored list stays.
  auto r = topology("<interface type=\"wired\" name=\"Eth1\" mac=\"cc:01\">"
                    "<peers><peer mac=\"new\"/></peers></interface>");
  ASSERT_EQ(r.status, 0) << log_dump();
  auto errs = errors(r);
  // Stops the test on another count, since the next lines read errs[0] and errs[1].
  ASSERT_EQ(errs.size(), 2u) << log_dump();
  // rfind with position 0 tests for a prefix; the rest of the message is not compared.
  EXPECT_EQ(errs[0].rfind("Can't fetch query results.", 0), 0u) << errs[0];
  EXPECT_EQ(errs[1], "I shouldnt be here. There is no host interface recently inserted/updated");
  // For "Eth1" both halves of the condition fail: it does not start with "ra", and a comparison
  // without regard to case makes it match 'eth%'.
  EXPECT_TRUE(was_logged(7,
                         "SQL: SELECT id FROM HostInterfaces WHERE mac = 'cc:01' AND (name LIKE "
                         "'ra%' OR name NOT LIKE 'eth%')"))
      << log_dump();
  EXPECT_EQ(peers(), std::vector<Row>({{"cc:01", "old"}}));
  EXPECT_EQ(db.count("HostInterfaces"), 1);
}

TEST_P(Topology, MacAddressMatchesAsTheUniqueKeyDoes) {
  // The upsert finds the row of "aa:01" for "AA:01" and for "aa:01 " (the
  // key's collation ignores letter case and trailing spaces): the row stays,
  // keeps its id and its MAC address text, and nothing else of the host goes.
  for (const char *reported : {"AA:01", "aa:01 "}) {
    SCOPED_TRACE(reported);
    // Makes the next heartbeat insert a new row, so its MAC address text is "aa:01" before the
    // other spelling is reported.
    db.exec("DELETE FROM HostInterfaces");
    ASSERT_EQ(topology(kTwoInterfaces).status, 0);
    auto id = db.scalar("SELECT id FROM HostInterfaces WHERE mac='aa:01'");
    auto r = topology(std::string("<interface type=\"wifi\" name=\"ath0\" mac=\"") + reported +
                      "\"/><interface type=\"wired\" name=\"eth0\" mac=\"ee:01\"/>");
    ASSERT_EQ(r.status, 0) << log_dump();
    EXPECT_TRUE(errors(r).empty()) << log_dump();
    // The address keeps its stored text while the rssi becomes empty, which shows that the row was
    // updated and not skipped.
    EXPECT_EQ(interfaces(), std::vector<Row>({{"5", "ath0", "wifi", "aa:01", "", "0"},
                                              {"5", "eth0", "wired", "ee:01", "", "0"}}));
    EXPECT_EQ(db.scalar("SELECT id FROM HostInterfaces WHERE mac='aa:01'"), id);
  }
}

TEST_P(Topology, OnlyStatementByStatementMarksTheRows) {
  // Inside a transaction the rows are not marked for deletion and unmarked
  // again: an unchanged topology leaves every interface row as it was.
  db.exec("CREATE TABLE Marks (hostInterfaceId INT)");
  // Records an interface whenever an update sets its mark, so marks that are taken back later in
  // the same heartbeat are still seen.
  db.exec("CREATE TRIGGER count_marks BEFORE UPDATE ON HostInterfaces FOR EACH ROW "
          "IF NEW.forDelete = 1 THEN INSERT INTO Marks VALUES (OLD.id); END IF");
  ASSERT_EQ(topology(kTwoInterfaces).status, 0);
  // This second heartbeat is the one that can mark rows; before the first one the host had none.
  ASSERT_EQ(topology(kTwoInterfaces).status, 0) << log_dump();
  // Two when run statement by statement: one mark for each of the two rows stored by the first
  // heartbeat.
  EXPECT_EQ(db.count("Marks"), in_transaction() ? 0 : 2);
  EXPECT_EQ(interfaces(), std::vector<Row>({{"5", "ath0", "wifi", "aa:01", "-62", "0"},
                                            {"5", "eth0", "wired", "ee:01", "", "0"}}));
}

TEST_P(Topology, ValuesAreEscaped) {
  // The quote would end an SQL string too early, and the backslash at the end would escape the
  // closing quote. Either would break the statement if the value went in as it is.
  const std::string nasty = "x'); DELETE FROM Hosts; -- \\";
  auto r = topology("<interface type=\"" + nasty + "\" name=\"" + nasty + "\" mac=\"" + nasty +
                    "\"><data type=\"rssi\">-1'</data><peers><peer mac=\"" + nasty +
                    "\"/></peers></interface>");
  ASSERT_EQ(r.status, 0) << log_dump();
  // The rssi "-1'" counts because it starts with a number, and it is stored whole, quote included.
  EXPECT_EQ(interfaces(), std::vector<Row>({{"5", nasty, nasty, nasty, "-1'", "0"}}));
  EXPECT_EQ(peers(), std::vector<Row>({{nasty, nasty}}));
  // Both hosts are still there, so the DELETE inside the value was stored as text and not run.
  EXPECT_EQ(db.count("Hosts"), 2);
}

}  // namespace
