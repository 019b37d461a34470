// db/grants.sql against the test server: the script refuses accounts without
// a usable password, a second run keeps passwords and resets rights, and
// each program does its whole work under its own account while statements
// outside its work are refused: heartbeats through the real web server as
// the collector's account, a queue file replayed by the real zelk-submitter
// as the submitter's, a pass of the real zelk-monitord as the monitor's; and
// the operations page's commands that replace the warranty summary of an
// earlier version keep the monitor's right to run it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "monitor_process.h"
#include "test_db.h"

extern char **environ;

using namespace zelk_test;

namespace {

const char kRetryLater[] = "Error connecting to database backend, will retry later";

std::string sh_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A string literal of SQL.
std::string sql_text(const std::string &v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

struct ClientRun {
  int status = -1;
  std::string output;
};

// Runs the command-line client on `db` with `sql` on its standard input, as
// root or as `user` (password through the environment, not the command line).
ClientRun run_sql(const std::string &db, const std::string &sql, const std::string &user = "root",
                  const std::string &password = "") {
  TempDir dir;
  std::string input = dir.path() + "/input.sql";
  std::ofstream(input) << sql;
  std::string cmd = (password.empty() ? std::string() : "MYSQL_PWD=" + sh_quote(password) + " ") +
                    "mariadb --no-defaults --batch --socket=" + sh_quote(server_socket()) +
                    " --user=" + sh_quote(user) + " " + sh_quote(db) + " < " + sh_quote(input) +
                    " 2>&1";
  ClientRun run;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  int rc = pclose(p);
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return run;
}

// The three accounts of one test, named after its database so that tests
// running side by side on the one server never share an account.
struct Accounts {
  explicit Accounts(const TestDatabase &db)
      : collector("c_" + db.name()), submitter("s_" + db.name()), monitor("m_" + db.name()) {}
  ~Accounts() {
    run_sql("mysql", "DROP USER IF EXISTS " + sql_text(collector) + "@'localhost', " +
                         sql_text(submitter) + "@'localhost', " + sql_text(monitor) + "@'localhost'");
  }
  std::string collector, submitter, monitor;
  std::string collector_pw = "collector pass 'quoted' 1";
  std::string submitter_pw = "submitter-pass-2";
  std::string monitor_pw = "monitor-pass-3\\x";
};

// The script with its variables in front: names always, passwords as given
// (empty: not set).
std::string grants_input(const TestDatabase &db, const Accounts &a, const std::string &collector_pw,
                         const std::string &submitter_pw, const std::string &monitor_pw) {
  auto text = sql_text;
  std::string s = "SET @zelk_database = " + text(db.name()) + ";\n" +
                  "SET @zelk_collector_user = " + text(a.collector) + ";\n" +
                  "SET @zelk_submitter_user = " + text(a.submitter) + ";\n" +
                  "SET @zelk_monitor_user = " + text(a.monitor) + ";\n";
  if (!collector_pw.empty()) s += "SET @zelk_collector_password = " + text(collector_pw) + ";\n";
  if (!submitter_pw.empty()) s += "SET @zelk_submitter_password = " + text(submitter_pw) + ";\n";
  if (!monitor_pw.empty()) s += "SET @zelk_monitor_password = " + text(monitor_pw) + ";\n";
  return s + read_file(source_path("db/grants.sql"));
}

long accounts_present(const Accounts &a) {
  ClientRun r = run_sql("mysql", "SELECT COUNT(*) FROM mysql.user WHERE User IN (" +
                                     sql_text(a.collector) + ", " + sql_text(a.submitter) + ", " +
                                     sql_text(a.monitor) + ")");
  // --batch prints the column heading, then the value.
  return r.status == 0 ? std::atol(r.output.substr(r.output.find('\n') + 1).c_str()) : -1;
}

std::string account_params(const TestDatabase &db, const std::string &user,
                           const std::string &password) {
  // The driver's values end at blank, ',', ';' or '|': the test passwords
  // handed to the programs avoid them.
  return "host=localhost,sock=" + server_socket() + ",user=" + user + ",pass=" + password +
         ",dbname=" + db.name();
}

// Runs the real zelk-submitter on `config` until `queue_dir` holds no queue
// file (or 60 s passed), then stops it with SIGTERM. Returns its log.
// `launcher` comes before the program on the command line (setpriv ...), and
// `uid` (when not -1) owns the folder of its configuration and log.
std::string replay_queue(const std::string &config, const std::string &queue_dir, bool *emptied,
                         const std::vector<std::string> &launcher = {}, uid_t uid = -1,
                         std::chrono::seconds wait = std::chrono::seconds(60)) {
  TempDir dir;
  std::string conf = dir.path() + "/submitter.conf", log = dir.path() + "/submitter.log";
  std::ofstream(conf) << config;
  if (uid != static_cast<uid_t>(-1)) {
    EXPECT_EQ(chown(dir.path().c_str(), uid, uid), 0);
    EXPECT_EQ(chown(conf.c_str(), uid, uid), 0);
  }
  std::string bin = std::string(ZELK_BINARY_DIR) + "/submitter/zelk-submitter";
  std::vector<std::string> args = launcher;
  for (const std::string &a : {bin, std::string("-f"), std::string("-vv"), std::string("-o"), log,
                               conf})
    args.push_back(a);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  *emptied = false;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return "";
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (queue_file_names(queue_dir).empty()) {
      *emptied = true;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_denial(const std::string &text) {
  return text.find("denied") != std::string::npos;
}

TEST(Grants, RefusedWithoutAUsablePasswordAndNothingCreated) {
  TestDatabase db;
  Accounts a(db);
  struct Case {
    const char *what;
    std::string collector_pw, submitter_pw, monitor_pw;
    const char *message;
  };
  const Case kCases[] = {
      {"no password set", "", "", "", "@zelk_collector_password is not set"},
      {"one password missing", "collector-pass-1", "", "monitor-pass-3",
       "@zelk_submitter_password is not set"},
      {"the example's placeholder", "collector-pass-1", "submitter-pass-2", "CHANGE-ME",
       "@zelk_monitor_password needs at least 12 characters"},
      {"too short", "short", "submitter-pass-2", "monitor-pass-3",
       "@zelk_collector_password needs at least 12 characters"},
  };
  for (const Case &c : kCases) {
    ClientRun r = run_sql(db.name(), grants_input(db, a, c.collector_pw, c.submitter_pw,
                                                  c.monitor_pw));
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_EQ(accounts_present(a), 0) << c.what;
  }
}

TEST(Grants, SecondRunKeepsPasswordsAndGivesExactlyTheListedRights) {
  TestDatabase db;
  Accounts a(db);
  ClientRun first =
      run_sql(db.name(), grants_input(db, a, a.collector_pw, a.submitter_pw, a.monitor_pw));
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_EQ(accounts_present(a), 3);
  // A right given by hand, outside the list.
  ClientRun extra = run_sql(db.name(), "GRANT SELECT ON " + db.name() + ".EmailQueue TO " +
                                           sql_text(a.collector) + "@'localhost'");
  ASSERT_EQ(extra.status, 0) << extra.output;
  ASSERT_EQ(run_sql(db.name(), "SELECT COUNT(*) FROM EmailQueue", a.collector, a.collector_pw)
                .status,
            0);

  ClientRun second = run_sql(db.name(), grants_input(db, a, "", "", ""));
  ASSERT_EQ(second.status, 0) << second.output;
  ClientRun after = run_sql(db.name(), "SELECT COUNT(*) FROM EmailQueue", a.collector,
                            a.collector_pw);
  EXPECT_NE(after.status, 0);
  EXPECT_TRUE(is_denial(after.output)) << after.output;
  // The passwords of the first run still open each account.
  for (const auto &[user, pw] : {std::pair{a.collector, a.collector_pw},
                                 std::pair{a.submitter, a.submitter_pw},
                                 std::pair{a.monitor, a.monitor_pw}}) {
    ClientRun r = run_sql(db.name(), "SELECT COUNT(*) FROM SystemSettings", user, pw);
    EXPECT_EQ(r.status, 0) << user << ": " << r.output;
  }
}

class ProgramAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_client(db.name(), source_path("db/demo.sql")), 0);
    // The programs' passwords go into parameter strings: no blank or comma.
    a.collector_pw = "collector-pass-1";
    ClientRun r =
        run_sql(db.name(), grants_input(db, a, a.collector_pw, a.submitter_pw, a.monitor_pw));
    ASSERT_EQ(r.status, 0) << r.output;
  }

  std::string host_id(const std::string &serial) {
    return db.scalar("SELECT id FROM Hosts WHERE serialno = '" + serial + "'").value_or("0");
  }

  TestDatabase db;
  Accounts a{db};
};

TEST_F(ProgramAccounts, CollectorStoresHeartbeatsUnderItsOwnAccount) {
  HttpdConfig cfg = HttpdConfig::for_database(db);
  cfg.db_params = account_params(db, a.collector, a.collector_pw);
  Httpd web(cfg);
  ASSERT_TRUE(web.running()) << web.error_log();
  long hosts_before = db.count("Hosts");
  // An SNMP proxy with topology, statistics and alarms; a device answering
  // its task; a new device polled through the proxy (registered on the way);
  // the proxy again, which now has a device state to write with its status
  // update.
  for (const char *file : {"proxy.xml", "task_result.xml", "polled.xml", "proxy.xml"}) {
    HttpReply reply =
        http_post(web.url(), read_file(source_path(std::string("tests/operations/data/") + file)));
    EXPECT_EQ(reply.status, 200) << file;
    EXPECT_EQ(reply.body.find("<errors>"), std::string::npos) << file << "\n" << reply.body;
  }
  std::string proxy = host_id("ZS00000001");
  EXPECT_EQ(db.count("Stats WHERE hostid = " + proxy), 6);
  EXPECT_EQ(db.count("HostInterfaces WHERE hostId = " + proxy), 2);
  EXPECT_EQ(db.count("Alarms WHERE hostid = " + proxy), 4);
  EXPECT_EQ(db.count("HostState WHERE hostId = " + proxy), 1);
  EXPECT_EQ(db.count("Hosts"), hosts_before + 1);
  EXPECT_GT(db.count("HostInterfacePeers"), 0);
  EXPECT_FALSE(is_denial(web.error_log())) << web.error_log();
  EXPECT_TRUE(queue_file_names(web.queue_dir()).empty()) << "a heartbeat was queued:\n"
                                                    << web.error_log();
}

TEST_F(ProgramAccounts, SubmitterReplaysTheQueueUnderItsOwnAccount) {
  // The collector cannot log in (wrong password): the heartbeat is queued.
  HttpdConfig cfg = HttpdConfig::for_database(db);
  cfg.db_params = account_params(db, a.collector, "wrong-password-0");
  std::string queue_dir;
  {
    Httpd web(cfg);
    ASSERT_TRUE(web.running()) << web.error_log();
    HttpReply reply = http_post(web.url(), read_file(source_path("tests/operations/data/proxy.xml")));
    ASSERT_NE(reply.body.find(kRetryLater), std::string::npos) << reply.body;
    queue_dir = web.queue_dir();
    ASSERT_FALSE(queue_file_names(queue_dir).empty());

    bool emptied = false;
    std::string log = replay_queue("zelkDbParams " +
                                       account_params(db, a.submitter, a.submitter_pw) +
                                       "\nzelkQueuePath " + queue_dir + "\n",
                                   queue_dir, &emptied);
    EXPECT_TRUE(emptied) << log;
    EXPECT_FALSE(is_denial(log)) << log;
  }
  std::string proxy = host_id("ZS00000001");
  EXPECT_EQ(db.count("Stats WHERE hostid = " + proxy), 3);
  EXPECT_EQ(db.count("Alarms WHERE hostid = " + proxy), 2);
}

// The package's layout: the queue directory belongs to the web server's user
// with the submitter's group (2770), the web server writes its files for its
// user and that group (0640), and the submitter runs as a user of its own
// without any capability, under no-new-privileges.
TEST_F(ProgramAccounts, SubmitterAsItsOwnUserReplaysTheWebServersQueue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as other users";
  const uid_t kSubmitterId = 64123;  // no such user: ids alone are enough
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  std::string queue_dir = top.path() + "/spool";
  ASSERT_EQ(mkdir(queue_dir.c_str(), 0700), 0);
  struct passwd *web_user = getpwnam("nobody");
  ASSERT_NE(web_user, nullptr);
  ASSERT_EQ(chown(queue_dir.c_str(), web_user->pw_uid, kSubmitterId), 0);
  ASSERT_EQ(chmod(queue_dir.c_str(), 02770), 0);

  HttpdConfig cfg = HttpdConfig::for_database(db);
  cfg.db_params = account_params(db, a.collector, "wrong-password-0");
  cfg.queue_path = queue_dir;
  {
    Httpd web(cfg);
    ASSERT_TRUE(web.running()) << web.error_log();
    HttpReply reply = http_post(web.url(), read_file(source_path("tests/operations/data/proxy.xml")));
    ASSERT_NE(reply.body.find(kRetryLater), std::string::npos) << reply.body;
  }
  std::vector<std::string> files = queue_file_names(queue_dir);
  ASSERT_EQ(files.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat((queue_dir + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, kSubmitterId);
  EXPECT_EQ(st.st_uid, web_user->pw_uid);

  const std::string id = std::to_string(kSubmitterId);
  const std::vector<std::string> launcher{
      "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--no-new-privs",
      "--inh-caps=-all", "--bounding-set=-all"};
  bool emptied = false;
  std::string log = replay_queue("zelkDbParams " + account_params(db, a.submitter, a.submitter_pw) +
                                     "\nzelkQueuePath " + queue_dir + "\n",
                                 queue_dir, &emptied, launcher, kSubmitterId);
  EXPECT_TRUE(emptied) << log;
  EXPECT_FALSE(is_denial(log)) << log;
  EXPECT_EQ(db.count("Stats WHERE hostid = " + host_id("ZS00000001")), 3) << log;
  EXPECT_GT(db.count("HostInterfacePeers"), 0) << log;
}

// A queue file the submitter's user cannot read (written 0600 by an earlier
// collector) is said once, not waited on in silence, and kept.
TEST_F(ProgramAccounts, UnreadableQueueFileIsLoggedOnceAndKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as other users";
  const uid_t kSubmitterId = 64124;
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  std::string queue_dir = top.path() + "/spool";
  ASSERT_EQ(mkdir(queue_dir.c_str(), 02770), 0);
  ASSERT_EQ(chown(queue_dir.c_str(), 0, kSubmitterId), 0);
  ASSERT_EQ(chmod(queue_dir.c_str(), 02770), 0);
  const std::string file = queue_dir + "/zelkqueue.0";
  std::ofstream(file) << "<heartbeat version=\"2\"/>\n!@#$%^&*()_+separator\n";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const std::string id = std::to_string(kSubmitterId);
  bool emptied = false;
  std::string log = replay_queue(
      "zelkDbParams " + account_params(db, a.submitter, a.submitter_pw) + "\nzelkQueuePath " +
          queue_dir + "\n",
      queue_dir, &emptied,
      {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--no-new-privs",
       "--inh-caps=-all", "--bounding-set=-all"},
      kSubmitterId, std::chrono::seconds(3));
  EXPECT_FALSE(emptied);
  const std::string said = "Cannot open " + file + ". Permission denied";
  std::size_t first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  EXPECT_EQ(queue_file_names(queue_dir).size(), 1u);
}

TEST_F(ProgramAccounts, MonitorPassUnderItsOwnAccount) {
  // Devices 7 and 8 last heard of an hour ago: lost. Devices 5 and 6 have a
  // warranty ending and ended (db/demo.sql). No mail server answers: the
  // e-mails stay queued.
  db.exec("UPDATE Hosts SET lastContact = NOW() - INTERVAL 1 HOUR, isDown = 0 "
          "WHERE serialno IN ('ZS00000007', 'ZS00000008')");
  db.exec("UPDATE Hosts SET lastContact = NOW() WHERE serialno IN ('ZS00000005', 'ZS00000006')");
  db.exec("UPDATE SystemSettings SET value = '1' WHERE `key` = 'SmtpServerPort'");
  MonitorProcess monitor("zelkDbParams " + account_params(db, a.monitor, a.monitor_pw) + "\n");
  EXPECT_EQ(monitor.run_one_pass(), 0) << monitor.log();
  EXPECT_FALSE(is_denial(monitor.log())) << monitor.log();
  EXPECT_EQ(db.scalar("SELECT isDown FROM Hosts WHERE serialno = 'ZS00000007'").value_or("?"), "1")
      << monitor.log();
  EXPECT_GE(db.count("Alarms WHERE alarmid = 1"), 2) << monitor.log();
  EXPECT_GE(db.count("Alarms WHERE alarmid IN (2, 3)"), 2) << monitor.log();
  EXPECT_GT(db.count("EmailQueue"), 0) << monitor.log();
}

// The commands of docs/operations.md that give a database of an earlier
// version the warranty summary of this one: the first indented block after
// the paragraph on the function, run by the shell against this test's
// database and this source's schema.
std::string documented_function_upgrade(const TestDatabase &db) {
  std::ifstream in(source_path("docs/operations.md"));
  std::string line, block;
  bool after = false;
  while (std::getline(in, line)) {
    if (line.find("The stored function `host_customer_services_status_summary`") == 0) after = true;
    if (!after) continue;
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      break;
    }
  }
  auto replace = [&block](const std::string &from, const std::string &to) {
    size_t at = block.find(from);
    if (at != std::string::npos) block.replace(at, from.size(), to);
    return at != std::string::npos;
  };
  bool found = replace("/usr/share/zelk/db/schema.sql", sh_quote(source_path("db/schema.sql")));
  found = replace("| mariadb zelk", "| mariadb --no-defaults --socket=" + sh_quote(server_socket()) +
                                        " --user=root " + sh_quote(db.name())) &&
          found;
  return found ? block : "";
}

TEST_F(ProgramAccounts, WarrantySummaryReplacedAsDocumentedKeepsTheMonitorsRightToRunIt) {
  // The definition of an earlier version, then the documented commands.
  ClientRun old = run_sql(db.name(),
                          "DELIMITER //\n"
                          "CREATE OR REPLACE FUNCTION host_customer_services_status_summary(h INT, "
                          "sep VARCHAR(16)) RETURNS TEXT READS SQL DATA\n"
                          "BEGIN\n  RETURN 'earlier';\nEND//\nDELIMITER ;\n");
  ASSERT_EQ(old.status, 0) << old.output;
  std::string commands = documented_function_upgrade(db);
  ASSERT_FALSE(commands.empty()) << "no command block for the function in docs/operations.md";
  TempDir dir;
  std::string script = dir.path() + "/upgrade.sh";
  std::ofstream(script) << "set -e -o pipefail\n" << commands;
  ASSERT_EQ(std::system(("bash " + sh_quote(script) + " >/dev/null 2>&1").c_str()), 0) << commands;

  // The definition is this version's: the view's text for every host with
  // services.
  ClientRun same = run_sql(db.name(),
                           "SELECT MIN(host_customer_services_status_summary(h.hostId, NULL) = "
                           "IFNULL((SELECT GROUP_CONCAT(CONCAT(name, ': ', IF(daysRemain < 0, "
                           "'expired', CONCAT(daysRemain, ' days left'))) ORDER BY name "
                           "SEPARATOR '; ') FROM HostCustomerServicesView WHERE hostId = h.hostId), "
                           "'')) AS same FROM (SELECT DISTINCT hostId FROM HostCustomerServices) AS h");
  EXPECT_EQ(same.output, "same\n1\n");
  // The monitor's account still runs it, as its alert query does.
  ClientRun run = run_sql(db.name(),
                          "SELECT COUNT(host_customer_services_status_summary(id, NULL)) AS n "
                          "FROM Hosts",
                          a.monitor, a.monitor_pw);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(is_denial(run.output)) << run.output;
  EXPECT_EQ(run.output, "n\n" + std::to_string(db.count("Hosts")) + "\n");
}

TEST_F(ProgramAccounts, StatementsOutsideAProgramsWorkAreRefused) {
  struct Case {
    const char *account;  // c, s or m
    const char *statement;
  };
  const Case kCases[] = {
      {"c", "SELECT COUNT(*) FROM EmailQueue"},
      {"c", "DELETE FROM Hosts"},
      {"c", "UPDATE SystemSettings SET value = 'x'"},
      {"c", "DROP TABLE Stats"},
      {"c", "SELECT COUNT(*) FROM Stats"},
      {"s", "SELECT COUNT(*) FROM NotificationQueue"},
      {"s", "CREATE TABLE Extra (i INT)"},
      {"s", "DELETE FROM Alarms"},
      {"m", "INSERT INTO Stats (hostid, statid, value) VALUES (1, 1, 1)"},
      {"m", "DELETE FROM Hosts"},
      {"m", "SELECT COUNT(*) FROM CfgBackup"},
      {"m", "UPDATE SystemSettings SET value = 'x'"},
  };
  for (const Case &c : kCases) {
    bool collector = c.account[0] == 'c', submitter = c.account[0] == 's';
    const std::string &user = collector ? a.collector : submitter ? a.submitter : a.monitor;
    const std::string &pw = collector ? a.collector_pw : submitter ? a.submitter_pw : a.monitor_pw;
    ClientRun r = run_sql(db.name(), c.statement, user, pw);
    EXPECT_NE(r.status, 0) << user << ": " << c.statement;
    EXPECT_TRUE(is_denial(r.output)) << user << ": " << c.statement << "\n" << r.output;
  }
  // And what they need works: one statement each, to show the accounts open.
  EXPECT_EQ(run_sql(db.name(), "SELECT COUNT(*) FROM StatsDef", a.collector, a.collector_pw).status,
            0);
  EXPECT_EQ(run_sql(db.name(), "SELECT COUNT(*) FROM Task", a.submitter, a.submitter_pw).status, 0);
  EXPECT_EQ(run_sql(db.name(), "SELECT COUNT(*) FROM EmailQueue", a.monitor, a.monitor_pw).status,
            0);
}

}  // namespace
