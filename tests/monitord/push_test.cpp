// The push sender of the real monitor against a local HTTPS push service:
// the request it sends, the response rules, and what stays queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "monitor_process.h"
#include "push_service.h"

using namespace zelk_test;

namespace {

// Gives each test a database with a service key, the GCM service and one device, tok-a, owned by
// user 5. A test queues rows with notify, runs the monitor with pass, and then compares the
// requests the service recorded, the log and the rows left in the queue.
class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO AlarmDefinition (id, name) VALUES (9, 'up_and_down')");
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('GoogleCMAPIKey', 'test-key')");
    db.exec("INSERT INTO NotificationServices (id, senderToken) VALUES ('GCM', 'sender-1')");
    db.exec("INSERT INTO NotificationReceivers (userId, receiverToken, serviceId) VALUES "
            "(5, 'tok-a', 'GCM')");
  }

  // The text in values goes into the SQL as it stands: four comma-separated expressions that the
  // caller quotes, which is what lets a test pass NULL.
  void notify(int id, int recipient, const std::string &values) {
    db.exec("INSERT INTO NotificationQueue (id, recipientId, subjectType, subjectId, subjectName, "
            "subjectChange) VALUES (" +
            std::to_string(id) + ", " + std::to_string(recipient) + ", " + values + ")");
  }

  // One monitor pass with the push service's settings; returns its log.
  std::string pass(const PushService &service, const std::string &extra_config = "") {
    MonitorProcess m(db, service.config() + extra_config);
    // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result.
    // The 90 seconds leave room for the test whose service never answers, which may take up to 45.
    EXPECT_EQ(m.run_one_pass(90), 0) << m.log();
    return m.log();
  }

  long queued() { return db.count("NotificationQueue"); }

  TestDatabase db;
};

TEST_F(Push, RequestHeadersAndBody) {
  PushService service;
  notify(1, 5, "'host', '17', 'ap \"one\"', 'down'");
  std::string log = pass(service);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u) << log;
  const PushRequest &r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/gcm/send");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "key=test-key");
  // Content-Type comes before Authorization.
  auto pos = [&](const char *name) {
    // Gives the position of a header, matched with letter case; a missing one gives the header
    // count, so a missing Content-Type fails the comparison below.
    return std::find_if(r.headers.begin(), r.headers.end(),
                        [&](const auto &h) { return h.first == name; }) -
           r.headers.begin();
  };
  EXPECT_LT(pos("Content-Type"), pos("Authorization"));
  // The collapse key is the subject type and id joined by an underscore, here host and 17.
  const std::string body =
      "{\"registration_ids\":[\"tok-a\"],\"collapse_key\":\"host_17\",\"data\":{\"Type\":\"host\","
      "\"Id\":\"17\",\"Name\":\"ap \\\"one\\\"\",\"Change\":\"down\"}}";
  EXPECT_EQ(r.body, body);
  EXPECT_NE(log.find("GCM notification request: " + body + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DELETE FROM NotificationQueue WHERE id='1'"), std::string::npos);
  EXPECT_EQ(queued(), 0);
  // The protocol trace at debug level never shows the service key.
  EXPECT_NE(log.find("> POST /gcm/send HTTP/1.1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("test-key"), std::string::npos) << log;
}

TEST_F(Push, AbsentAndSpecialValuesAreEscaped) {
  PushService service;
  // A device without a token is still sent to, with an empty string as its registration id.
  db.exec("UPDATE NotificationReceivers SET receiverToken = NULL");
  // C++ and then SQL each undo one level of escapes. The stored text is a, one backslash, b,
  // newline, c, tab, d, carriage return, the byte 0x01, a blank and the two UTF-8 bytes of one
  // letter.
  notify(1, 5, "NULL, NULL, NULL, 'a\\\\b\\nc\\td\\r\x01 \xc3\xa9'");
  pass(service);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "{\"registration_ids\":[\"\"],\"collapse_key\":\"_\",\"data\":{\"Type\":\"\","
            "\"Id\":\"\",\"Name\":\"\",\"Change\":\"a\\\\b\\nc\\td\\r\\u0001 \xc3\xa9\"}}");
}

TEST_F(Push, ResponseRules) {
  // A case is delivered when its row leaves the queue; a null message means that no log text is
  // checked.
  struct Case {
    const char *name;
    PushAnswer answer;
    bool delivered;
    const char *message;
  };
  // Starts from the default successful answer, so that each case differs from it only in what its
  // lambda changes.
  auto with = [](auto change) {
    PushAnswer a;
    change(a);
    return a;
  };
  // The cases sit close to the edges of the rules: a body of 16384 bytes is accepted and one of
  // 16385 fails. A failure of 1 is noticed only without a blank after the colon, so the blank case
  // counts as delivered. The charset may be in lower case but must be there.
  const Case cases[] = {
      {"lower-case charset", with([](PushAnswer &a) {
         a.content_type = "application/json; charset=utf-8";
       }),
       true, nullptr},
      {"failure with a blank", with([](PushAnswer &a) { a.body = "{\"failure\": 1}"; }), true,
       nullptr},
      {"exactly the buffer", with([](PushAnswer &a) { a.size = 16384; }), true, nullptr},
      {"reported failure", with([](PushAnswer &a) { a.body = "{\"success\":0,\"failure\":1}"; }),
       false, "GCM server reports failure: {\"success\":0,\"failure\":1}"},
      {"status 500", with([](PushAnswer &a) { a.status = 500; }), false,
       "GCM server response HTTP status is not 200: 500"},
      {"redirect", with([](PushAnswer &a) {
         a.status = 302;
         a.location = "/elsewhere";
       }),
       false, "GCM server response HTTP status is not 200: 302"},
      {"plain text", with([](PushAnswer &a) { a.content_type = "text/plain"; }), false,
       "GCM server response is not JSON: text/plain"},
      {"bare json", with([](PushAnswer &a) { a.content_type = "application/json"; }), false,
       "GCM server response is not JSON: application/json"},
      {"no content type", with([](PushAnswer &a) { a.content_type.reset(); }), false,
       "GCM server response is not JSON: \n"},  // every message ends its own line
      {"over the buffer", with([](PushAnswer &a) { a.size = 16385; }), false,
       "POST request to GCM server failed: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A database per case keeps a row left by a failed delivery from being sent again in the next
    // case.
    TestDatabase fresh;
    fresh.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('GoogleCMAPIKey', 'k')");
    fresh.exec("INSERT INTO NotificationServices (id) VALUES ('GCM')");
    fresh.exec("INSERT INTO NotificationReceivers (userId, receiverToken, serviceId) VALUES "
               "(5, 'tok', 'GCM')");
    fresh.exec("INSERT INTO NotificationQueue (id, recipientId, subjectType, subjectId) VALUES "
               "(1, 5, 'host', '1')");
    PushService service;
    service.default_answer(c.answer);
    MonitorProcess m(fresh, service.config());
    ASSERT_EQ(m.run_one_pass(), 0) << m.log();
    // One request also in the failing cases: nothing is retried within the pass, and the redirect
    // to /elsewhere is not followed.
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(fresh.count("NotificationQueue"), c.delivered ? 0 : 1) << m.log();
    if (c.message) {
      EXPECT_TRUE(m.logged(c.message)) << m.log();
    }
    if (!c.delivered) {
      // Shows that the row is still there because no DELETE was issued, not because one went
      // wrong.
      EXPECT_FALSE(m.logged("DELETE FROM NotificationQueue"));
    }
  }
}

TEST_F(Push, ServerCertificateMustMatch) {
  notify(1, 5, "'host', '1', 'n', 'c'");
  {
    PushService wrong_name("wrong");
    std::string log = pass(wrong_name);
    EXPECT_NE(log.find("POST request to GCM server failed: "), std::string::npos) << log;
    // The connection is refused during the TLS handshake, so the server has no request to record.
    EXPECT_TRUE(wrong_name.requests().empty());
    EXPECT_EQ(queued(), 1);
  }
  {
    // A certificate of an authority the system does not trust.
    PushService untrusted;
    // The configuration is written by hand because config() would also name the test CA, and then
    // the certificate would be accepted.
    MonitorProcess m(db, "zelkPushUrl " + untrusted.url() + "\n");
    ASSERT_EQ(m.run_one_pass(), 0);
    EXPECT_TRUE(m.logged("POST request to GCM server failed: ")) << m.log();
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_EQ(queued(), 1);
  }
  // The next pass with a valid service delivers it.
  PushService good;
  // The row that outlived both failures is sent now, without having been queued again.
  pass(good);
  EXPECT_EQ(good.requests().size(), 1u);
  EXPECT_EQ(queued(), 0);
}

TEST_F(Push, TwoDevicesOfOneUserInOnePass) {
  // The second device of user 5 doubles the requests for one notification; tok-other belongs to
  // user 6, who has nothing queued, and must not appear.
  db.exec("INSERT INTO NotificationReceivers (userId, receiverToken, serviceId) VALUES "
          "(5, 'tok-b', 'GCM'), (6, 'tok-other', 'GCM')");
  notify(1, 5, "'host', '1', 'n', 'c'");
  notify(2, 7, "'host', '2', 'nobody', 'c'");  // recipient without a device
  PushService service;
  PushAnswer failing;
  failing.status = 500;
  // Whichever device comes first fails; the other's delivery removes the row.
  service.answer("tok-a", failing);
  std::string log = pass(service);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u) << log;
  std::vector<std::string> tokens;
  // The text before the token, from the opening brace to the quote after the bracket, is 22
  // characters long, and both tokens have 5.
  for (const auto &r : requests) tokens.push_back(r.body.substr(22, 5));
  // Sorted because the order in which the two devices are served is not part of this test.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-a", "tok-b"}));
  EXPECT_EQ(db.count("NotificationQueue WHERE id = 1"), 0);
  // Without a device the join yields no line for this row, so it is neither sent nor deleted.
  EXPECT_EQ(db.count("NotificationQueue WHERE id = 2"), 1);

  // Both succeed: the second DELETE removes nothing and is still a success.
  notify(3, 5, "'host', '3', 'n', 'c'");
  service.answer("tok-a", PushAnswer());
  log = pass(service);
  // The service keeps its records across passes: two requests from the first and two from this
  // one.
  EXPECT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(db.count("NotificationQueue WHERE id = 3"), 0);
  EXPECT_EQ(count_lines(log, "DELETE FROM NotificationQueue WHERE id='3'"), 2);
  EXPECT_FALSE(log.find("Could not delete") != std::string::npos);
}

TEST_F(Push, ServiceIdIsMatchedWithLetterCase) {
  // The database joins the service without regard to case; the handler
  // lookup does not.
  db.exec("UPDATE NotificationReceivers SET serviceId = 'gcm'");
  notify(1, 5, "'host', '1', 'n', 'c'");
  PushService service;
  std::string log = pass(service);
  // Without a handler nothing is sent, and the row is kept rather than dropped.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_NE(log.find("Could not find handler for push notification service \"gcm\""),
            std::string::npos)
      << log;
  EXPECT_EQ(queued(), 1);
}

TEST_F(Push, NotificationsInReverseQueryOrder) {
  for (int id = 1; id <= 4; ++id) notify(id, 5, "'host', '" + std::to_string(id) + "', 'n', 'c'");
  // The expected order is asked of the database itself, since a join without ORDER BY promises
  // none.
  auto rows = db.query(
      "SELECT NotificationQueue.id FROM NotificationQueue JOIN NotificationReceivers ON "
      "NotificationQueue.recipientId = NotificationReceivers.userId JOIN NotificationServices ON "
      "NotificationReceivers.serviceId = NotificationServices.id");
  PushService service;
  pass(service);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Walks the rows from the end: with four rows, request 0 is compared with row 3 and request 3
    // with row 0. The subject id equals the row id, so the collapse key tells which row was sent.
    const std::string &id = *rows[rows.size() - 1 - i][0];
    EXPECT_NE(requests[i].body.find("\"collapse_key\":\"host_" + id + "\""), std::string::npos)
        << i << ": " << requests[i].body;
  }
  EXPECT_EQ(queued(), 0);
}

TEST_F(Push, NothingIsSentWithoutAServiceKey) {
  notify(1, 5, "'host', '1', 'n', 'c'");
  PushService service;
  // The order matters: the UPDATE needs the row that the DELETE then removes. A NULL key and a
  // missing one must be treated alike.
  for (const char *change : {"UPDATE SystemSettings SET value = NULL", "DELETE FROM SystemSettings"}) {
    SCOPED_TRACE(change);
    db.exec(change);
    std::string log = pass(service);
    EXPECT_EQ(
        count_lines(log, "Could not retrieve Google Cloud Messaging API key from database\n"), 1)
        << log;
    // Without a key the queue is not even read.
    EXPECT_EQ(log.find("FROM NotificationQueue JOIN"), std::string::npos);
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(queued(), 1);
}

TEST_F(Push, EmptyQueueSendsNothing) {
  PushService service;
  std::string log = pass(service);
  // The key lookup and the queue query must both be in the log, which tells an empty queue from a
  // pass that stopped earlier.
  EXPECT_NE(log.find("GoogleCMAPIKey"), std::string::npos);
  EXPECT_NE(log.find("FROM NotificationQueue JOIN"), std::string::npos);
  EXPECT_EQ(log.find("DELETE FROM NotificationQueue"), std::string::npos);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Push, AServiceThatNeverAnswersIsGivenUp) {
  // A user of its own for the hanging device, so that only notification 2 is affected.
  db.exec("INSERT INTO NotificationReceivers (userId, receiverToken, serviceId) VALUES "
          "(6, 'tok-hang', 'GCM')");
  notify(1, 5, "'host', '1', 'n', 'c'");
  notify(2, 6, "'host', '2', 'n', 'c'");
  PushService service;
  PushAnswer hang;
  hang.hang = true;
  service.answer("tok-hang", hang);
  auto start = std::chrono::steady_clock::now();
  std::string log = pass(service);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The time covers the whole pass, including the monitor's start and exit, hence the wide upper
  // bound.
  EXPECT_GE(took, 29.0);
  EXPECT_LT(took, 45.0);
  // The unanswered request is counted too, as the server records it all the same.
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_NE(log.find("POST request to GCM server failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("timed out"), std::string::npos) << log;
  EXPECT_EQ(db.count("NotificationQueue WHERE id = 2"), 1);
  // The notification for the healthy device is delivered in the same pass despite the hanging one.
  EXPECT_EQ(db.count("NotificationQueue WHERE id = 1"), 0);
  EXPECT_NE(log.find("Loop END\n"), std::string::npos);
}

}  // namespace

namespace {

// SIGTERM while a push request is under way: that request is finished and
// its notification deleted, the others stay queued for the next start.
TEST_F(Push, StopRequestEndsThePassBetweenTwoNotifications) {
  for (int id = 1; id <= 3; ++id) notify(id, 5, "'host', '" + std::to_string(id) + "', 'n', 'c'");
  PushService service;
  PushAnswer slow;
  // Two seconds leave time for the signal to arrive while the first request is still waiting, as
  // wait_for looks at the log every 20 milliseconds.
  slow.delay = 2;
  service.default_answer(slow);
  // The process is driven by hand because run_one_pass sends its signal only after the pass is
  // done.
  MonitorProcess m(db, service.config());
  m.start();
  ASSERT_TRUE(m.wait_for("GCM notification request: ")) << m.log();
  EXPECT_EQ(m.stop(SIGTERM, 30), 0) << m.log();
  EXPECT_EQ(m.count("GCM notification request: "), 1) << m.log();
  EXPECT_TRUE(m.logged("Stop requested: the remaining push notifications wait for the next start\n"))
      << m.log();
  EXPECT_EQ(service.requests().size(), 1u);
  // Of three rows only the one whose request was under way is gone.
  EXPECT_EQ(queued(), 2);
}

}  // namespace
