// A statement that fails while its rows are read (after the column list) is
// a failed statement: through mod_zelk in the real web server the heartbeat
// gets the error reply, nothing of it is committed and it is queued; the
// real zelk-submitter never takes the error for "no such host" and so never
// registers the device a second time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "httpd.h"
#include "queue_format.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

const char kRetryLater[] = "Error connecting to database backend, will retry later";

const char kHeartbeat[] =
    "<heartbeat version=\"2\"><mac-address>m5</mac-address>"
    "<statistics><stat id=\"1\">5</stat></statistics></heartbeat>";

// Replaces `table` by a view of it whose column `column` reads a scalar
// subquery of two rows where `condition` holds: that row fails to fetch.
void fail_fetch(TestDatabase &db, const std::string &table, const std::string &columns,
                const std::string &column, const std::string &condition) {
  db.exec("CREATE TABLE two (k INT)");
  db.exec("INSERT INTO two VALUES (1), (2)");
  db.exec("RENAME TABLE " + table + " TO " + table + "Data");
  db.exec("CREATE VIEW " + table + " AS SELECT " + columns + ", IF(" + condition +
          ", (SELECT k FROM two), " + column + ") AS " + column + " FROM " + table + "Data");
}

struct FetchCase {
  const char *what;
  void (*prepare)(TestDatabase &db);
};

const FetchCase kFetchCases[] = {
    {"host lookup",
     [](TestDatabase &db) {
       fail_fetch(db, "Hosts",
                  "id, serialno, mac, name, registered, effectiveHBInterval, lastContact, "
                  "firmware, location, latitude, longitude, ipaddr, networkId, "
                  "alarmProfileId, isDown, lastState",
                  "hbinterval", "mac = 'm5'");
     }},
    {"requested statistics of the reply, at the second row",
     [](TestDatabase &db) {
       db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (2, '1.2', 'b')");
       db.exec("INSERT INTO Host2Stats (hostid, statsid) VALUES (5, 1), (5, 2)");
       fail_fetch(db, "StatsDef", "id, oid", "name", "id = 2");
     }},
};

TEST(FetchErrors, FailTheHeartbeatAndNeverRegisterTheHostAgain) {
  for (const auto &c : kFetchCases) {
    SCOPED_TRACE(c.what);
    TestDatabase db;
    db.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'm5')");
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (1, '1.1', 'a')");
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
    c.prepare(db);
    std::string queued;
    {
      Httpd web(HttpdConfig::for_database(db));
      ASSERT_TRUE(web.running()) << web.error_log();
      auto r = http_post(web.url(), kHeartbeat);
      ASSERT_EQ(r.status, 200);
      auto errors = error_reply_messages(r.body);
      ASSERT_FALSE(errors.empty()) << r.body;
      EXPECT_EQ(errors.back(), kRetryLater) << r.body;
      bool fetch_logged = false;
      for (const auto &e : errors)
        if (e.rfind("Can't fetch query results.", 0) == 0) fetch_logged = true;
      EXPECT_TRUE(fetch_logged) << r.body;
      // Nothing committed: no new host, no contact, no sample.
      EXPECT_EQ(db.count("Hosts"), 1);
      EXPECT_EQ(db.scalar("SELECT lastContact FROM Hosts WHERE id = 5"), std::nullopt);
      EXPECT_EQ(db.count("Stats"), 0);
      auto names = queue_file_names(web.queue_dir());
      ASSERT_EQ(names.size(), 1u);
      queued = read_file(web.queue_dir() + "/" + names[0]);
      web.stop();
    }

    // Replayed statement by statement too, the device is never registered
    // a second time.
    const std::string log = replay_queue_text(db.params(), queued);
    EXPECT_EQ(db.count("Hosts"), 1) << log;
    EXPECT_NE(log.find("Can't fetch query results."), std::string::npos) << log;
  }
}

}  // namespace
