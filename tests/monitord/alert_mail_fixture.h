// Test support for the alert e-mail tasks: a monitor_db on a test database
// for calling the tasks directly, with the console log going to a file, and
// a small world of networks, profiles, hosts and alarm definitions.
#pragma once

#include <apr_strings.h>
#include <gtest/gtest.h>

#include <string>

#include "console_log.h"
#include "monitor_db.h"
#include "test_db.h"

namespace zelk_test {

// A monitor_db record on `db` as monitor_db_init would make it, with the log
// at debug level in a file of its own. Restores the log to standard error
// at the end.
class DirectMonitor {
 public:
  explicit DirectMonitor(const TestDatabase &db) {
    record_ = monitor_db{};
    apr_pool_create(&record_.pool, nullptr);
    record_.db_type = "mysql";
    record_.db_params = apr_pstrdup(record_.pool, db.params().c_str());
    log_path_ = dir_.path() + "/monitor.log";
    log_threshold = LOG_DEBUG;
    log_sink = LOG_SINK_FILE;
    log_time_format = kMonitorTimeFormat;
    log_open(record_.pool, log_path_.c_str());
  }
  ~DirectMonitor() {
    static apr_pool_t *stderr_pool = [] {
      apr_pool_t *p = nullptr;
      apr_pool_create(&p, nullptr);
      return p;
    }();
    log_sink = LOG_SINK_STDERR;
    log_open(stderr_pool, nullptr);
    log_threshold = LOG_NOTICE;
    apr_pool_destroy(record_.pool);
  }
  DirectMonitor(const DirectMonitor &) = delete;
  DirectMonitor &operator=(const DirectMonitor &) = delete;

  monitor_db *db() { return &record_; }
  std::string log() const { return read_file(log_path_); }
  int count(const std::string &text) const {
    std::string l = log();
    int n = 0;
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + text.size())) ++n;
    return n;
  }
  bool logged(const std::string &text) const { return count(text) > 0; }

 private:
  TempDir dir_;
  monitor_db record_;
  std::string log_path_;
};

// Language 2 is the system language. Alarm definitions 1 'cpu_load'
// (translated name), 2 'link_down' (untranslated), 3 'fan' (in no profile),
// 9 'up_and_down'. Statuses 'active' and 'cleared' have translations,
// 'odd' has none.
// Networks: 1 'Nord' tells its contact noc@example.net, 2 'Sued' tells
// nobody, 3 'Leer' would tell its contact but has none.
// Profiles: 1 'loud' tells ops@example.net, 2 'quiet' tells nobody.
// Profile rows: cpu_load notify 1 (loud: critical, quiet: warning),
// link_down notify 0 (info).
inline void seed_alert_world(TestDatabase &db) {
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SystemLanguageId', '2')");
  db.exec("INSERT INTO AlarmDefinition (id, name) VALUES (1, 'cpu_load'), (2, 'link_down'), "
          "(3, 'fan'), (9, 'up_and_down')");
  db.exec("INSERT INTO AlarmStatus2Translation (status, phraseId) VALUES ('active', 100), "
          "('cleared', 101), ('odd', 102)");
  db.exec("INSERT INTO AlarmName2Translation (name, phraseId) VALUES ('cpu_load', 200)");
  db.exec("INSERT INTO Translations (phraseId, languageId, text) VALUES "
          "(100, 2, 'aktiv'), (101, 2, 'behoben'), (100, 1, 'active'), (101, 1, 'cleared'), "
          "(102, 1, 'odd'), (200, 2, 'CPU-Last'), (200, 1, 'CPU load')");
  db.exec("INSERT INTO Networks (id, name, notifyContact, contactEmail) VALUES "
          "(1, 'Nord', 1, 'noc@example.net'), (2, 'Sued', 0, 'never@example.net'), "
          "(3, 'Leer', 1, NULL)");
  db.exec("INSERT INTO AlarmProfiles (id, name, notify, notifyEmail) VALUES "
          "(1, 'loud', 1, 'ops@example.net'), (2, 'quiet', 0, 'never@example.net')");
  db.exec("INSERT INTO AlarmProfile2AlarmDef (alarmProfileId, alarmId, notify, severity) VALUES "
          "(1, 1, 1, 'critical'), (1, 2, 0, 'info'), (2, 1, 1, 'warning'), (2, 2, 0, 'info')");
}

// The alert template of the system language: subject and message with
// placeholders, 'n/a' for absent values.
inline void seed_alert_template(TestDatabase &db) {
  db.exec("INSERT INTO EmailTemplates (type, languageId, subject, message, nullValue) VALUES "
          "(1, 2, '%AlertName% auf %Name%', '%Name% (%Location%): %Message%', 'n/a'), "
          "(1, 1, 'English %Name%', 'English', '-'), (2, 2, 'other type', 'other', '-')");
}

// Adds a host in `network` with `profile` and returns its id as text.
inline std::string add_host(TestDatabase &db, int id, int network, int profile,
                            const std::string &name = "") {
  std::string n = name.empty() ? "ap-" + std::to_string(id) : name;
  db.exec("INSERT INTO Hosts (id, name, serialno, mac, firmware, location, ipaddr, networkId, "
          "alarmProfileId) VALUES (" +
          std::to_string(id) + ", '" + db.escape(n) + "', 'SN" + std::to_string(id) +
          "', '00:11:22:33:44:" + std::to_string(10 + id) + "', '2.1', NULL, 167772161, " +
          std::to_string(network) + ", " + std::to_string(profile) + ")");
  return std::to_string(id);
}

// Adds an alarm and returns its id as text.
inline std::string add_alarm(TestDatabase &db, int host, int def, const std::string &status,
                             int cleared = 0, const std::string &time = "2024-05-01 10:00:00",
                             const std::string &msg = "", int emailed = 0) {
  std::string m = msg.empty() ? "alarm of host " + std::to_string(host) : msg;
  db.exec("INSERT INTO Alarms (hostid, time, alarmid, msg, status, value, cleared, emailed) "
          "VALUES (" +
          std::to_string(host) + ", '" + time + "', " + std::to_string(def) + ", '" +
          db.escape(m) + "', '" + status + "', 42.5, " + std::to_string(cleared) + ", " +
          std::to_string(emailed) + ")");
  return db.scalar("SELECT MAX(id) FROM Alarms").value_or("");
}

}  // namespace zelk_test
