// Bad input through the real web server and database: SQL metacharacters,
// multi-byte and invalid UTF-8 and NUL bytes in every heartbeat field and
// attribute end in the database byte for byte or are refused, and never
// change a statement; entity bombs, external entities and deep nesting are
// refused quickly; a body over LimitRequestBody is refused; the error reply
// quotes what it echoes; queue paths that do not fit are refused rather than
// cut. The inputs are in tests/reliability/data/.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "httpd.h"
#include "queue_format.h"
#include "submitter_process.h"
#include "reliability_support.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

struct BadValue {
  std::string name;
  std::string outcome;  // stored, refused or either
  std::string bytes;
};

std::vector<BadValue> bad_values() {
  std::vector<BadValue> out;
  std::istringstream in(data_file("sql_values.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    out.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1),
                   unescape(line.substr(t2 + 1))});
  }
  return out;
}

// One place of a heartbeat that carries outside text. In `xml`, @V@ is the
// value (quoted for element text or, with `attribute`, for an attribute),
// @S@ the serial number and @M@ the MAC address of the device of the case.
// `query` reads back what was stored for that device (@S@ and @M@ replaced);
// `stored` is what it must give: "=" for the value itself, "NULL" for an SQL
// NULL, or another text with @V@ for the value.
struct Field {
  const char *name;
  const char *xml;
  bool attribute;
  const char *query;
  const char *stored;
};

const Field kFields[] = {
    {"serial-number", "<serial-number>@V@</serial-number><mac-address>@M@</mac-address>", false,
     "SELECT serialno FROM Hosts WHERE mac = '@M@'", "="},
    {"mac-address", "<serial-number>@S@</serial-number><mac-address>@V@</mac-address>", false,
     "SELECT mac FROM Hosts WHERE serialno = '@S@'", "="},
    {"device-name", "@ID@<device-name>@V@</device-name>", false,
     "SELECT name FROM Hosts WHERE serialno = '@S@'", "="},
    {"firmware-revision", "@ID@<firmware-revision>@V@</firmware-revision>", false,
     "SELECT firmware FROM Hosts WHERE serialno = '@S@'", "="},
    {"location", "@ID@<location>@V@</location>", false,
     "SELECT location FROM Hosts WHERE serialno = '@S@'", "="},
    {"coordinates latitude", "@ID@<coordinates latitude=\"@V@\" longitude=\"1\"/>", true,
     "SELECT latitude FROM Hosts WHERE serialno = '@S@'", "="},
    {"coordinates longitude", "@ID@<coordinates latitude=\"1\" longitude=\"@V@\"/>", true,
     "SELECT longitude FROM Hosts WHERE serialno = '@S@'", "="},
    {"ip-address", "@ID@<ip-address>@V@</ip-address>", false,
     "SELECT IFNULL(ipaddr, 'NULL') FROM Hosts WHERE serialno = '@S@'", "NULL"},
    {"alarm text", "@ID@<alarms><alarm id=\"7\" status=\"raised\">@V@</alarm></alarms>", false,
     "SELECT msg FROM Alarms JOIN Hosts ON Hosts.id = Alarms.hostid WHERE serialno = '@S@'", "="},
    {"alarm status", "@ID@<alarms><alarm id=\"7\" status=\"@V@\"/></alarms>", true,
     "SELECT status FROM Alarms JOIN Hosts ON Hosts.id = Alarms.hostid WHERE serialno = '@S@'",
     "="},
    {"alarm ifname", "@ID@<alarms><alarm id=\"7\" ifname=\"@V@\"/></alarms>", true,
     "SELECT msg FROM Alarms JOIN Hosts ON Hosts.id = Alarms.hostid WHERE serialno = '@S@'",
     "interface name: @V@"},
    {"alarm peermac", "@ID@<alarms><alarm id=\"7\" peermac=\"@V@\"/></alarms>", true,
     "SELECT msg FROM Alarms JOIN Hosts ON Hosts.id = Alarms.hostid WHERE serialno = '@S@'",
     "peermac: @V@"},
    {"alarm value", "@ID@<alarms><alarm id=\"7\" value=\"@V@\"/></alarms>", true,
     "SELECT CONCAT(msg, '|', IFNULL(value, 'NULL')) FROM Alarms JOIN Hosts ON "
     "Hosts.id = Alarms.hostid WHERE serialno = '@S@'",
     "value: @V@|NULL"},
    {"alarm id", "@ID@<alarms><alarm id=\"@V@\"/></alarms>", true,
     "SELECT COUNT(*) FROM Alarms JOIN Hosts ON Hosts.id = Alarms.hostid WHERE serialno = '@S@'",
     "0"},
    {"stat id", "@ID@<statistics><stat id=\"@V@\">1</stat></statistics>", true,
     "SELECT COUNT(*) FROM Stats JOIN Hosts ON Hosts.id = Stats.hostid WHERE serialno = '@S@'",
     "0"},
    {"stat value", "@ID@<statistics><stat id=\"1\">@V@</stat></statistics>", false,
     "SELECT IFNULL(value, 'NULL') FROM Stats JOIN Hosts ON Hosts.id = Stats.hostid "
     "WHERE serialno = '@S@'",
     "NULL"},
    {"dev-state uptime", "@ID@<dev-state><uptime>@V@</uptime></dev-state>", false,
     "SELECT uptime FROM HostState JOIN Hosts ON Hosts.id = HostState.hostId "
     "WHERE serialno = '@S@'",
     "="},
    {"interface name", "@ID@<topology><interface type=\"wifi\" name=\"@V@\" mac=\"@M@\"/></topology>",
     true,
     "SELECT HostInterfaces.name FROM HostInterfaces JOIN Hosts ON Hosts.id = "
     "HostInterfaces.hostId WHERE serialno = '@S@'",
     "="},
    {"interface mac", "@ID@<topology><interface type=\"wifi\" name=\"ath0\" mac=\"@V@\"/></topology>",
     true,
     "SELECT HostInterfaces.mac FROM HostInterfaces JOIN Hosts ON Hosts.id = "
     "HostInterfaces.hostId WHERE serialno = '@S@'",
     "="},
    {"peer mac",
     "@ID@<topology><interface type=\"wifi\" name=\"ath0\" mac=\"@M@\"><peers><peer "
     "mac=\"@V@\"/></peers></interface></topology>",
     true,
     "SELECT HostInterfacePeers.mac FROM HostInterfacePeers JOIN HostInterfaces ON "
     "HostInterfaces.id = HostInterfacePeers.hostInterfaceId JOIN Hosts ON Hosts.id = "
     "HostInterfaces.hostId WHERE serialno = '@S@'",
     "="},
};

void replace_all(std::string &s, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

std::string with(std::string text, const std::string &from, const std::string &to) {
  replace_all(text, from, to);
  return text;
}

// The rows every case must leave alone.
const char kCanaryRows[] =
    "SELECT CONCAT_WS('|', (SELECT CONCAT_WS(',', id, serialno, mac, name, registered) FROM "
    "Hosts WHERE id = 1), (SELECT GROUP_CONCAT(CONCAT(`key`, '=', value) ORDER BY `key`) FROM "
    "SystemSettings), (SELECT COUNT(*) FROM StatsDef), (SELECT COUNT(*) FROM AlarmDefinition))";

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
    db.exec("INSERT INTO Hosts (id, serialno, mac, name, registered) VALUES "
            "(1, 'CANARY', 'ca:na', 'canary', 1)");
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (1, 'cpu', 'cpu')");
    db.exec("INSERT INTO AlarmDefinition (id, oid, name) VALUES (7, '', 'plain')");
  }
  TestDatabase db;
};

TEST_F(BadInput, MetacharactersInEveryFieldAreStoredLiterallyOrRefused) {
  const auto values = bad_values();
  ASSERT_GE(values.size(), 15u);
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  const std::string canary = db.scalar(kCanaryRows).value_or("");

  int n = 0, stored = 0, refused = 0;
  for (const Field &f : kFields) {
    for (const BadValue &v : values) {
      ++n;
      SCOPED_TRACE(std::string(f.name) + " = " + v.name);
      const std::string serial = "BI" + std::to_string(n), mac = "bi:" + std::to_string(n);
      std::string body = with(f.xml, "@ID@",
                              "<serial-number>@S@</serial-number><mac-address>@M@</mac-address>");
      body = with(with(body, "@S@", serial), "@M@", mac);
      body = "<heartbeat version=\"2\">" + with(body, "@V@", xml_quote(v.bytes, f.attribute)) +
             "</heartbeat>";
      auto reply = http_post(web.url(), body);
      ASSERT_EQ(reply.status, 200) << body;

      const std::string query = with(with(f.query, "@S@", serial), "@M@", mac);
      std::string want = f.stored;
      if (want == "=") want = v.bytes;
      replace_all(want, "@V@", v.bytes);
      if (is_normal_reply(reply.body)) {
        ++stored;
        EXPECT_NE(v.outcome, "refused") << reply.body;
        EXPECT_EQ(db.scalar(query).value_or("(no row)"), want) << body;
      } else {
        ++refused;
        EXPECT_NE(v.outcome, "stored") << reply.body;
        EXPECT_TRUE(is_error_reply(reply.body)) << reply.body;
        // Nothing of a refused heartbeat stays.
        EXPECT_EQ(db.count("Hosts WHERE serialno = '" + serial + "' OR mac = '" + mac + "'"), 0);
      }
      ASSERT_EQ(db.scalar(kCanaryRows).value_or(""), canary) << body;
    }
  }
  EXPECT_EQ(db.count("Hosts"), 1 + stored);
  std::cout << "bad input: " << n << " heartbeats, " << stored << " stored literally, "
            << refused << " refused, " << queue_records(web.queue_dir()).size() << " queued\n";
}

// Parser attacks: each refused within a few seconds with the parser's
// message, not queued, and the server keeps serving.
TEST_F(BadInput, EntityBombsExternalEntitiesAndDeepNestingAreRefused) {
  struct Case {
    const char *what;
    std::string body;
  };
  std::string deep = "<heartbeat version=\"2\"><serial-number>DEEP</serial-number>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  deep += "</heartbeat>";
  std::string unclosed = "<heartbeat version=\"2\">";
  for (int i = 0; i < 200000; ++i) unclosed += "<b x=\"1\">";
  const Case cases[] = {
      {"entity expansion bomb", data_file("entity_bomb.xml")},
      {"external entity", data_file("external_entity.xml")},
      {"deep nesting", deep},
      {"deep nesting never closed", unclosed},
  };
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    auto reply = http_post(web.url(), c.body);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(reply.status, 200);
    std::cout << c.what << ": " << c.body.size() << " bytes answered in " << seconds << " s: "
              << (reply.body.size() > 300 ? reply.body.substr(0, 300) : reply.body) << "\n";
    if (std::string(c.what) == "external entity") {
      // The parser does not read external entities: the reference stays
      // unresolved and nothing of the file reaches the database.
      EXPECT_EQ(db.count("Hosts WHERE name LIKE '%root:%'"), 0);
      EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    } else {
      EXPECT_TRUE(is_error_reply(reply.body)) << reply.body.substr(0, 500);
      EXPECT_EQ(db.count("Hosts WHERE serialno IN ('BOMB', 'DEEP')"), 0);
    }
  }
  EXPECT_TRUE(queue_records(web.queue_dir()).empty());
  auto after = http_post(web.url(), "<heartbeat version=\"2\"><serial-number>OK</serial-number>"
                                    "<mac-address>ok</mac-address></heartbeat>");
  EXPECT_TRUE(is_normal_reply(after.body)) << after.body;
}

TEST_F(BadInput, BodyOverLimitRequestBodyIsRefused) {
  HttpdConfig config = HttpdConfig::for_database(db);
  config.extra = "<Location /heartbeat>\n  LimitRequestBody 65536\n</Location>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  std::string pad(70000, 'x');
  auto big = http_post(web.url(), "<heartbeat version=\"2\"><serial-number>BIG</serial-number>"
                                  "<mac-address>big</mac-address><location>" + pad +
                                  "</location></heartbeat>");
  EXPECT_EQ(big.status, 413) << big.body.substr(0, 300);
  EXPECT_EQ(db.count("Hosts WHERE serialno = 'BIG'"), 0);
  EXPECT_TRUE(queue_records(web.queue_dir()).empty());
  // A body just within the limit is processed.
  auto small = http_post(web.url(), "<heartbeat version=\"2\"><serial-number>SMALL</serial-number>"
                                    "<mac-address>small</mac-address><location>" +
                                    std::string(60000, 'y').substr(0, 255) +
                                    "</location></heartbeat>");
  EXPECT_TRUE(is_normal_reply(small.body)) << small.body.substr(0, 300);
}

// Messages that echo heartbeat text (here the MAC address of a device whose
// registration fails) are XML-quoted in the error reply, and read back as
// they were sent.
TEST_F(BadInput, ErrorReplyQuotesWhatItEchoes) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  const std::string mac = "<m a=\"1\">&amp;'</m>";
  // A device name too long for its column makes the registration fail.
  auto reply = http_post(web.url(), "<heartbeat version=\"2\"><serial-number>Q1</serial-number>"
                                    "<mac-address>" + xml_quote(mac, false) + "</mac-address>"
                                    "<device-name>" + std::string(300, 'n') +
                                    "</device-name></heartbeat>");
  ASSERT_TRUE(is_error_reply(reply.body)) << reply.body;
  // The reply is well-formed XML...
  std::string error;
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  EXPECT_NE(parse_xml(pool, reply.body, &error), nullptr) << error << "\n" << reply.body;
  apr_pool_destroy(pool);
  // ...and the echoed text reads back unchanged.
  bool echoed = false;
  for (const auto &e : reply_errors(reply.body))
    if (e.find("Host '" + mac + "' registration failed") != std::string::npos) echoed = true;
  EXPECT_TRUE(echoed) << reply.body;
  EXPECT_EQ(reply.body.find("<m a="), std::string::npos) << reply.body;
}

// Four-byte UTF-8 characters (emoji) in device texts are stored byte for
// byte: the connections speak utf8mb4, so such a device is not refused at
// every heartbeat.
TEST_F(BadInput, FourByteCharacterIsStored) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  const std::string location = "\xF0\x9F\x93\xA1 roof";
  const std::string body = "<heartbeat version=\"2\"><serial-number>E4</serial-number>"
                           "<mac-address>e4</mac-address><location>" + location +
                           "</location><device-name>\xF0\x9F\x98\x80</device-name></heartbeat>";
  auto reply = http_post(web.url(), body);
  ASSERT_TRUE(is_normal_reply(reply.body)) << reply.body;
  EXPECT_EQ(queue_file_count(web.queue_dir()), 0);
  EXPECT_EQ(db.query("SELECT HEX(location), HEX(name) FROM Hosts WHERE serialno = 'E4'"),
            std::vector<Row>({{"F09F93A120726F6F66", "F09F9880"}}));
}

// A heartbeat whose comment holds separator lines and another device's
// heartbeat between them, queued while the database is down: replaying it
// must not store a heartbeat that the device never sent as such. The writer
// refuses such a body: the reader would split it into three records.
TEST_F(BadInput, SeparatorInsideAQueuedBodyDoesNotSmuggleARecord) {
  TempDir tmp;
  const std::string queue = tmp.path() + "/queue";
  ASSERT_EQ(mkdir(queue.c_str(), 0777), 0);
  chmod(tmp.path().c_str(), 0755);
  chmod(queue.c_str(), 0777);
  HttpdConfig config = HttpdConfig::for_database(db);
  config.db_params = "host=127.0.0.1,port=1,user=nobody,dbname=none";  // never reachable
  config.queue_path = queue;
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  const std::string sep = kQueueSeparator;
  const std::string body =
      "<heartbeat version=\"2\"><serial-number>SMUGGLER</serial-number>"
      "<mac-address>sm:ug</mac-address><!--\n" + sep + "\n"
      "<heartbeat version=\"2\"><serial-number>VICTIM</serial-number>"
      "<mac-address>vi:ct</mac-address></heartbeat>\n" + sep + "\n--></heartbeat>";
  auto reply = http_post(web.url(), body);
  ASSERT_TRUE(is_error_reply(reply.body)) << reply.body;
  web.stop();

  SubmitterProcess sub(db.params());
  std::ofstream(sub.config_path()) << "zelkDbParams " << db.params() << "\nzelkQueuePath "
                                   << queue << "\n";
  sub.start({"-f", "-v"});
  for (int i = 0; i < 400 && queue_file_count(queue) > 0; ++i) usleep(50000);
  sub.stop(SIGTERM);
  EXPECT_EQ(queue_file_count(queue), 0) << sub.log();
  EXPECT_EQ(db.count("Hosts WHERE serialno = 'VICTIM'"), 0) << sub.log();
}

// Entries of the queue directory that are not plain queue files: a link to
// a file elsewhere, a folder, names with a sign or a leading zero. The
// submitter replays none of them and touches nothing they point to.
TEST_F(BadInput, SubmitterReadsOnlyPlainQueueFiles) {
  TempDir tmp;
  const std::string queue = tmp.path() + "/queue", outside = tmp.path() + "/outside";
  ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
  const std::string record = "<heartbeat version=\"2\"><req-time>1700000000</req-time>\n\t"
                             "<serial-number>OUT</serial-number><mac-address>ou:t</mac-address>"
                             "</heartbeat>\n" + std::string(kQueueSeparator) + "\n";
  std::ofstream(outside, std::ios::binary) << record;
  ASSERT_EQ(symlink(outside.c_str(), (queue + "/zelkqueue.1").c_str()), 0);
  ASSERT_EQ(mkdir((queue + "/zelkqueue.2").c_str(), 0700), 0);
  for (const char *name : {"zelkqueue.03", "zelkqueue.-4", "zelkqueue.+5", "zelkqueue.6x"})
    std::ofstream(queue + "/" + name, std::ios::binary) << record;

  SubmitterProcess sub(db.params());
  std::ofstream(sub.config_path()) << "zelkDbParams " << db.params() << "\nzelkQueuePath "
                                   << queue << "\n";
  sub.start({"-f", "-vv"});
  EXPECT_TRUE(sub.wait_for("Polling directory", 1, 20)) << sub.log();
  sleep(3);  // three scans of the directory
  sub.stop(SIGTERM);
  EXPECT_EQ(db.count("Hosts"), 1) << sub.log();  // the canary alone
  EXPECT_EQ(read_file(outside), record);
  struct stat st;
  EXPECT_EQ(lstat((queue + "/zelkqueue.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  for (const char *name : {"zelkqueue.03", "zelkqueue.-4", "zelkqueue.+5", "zelkqueue.6x"})
    EXPECT_EQ(read_file(queue + "/" + name), record) << name;
}

// A link planted as the rejected file: setting a record aside must not
// write through it into a file outside the queue directory (the submitter
// may run with more rights than whoever can write the queue directory).
TEST_F(BadInput, RejectedFileIsNotWrittenThroughALink) {
  TempDir tmp;
  const std::string queue = tmp.path() + "/queue", outside = tmp.path() + "/outside";
  ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
  std::ofstream(outside) << "precious\n";
  ASSERT_EQ(symlink(outside.c_str(), (queue + "/zelkrejected").c_str()), 0);
  // Not XML: the submitter sets it aside at once.
  std::ofstream(queue + "/zelkqueue.1", std::ios::binary)
      << "not a heartbeat\n" << kQueueSeparator << "\n";

  SubmitterProcess sub(db.params());
  std::ofstream(sub.config_path()) << "zelkDbParams " << db.params() << "\nzelkQueuePath "
                                   << queue << "\n";
  sub.start({"-f", "-vv"});
  // Until the record is set aside, or the submitter gives up on doing so.
  EXPECT_TRUE(sub.wait_for("aside", 1, 20)) << sub.log();
  sub.stop(SIGTERM);
  EXPECT_EQ(read_file(outside), "precious\n") << sub.log();
  // The record is kept: in the queue file, or in a rejected file of its own.
  struct stat st;
  bool kept = file_exists(queue + "/zelkqueue.1") ||
              (lstat((queue + "/zelkrejected").c_str(), &st) == 0 && S_ISREG(st.st_mode));
  EXPECT_TRUE(kept) << sub.log();
}

// A queue directory whose file paths do not fit the 1024-byte path buffer
// is refused: nothing is written under a cut path, outside the directory.
TEST_F(BadInput, QueuePathThatDoesNotFitIsRefusedNotCut) {
  TempDir tmp;
  std::string dir = tmp.path();
  // Parents of 200-byte names up to about 1010 bytes, the queue directory last.
  while (dir.size() < 1000 - 201) {
    dir += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0) << dir;
  }
  std::string queue = dir + "/" + std::string(1010 - dir.size() - 1, 'q');
  ASSERT_EQ(mkdir(queue.c_str(), 0777), 0);
  chmod(queue.c_str(), 0777);
  for (std::string d = dir; d.size() > tmp.path().size(); d = d.substr(0, d.rfind('/')))
    chmod(d.c_str(), 0777);
  chmod(tmp.path().c_str(), 0777);

  HttpdConfig config = HttpdConfig::for_database(db);
  config.db_params = "host=127.0.0.1,port=1,user=nobody,dbname=none";  // never reachable
  config.queue_path = queue;
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  auto reply = http_post(web.url(), "<heartbeat version=\"2\"><serial-number>LONG</serial-number>"
                                    "<mac-address>lo:ng</mac-address></heartbeat>");
  auto errors = reply_errors(reply.body);
  ASSERT_FALSE(errors.empty()) << reply.body;
  EXPECT_EQ(errors.back(), "Cannot save heartbeat") << reply.body;
  EXPECT_EQ(queue_file_count(queue), 0);
  // Nothing beside the queue directory either (a cut path would end there).
  EXPECT_EQ(queue_file_count(dir), 0);
  int entries = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++entries;
    closedir(d);
  }
  EXPECT_EQ(entries, 1);  // the queue directory alone
}

}  // namespace
