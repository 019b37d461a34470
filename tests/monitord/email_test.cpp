// E-mail delivery: bodies grouped by severity, translations, subject
// encoding, the mailer's command line, and delivery through the real
// mailsend to the test SMTP server, with failures keeping the messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "alert_mail_fixture.h"
#include "email_sender.h"
#include "monitor_process.h"
#include "smtp_sink.h"

using namespace zelk_test;

namespace {

// Follows queued alert mails from EmailQueue rows to what a test SMTP server receives. The
// EmailDelivery fixture seeds hosts and inserts rows, email_sender runs either in process through
// DirectMonitor or inside the real monitor, and SmtpSink records the mails or misbehaves on
// request. A row's state is the shared thread: 0 is queued, 1 is claimed and waiting, 2 is part of
// a send in progress; after a delivery the row is deleted, and after a failure it returns to 1.
// Body composition and subject encoding are also tested by direct calls.
std::string binary_dir() {
  const char *dir = std::getenv("ZELK_BINARY_DIR");
  // The environment variable wins over the path compiled in as a macro of the same name.
  return dir ? dir : ZELK_BINARY_DIR;
}

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
 public:
  // had_ keeps a variable that was unset apart from one that was set to an empty string, so the
  // destructor can bring back either state.
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    // The value is copied, because setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char *name_;
  bool had_;
  std::string old_;
};

// The PATH under which the monitor finds the built mailsend.
std::string mailer_path() {
  const char *path = std::getenv("PATH");
  // The directory of the built mailer comes first and so wins over a mailsend installed elsewhere
  // on the PATH.
  return binary_dir() + "/mailsend:" + (path ? path : "/usr/bin:/bin");
}

// The chosen host decides the severity of cpu_load: hosts 1 and 2 use the quiet profile and give a
// warning, host 3 uses the loud one and gives a critical alert. Tests pick their body section
// through the host argument of queue().
class EmailDelivery : public ::testing::Test {
 protected:
  EmailDelivery() : path_("PATH", mailer_path()) {
    seed_alert_world(db);
    add_host(db, 1, 2, 2, "alpha");  // quiet profile: cpu_load is a warning
    add_host(db, 2, 2, 2, "beta");
    add_host(db, 3, 2, 1, "gamma");  // loud profile: cpu_load is critical
  }

  // Replaces the whole configuration except the system language, which the translations depend on.
  // A setting missing from the map is therefore really absent, not left over from an earlier case.
  // Values are escaped, keys are inserted as they are.
  void settings(const std::map<std::string, std::string> &s) {
    db.exec("DELETE FROM SystemSettings WHERE `key` <> 'SystemLanguageId'");
    for (const auto &kv : s)
      db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('" + kv.first + "', '" +
              db.escape(kv.second) + "')");
  }
  // The smallest configuration that delivers: no login and no TLS, on the port the sink listens
  // on.
  void plain_settings(const SmtpSink &sink) {
    settings({{"SmtpServer", "127.0.0.1"},
              {"SmtpServerPort", std::to_string(sink.port())},
              {"FromEmail", "monitor@zelk.example"}});
  }
  // Queues a message for an alarm of `host` with definition `def`.
  std::string queue(const std::string &to, const std::string &message, int host = 1,
                    int def = 1, const std::string &time = "2024-05-01 10:00:00",
                    int state = 0) {
    // The alarm is stored as already processed (emailed 2), so a pass that also handles alerts
    // does not queue it a second time.
    std::string alarm = add_alarm(db, host, def, "active", 0, time, message, 2);
    // The row's own subject is 'unused' because a mail can combine several rows; the mail carries
    // the translated general subject instead.
    db.exec("INSERT INTO EmailQueue (event, alarmId, networkId, `to`, subject, message, state) "
            "VALUES ('alert', " + alarm + ", 2, '" + db.escape(to) + "', 'unused', '" +
            db.escape(message) + "', " + std::to_string(state) + ")");
    return alarm;
  }
  // The default condition "1" is true for every row and counts the whole queue.
  long left(const std::string &where = "1") { return db.count("EmailQueue WHERE " + where); }

  // Declared before db, so the PATH is set before the database is created and restored after it is
  // gone.
  ScopedEnv path_;
  TestDatabase db;
};

// Reads an open APR file from its start.
std::string file_text(apr_file_t *f) {
  // The writer leaves the file position at the end of the text, so reading has to start with a
  // seek to 0.
  apr_off_t zero = 0;
  apr_file_seek(f, APR_SET, &zero);
  std::string out;
  char buf[4096];
  // apr_file_read takes the buffer size in n and returns the number of bytes read in it, so n is
  // set again before each read.
  apr_size_t n;
  while ((n = sizeof buf, apr_file_read(f, buf, &n)) == APR_SUCCESS) out.append(buf, n);
  return out;
}

// Calls compose_email_body without a mailer, to check the grouping and the order of messages. A
// heading appears only when its section has a message, with a blank line between sections.
TEST_F(EmailDelivery, BodyGroupsBySeverityInOrder) {
  struct Case {
    const char *name;
    std::vector<std::tuple<int, int, const char *, const char *>> rows;  // host, def, time, msg
    const char *body;
  } cases[] = {
      {"warning, info, warning",
       {{1, 1, "2024-05-01 10:00:00", "w1"}, {1, 2, "2024-05-01 10:01:00", "i1"},
        {1, 1, "2024-05-01 10:02:00", "w2"}},
       "Warning alerts:\n\nw1\nw2\n\nInformation messages:\n\ni1\n"},
      {"all three sections, time then descending host name",
       {{1, 2, "2024-05-01 09:00:00", "info alpha"}, {3, 1, "2024-05-01 10:00:00", "crit"},
        {1, 1, "2024-05-01 10:00:00", "warn alpha"}, {2, 1, "2024-05-01 10:00:00", "warn beta"},
        {1, 1, "2024-05-01 08:00:00", "warn early"}},
       "Critical alerts:\n\ncrit\n\nWarning alerts:\n\nwarn early\nwarn beta\nwarn alpha\n\n"
       "Information messages:\n\ninfo alpha\n"},
      {"info only", {{1, 2, "2024-05-01 09:00:00", "i"}}, "Information messages:\n\ni\n"},
      {"empty messages and a definition without severity are left out",
       {{1, 1, "2024-05-01 09:00:00", ""}, {1, 3, "2024-05-01 09:00:00", "fan"},
        {3, 1, "2024-05-01 09:00:00", "c"}},
       "Critical alerts:\n\nc\n"},
      {"nothing writable", {{1, 3, "2024-05-01 09:00:00", "fan"}}, ""},
      // The profile's severities are compared as the server compares text.
      {"a severity in capitals joins its section in time order",
       {{1, 1, "2024-05-01 10:00:00", "w1"}, {1, 9, "2024-05-01 09:00:00", "w0"},
        {3, 1, "2024-05-01 11:00:00", "c"}},
       "Critical alerts:\n\nc\n\nWarning alerts:\n\nw0\nw1\n"},
  };
  // Gives definition 9 the severity 'Warning' with a capital letter in the quiet profile; the last
  // case uses it and expects it among the other warnings.
  db.exec("INSERT INTO AlarmProfile2AlarmDef (alarmProfileId, alarmId, notify, severity) "
          "VALUES (2, 9, 1, 'Warning')");
  for (const Case &c : cases) {
    // The state counts below cover the whole table, so the rows of the previous case must be gone.
    db.exec("DELETE FROM EmailQueue");
    for (const auto &r : c.rows)
      queue("ops@example.net", std::get<3>(r), std::get<0>(r), std::get<1>(r), std::get<2>(r), 1);
    // Another list's row is not taken.
    queue("other@example.net", "not mine", 1, 1, "2024-05-01 09:30:00", 1);
    DirectMonitor m(db);
    ASSERT_EQ(monitor_connect(m.db()), 0);
    apr_file_t *f = nullptr;
    // apr_file_mktemp writes the generated name into this buffer, so it must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zelk-body-XXXXXX";
    // With flags 0 APR uses its defaults, which include deleting the file when it is closed.
    ASSERT_EQ(apr_file_mktemp(&f, tmpl, 0, m.db()->task_pool), APR_SUCCESS);
    email_translations t{"System notify", "Critical alerts:", "Warning alerts:",
                         "Information messages:"};
    // The result counts the rows taken, not the lines written. The case with an empty message and
    // a definition without severity returns 3 although only "c" reaches the body.
    EXPECT_EQ(compose_email_body(f, "ops@example.net", &t, m.db()),
              static_cast<int>(c.rows.size()))
        << c.name;
    EXPECT_EQ(file_text(f), c.body) << c.name;
    // Rows left out of the body move to state 2 as well; otherwise they would stay in the queue
    // for ever.
    EXPECT_EQ(left("state = 2"), static_cast<long>(c.rows.size())) << c.name;
    // The one row still in state 1 is the other list's.
    EXPECT_EQ(left("state = 1"), 1) << c.name;
    apr_file_close(f);
    monitor_close(m.db());
  }
}

// The cases are built around a limit of 75 characters for an encoded word. The opening
// "=?UTF-8?Q?" takes 10 and the closing "?=" takes 2, which leaves 63 for text. An encoded byte
// needs three of these, so a two-byte letter needs 6 and a four-byte sequence 12.
TEST(EncodeSubject, Cases) {
  struct Case {
    const char *subject;
    const char *encoded;
  } cases[] = {
      {"System notify", "System notify"},
      {"", ""},
      {"Störung", "=?UTF-8?Q?St=C3=B6rung?="},
      {"Gerät aus", "=?UTF-8?Q?Ger=C3=A4t=20aus?="},
      {"a=b?c_d\té", "=?UTF-8?Q?a=3Db=3Fc=5Fd=09=C3=A9?="},
      // 10 two-byte letters (60 characters) fill a word; the 11th starts the next.
      {"üüüüüüüüüüü", "=?UTF-8?Q?=C3=BC=C3=BC=C3=BC=C3=BC=C3=BC=C3=BC=C3=BC=C3=BC=C3=BC=C3=BC?= "
                      "=?UTF-8?Q?=C3=BC?="},
      // 62 characters of text, then a 4-byte sequence (12) that must not be cut.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ\xF0\x9F\x94\xA5",
       "=?UTF-8?Q?ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ?= "
       "=?UTF-8?Q?=F0=9F=94=A5?="},
      // 63 characters of text fill a word of 75: the next letter starts another.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK\xC3\xA9",
       "=?UTF-8?Q?ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK?= "
       "=?UTF-8?Q?=C3=A9?="},
      // 57 characters and one letter of 6 make exactly 63.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDE\xC3\xA9",
       "=?UTF-8?Q?ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDE=C3=A9?="},
  };
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  for (const Case &c : cases) {
    // Converted to std::string so that the text is compared; two char pointers would be compared
    // by address.
    EXPECT_EQ(std::string(encode_subject(pool, c.subject)), c.encoded) << c.subject;
  }
  const char *ascii = "System notify";
  // Here the address is what counts: a plain ASCII subject comes back as the same pointer, without
  // a copy.
  EXPECT_EQ(encode_subject(pool, ascii), ascii);

  // A long mixed subject: every word at most 75 characters, and decoding
  // each word alone gives whole UTF-8 sequences that join to the original.
  std::string subject;
  // Mixes sequences of one to four bytes: every third piece has a three-byte and a four-byte
  // character, the others have two-byte letters. The possible cuts between words thus fall at many
  // different offsets.
  for (int i = 0; i < 40; ++i) subject += i % 3 ? "Grüße " : "\xE2\x82\xAC\xF0\x9F\x94\xA5 ";
  std::string encoded = encode_subject(pool, subject.c_str());
  std::string decoded;
  size_t pos = 0;
  while (pos < encoded.size()) {
    // Spaces inside the subject are encoded as =20, so a bare space can only be the separator
    // between two words.
    size_t end = encoded.find(' ', pos);
    if (end == std::string::npos) end = encoded.size();
    std::string word = encoded.substr(pos, end - pos);
    EXPECT_LE(word.size(), 75u);
    ASSERT_EQ(word.rfind("=?UTF-8?Q?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=");
    // Cuts off the 10 characters of the opening and the 2 of the closing mark.
    std::string text = word.substr(10, word.size() - 12), bytes;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '=') {
        // "=C3" becomes the byte 0xC3. Adding 2 here and 1 in the loop header steps over all three
        // characters.
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        // In this encoding a bare underscore stands for a space, so a real one has to appear as
        // =5F.
        EXPECT_NE(text[i], '_');
        bytes.push_back(text[i]);
      }
    }
    // The word starts on a lead byte and ends on a complete sequence.
    ASSERT_FALSE(bytes.empty());
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence; a word that starts with one was cut in
    // the middle of a character.
    EXPECT_NE(static_cast<unsigned char>(bytes[0]) & 0xC0, 0x80) << word;
    // Walks back from the end over continuation bytes to the lead byte of the last character.
    size_t lead = bytes.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) --lead;
    unsigned char b = static_cast<unsigned char>(bytes[lead]);
    // The lead byte gives the length of the sequence: 0xC3 wants 2 bytes, 0xE2 wants 3 and 0xF0
    // wants 4. If fewer follow up to the end of the word, the character was split.
    size_t want = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    EXPECT_EQ(bytes.size() - lead, want) << word;
    decoded += bytes;
    pos = end + 1;
  }
  EXPECT_EQ(decoded, subject);
  apr_pool_destroy(pool);
}

// The mailer's command line, read from the debug log of the real run.
std::vector<std::string> logged_argv(const std::string &log) {
  // Relies on log lines of the form mailsend argv[3] = 'text' and returns the texts in the order
  // of the log. A change of that format breaks the comparison in the command line test.
  std::vector<std::string> argv;
  const std::string mark = "mailsend argv[";
  for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1)) {
    size_t q = log.find("] = '", p);
    // The end is a quote followed by a newline, so a quote inside an argument does not cut it
    // short.
    size_t end = log.find("'\n", q);
    // The 5 skips the characters "] = '" that q points to.
    argv.push_back(log.substr(q + 5, end - q - 5));
  }
  return argv;
}

TEST_F(EmailDelivery, MailerCommandLineAndDelivery) {
  SmtpSinkOptions tls_auth;
  tls_auth.tls = true;
  // User and password in one string. The password contains a space, so it also shows that the
  // value reaches the server in one piece.
  tls_auth.auth = "alerts:geheim 1";
  SmtpSink auth_sink(tls_auth);
  SmtpSink plain_sink;
  // Hands the mailer the CA file that belongs to the sink's certificate.
  ScopedEnv ca("MAILSEND_CAFILE", auth_sink.ca_file());
  const std::string plain_port = std::to_string(plain_sink.port());
  const std::string auth_port = std::to_string(auth_sink.port());
  const std::vector<std::string> head = {"mailsend", "-smtp", "127.0.0.1"};
  const std::vector<std::string> tail = {"-ct", "text/plain; charset=utf-8", "-te", "8bit"};
  // The expected command line is put together as head, middle, extra and tail. An empty port
  // leaves out the -port option altogether.
  auto middle = [](const std::string &port) {
    std::vector<std::string> m;
    if (!port.empty()) m = {"-port", port};
    for (const char *a : {"+bc", "+cc", "-f", "monitor@zelk.example", "-t", "ops@example.net",
                          "-sub", "System notify"})
      m.push_back(a);
    return m;
  };
  struct Case {
    const char *name;
    std::map<std::string, std::string> settings;
    std::vector<std::string> extra;  // between the subject and -ct
    std::string port;                // "" for no -port
    SmtpSink *sink;                  // where it should arrive, or null
  } cases[] = {
      {"port, no auth, no TLS", {{"SmtpServerPort", plain_port}}, {}, plain_port, &plain_sink},
      {"password without user", {{"SmtpServerPort", plain_port}, {"AuthPassword", "x"}}, {},
       plain_port, &plain_sink},
      {"TLS flag 256 counts as 0", {{"SmtpServerPort", plain_port}, {"UseTls", "256"}}, {},
       plain_port, &plain_sink},
      {"auth and TLS",
       {{"SmtpServerPort", auth_port}, {"AuthUser", "alerts"}, {"AuthPassword", "geheim 1"},
        {"UseTls", "1"}},
       {"-user", "alerts", "-auth", "-starttls"}, auth_port, &auth_sink},
      {"TLS without auth", {{"SmtpServerPort", auth_port}, {"UseTls", "1"}}, {"-starttls"},
       auth_port, nullptr},
      {"port 0 means none", {{"SmtpServerPort", "0"}}, {}, "", nullptr},
  };
  for (const Case &c : cases) {
    std::map<std::string, std::string> s = c.settings;
    s["SmtpServer"] = "127.0.0.1";
    s["FromEmail"] = "monitor@zelk.example";
    settings(s);
    // The cases without a sink leave their row in the queue, and it would be sent along with the
    // next case.
    db.exec("DELETE FROM EmailQueue");
    queue("ops@example.net", "cpu hot");
    // Two cases aim at no sink and several share one, so the check is for one mail more than
    // before and not for a total.
    size_t before = c.sink ? c.sink->messages().size() : 0;
    DirectMonitor m(db);
    // A failed delivery is not an error of the pass: the result is 0 for the refused cases too.
    ASSERT_EQ(email_sender(m.db()), 0) << c.name;
    std::vector<std::string> want = head;
    for (const std::string &a : middle(c.port)) want.push_back(a);
    for (const std::string &a : c.extra) want.push_back(a);
    for (const std::string &a : tail) want.push_back(a);
    // Compares the complete list, so an additional argument or another order fails as well.
    EXPECT_EQ(logged_argv(m.log()), want) << c.name;
    // The password must appear neither in the log nor as a -pass argument, yet the login case is
    // delivered with it.
    EXPECT_FALSE(m.logged("geheim")) << c.name;
    EXPECT_FALSE(m.logged("-pass")) << c.name;
    if (c.sink) {
      auto mails = c.sink->messages();
      ASSERT_EQ(mails.size(), before + 1) << c.name << m.log();
      EXPECT_EQ(mails.back().body(), "Warning alerts:\n\ncpu hot\n") << c.name;
      EXPECT_EQ(left(), 0) << c.name;
    } else {
      // Not accepted (no AUTH, or nothing listens on port 25): kept.
      EXPECT_EQ(left("state = 1"), 1) << c.name;
      EXPECT_TRUE(m.logged("Sending email to ops@example.net failed: mailsend exited with "
                           "status 1: mailsend: "))
          << c.name << m.log();
    }
  }
  auto authed = auth_sink.messages();
  // Only the case with both login and TLS gets through to this sink; the one without a login was
  // turned away.
  ASSERT_EQ(authed.size(), 1u);
  EXPECT_TRUE(authed[0].tls);
  EXPECT_EQ(authed[0].auth_user, "alerts");
}

// The first pass finds no translations and uses the English texts. The second pass of the same
// monitor must see the new rows, so the texts may not be kept from one pass to the next.
TEST_F(EmailDelivery, TranslationsAndEnglishDefaults) {
  SmtpSink sink;
  plain_settings(sink);
  queue("ops@example.net", "c", 3);
  queue("ops@example.net", "w", 1);
  queue("ops@example.net", "i", 1, 2);
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0) << m.log();
  // Phrases 1 to 4 in language 2 are the subject and the three headings. The English row and
  // phrase 5 are decoys that must not show up.
  db.exec("INSERT INTO Translations (phraseId, languageId, text) VALUES "
          "(1, 2, 'Systemmeldung für Sie'), (2, 2, 'Kritisch:'), (3, 2, 'Warnungen:'), "
          "(4, 2, 'Hinweise:'), (1, 1, 'English'), (5, 2, 'unused')");
  queue("ops@example.net", "c", 3);
  queue("ops@example.net", "w", 1);
  queue("ops@example.net", "i", 1, 2);
  ASSERT_EQ(email_sender(m.db()), 0) << m.log();
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].header("Subject"), "System notify");
  EXPECT_EQ(mails[0].body(),
            "Critical alerts:\n\nc\n\nWarning alerts:\n\nw\n\nInformation messages:\n\ni\n");
  // The translated subject has a non-ASCII letter and is therefore encoded as a whole, with its
  // spaces as =20.
  EXPECT_EQ(mails[1].header("Subject"), "=?UTF-8?Q?Systemmeldung=20f=C3=BCr=20Sie?=");
  EXPECT_EQ(mails[1].body(), "Kritisch:\n\nc\n\nWarnungen:\n\nw\n\nHinweise:\n\ni\n");
  EXPECT_EQ(mails[1].header("To"), "ops@example.net");
  EXPECT_EQ(mails[1].header("From"), "monitor@zelk.example");
  EXPECT_EQ(mails[1].rcpts, std::vector<std::string>{"ops@example.net"});
  EXPECT_TRUE(m.logged("Sending email to ops@example.net\n"));
}

TEST_F(EmailDelivery, TwoRecipientsJoinedGetOneMail) {
  SmtpSink sink;
  plain_settings(sink);
  queue("noc@example.net,ops@example.net", "both");
  queue("noc@example.net,ops@example.net", "again");
  queue("ops@example.net", "ops only", 3);
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0) << m.log();
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 2u);
  // Keyed by the To header, so the test does not depend on the order of arrival. The header joins
  // the addresses with a comma and a space, the column with a comma alone.
  std::map<std::string, ReceivedMail> by_to;
  for (const auto &mail : mails) by_to[mail.header("To")] = mail;
  ASSERT_EQ(by_to.count("noc@example.net, ops@example.net"), 1u);
  EXPECT_EQ(by_to["noc@example.net, ops@example.net"].rcpts,
            (std::vector<std::string>{"noc@example.net", "ops@example.net"}));
  EXPECT_EQ(by_to["noc@example.net, ops@example.net"].body(), "Warning alerts:\n\nboth\nagain\n");
  EXPECT_EQ(by_to["ops@example.net"].body(), "Critical alerts:\n\nops only\n");
  EXPECT_EQ(left(), 0);
}

TEST_F(EmailDelivery, TwelveRecipientListsOverTwoPasses) {
  SmtpSink sink;
  plain_settings(sink);
  for (int i = 0; i < 12; ++i) queue("r" + std::to_string(i) + "@example.net", "m");
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0);
  EXPECT_EQ(sink.messages().size(), 10u);
  // The first pass claims all twelve rows but sends only ten lists; the other two wait in state 1.
  EXPECT_EQ(left("state = 1"), 2);
  EXPECT_EQ(left(), 2);
  // Nothing new is claimed in the next pass; the two waiting lists go anyway.
  ASSERT_EQ(email_sender(m.db()), 0);
  EXPECT_EQ(sink.messages().size(), 12u);
  EXPECT_EQ(left(), 0);
  std::vector<std::string> got;
  for (const auto &mail : sink.messages()) got.push_back(mail.rcpts.at(0));
  // std::unique finds only neighbouring duplicates, so the names are sorted first. Twelve mails
  // without a duplicate mean that each list was served once.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TEST_F(EmailDelivery, RefusedMailIsKeptAndSentByTheNextPass) {
  SmtpSink sink;
  plain_settings(sink);
  queue("ops@example.net", "first");
  queue("bad@example.net", "for the refused list");
  queue("ops@example.net", "second");
  sink.refuse_data(true);
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0);
  EXPECT_TRUE(sink.messages().empty());
  // All three rows are back in state 1, none is left in state 2 and none is deleted.
  EXPECT_EQ(left("state = 1"), 3);
  // Each failing list is tried once per pass, with the mailer's own words.
  EXPECT_EQ(m.count("Sending email to ops@example.net\n"), 1) << m.log();
  EXPECT_EQ(m.count("Sending email to bad@example.net\n"), 1) << m.log();
  EXPECT_TRUE(m.logged("554")) << m.log();
  EXPECT_TRUE(m.logged("2 queued messages for ops@example.net kept for the next pass\n"))
      << m.log();

  // The server takes mail again, except for one recipient.
  sink.refuse_data(false);
  sink.refuse_rcpt({"bad@example.net"});
  ASSERT_EQ(email_sender(m.db()), 0);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  // Both messages for ops arrive in one mail, since waiting rows of a list are combined again in
  // each pass.
  EXPECT_EQ(mails[0].body(), "Warning alerts:\n\nfirst\nsecond\n");
  EXPECT_EQ(left(), 1);
  EXPECT_EQ(left("`to` = 'bad@example.net' AND state = 1"), 1);
  sink.refuse_rcpt({});
  ASSERT_EQ(email_sender(m.db()), 0);
  // messages() keeps the mails of earlier passes: this is the one from before plus the one for the
  // recipient now accepted.
  EXPECT_EQ(sink.messages().size(), 2u);
  EXPECT_EQ(left(), 0);
}

TEST_F(EmailDelivery, HungMailerIsKilledAndMessagesKept) {
  SmtpSink sink;
  plain_settings(sink);
  queue("ops@example.net", "m");
  sink.hang(true);
  // Shortens the mailer's time limit to one second; without a greeting the mailer would otherwise
  // wait for much of the test.
  ScopedEnv limit("ZELK_MAILSEND_TIMEOUT", "1");
  DirectMonitor m(db);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(email_sender(m.db()), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A loose bound: it proves that the limit ended the wait, not how exact the limit is.
  EXPECT_LT(took, 10);
  EXPECT_TRUE(m.logged("Sending email to ops@example.net failed: mailsend did not finish within "
                       "1 seconds and was killed"))
      << m.log();
  EXPECT_EQ(left("state = 1"), 1);
}

TEST_F(EmailDelivery, MailerMissingFromPathKeepsMessages) {
  SmtpSink sink;
  plain_settings(sink);
  queue("ops@example.net", "m");
  TempDir empty;
  // Replaces the whole PATH with an empty directory. This object is destroyed before the fixture's
  // own path_, so the values are restored in the right order.
  ScopedEnv path("PATH", empty.path());
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0);
  EXPECT_TRUE(m.logged("cannot start mailsend")) << m.log();
  EXPECT_EQ(left("state = 1"), 1);
}

TEST_F(EmailDelivery, MissingSettingsStartNoMailer) {
  struct Case {
    std::map<std::string, std::string> settings;
    const char *error;
  } cases[] = {
      {{{"FromEmail", "a@b.c"}}, "No e-mail sent: SmtpServer is missing in SystemSettings"},
      {{{"SmtpServer", "127.0.0.1"}, {"FromEmail", ""}},
       "No e-mail sent: FromEmail is missing in SystemSettings"},
      {{{"SmtpServer", "127.0.0.1"}, {"FromEmail", "a@b.c"}, {"AuthUser", "u"}},
       "No e-mail sent: AuthUser is set but AuthPassword is missing in SystemSettings"},
  };
  // Two lists are waiting so that the count below can show that a missing setting is reported once
  // per pass and not once per list.
  queue("ops@example.net", "m");
  queue("noc@example.net", "m");
  for (const Case &c : cases) {
    settings(c.settings);
    DirectMonitor m(db);
    ASSERT_EQ(email_sender(m.db()), 0);
    EXPECT_EQ(m.count(c.error), 1) << m.log();
    EXPECT_FALSE(m.logged("mailsend argv")) << m.log();
    // The rows are claimed by the first case and stay in state 1 through the others; the queue is
    // not cleared in between.
    EXPECT_EQ(left("state = 1"), 2);
  }
}

TEST_F(EmailDelivery, RowWithoutRecipientIsRemovedWithAWarning) {
  SmtpSink sink;
  plain_settings(sink);
  // Keeps the alarm's id, because the warning names the alarm: with an empty recipient nothing
  // else identifies the row.
  std::string lost = queue("", "nobody");
  queue("ops@example.net", "somebody");
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0);
  EXPECT_TRUE(m.logged("Removing the queued e-mail of alarm " + lost + ": it has no recipient\n"))
      << m.log();
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0].body(), "Warning alerts:\n\nsomebody\n");
  EXPECT_EQ(left(), 0);
}

TEST_F(EmailDelivery, RowsLeftInAnUnfinishedSendGoOnlyToTheirRecipient) {
  SmtpSink sink;
  plain_settings(sink);
  // A row in state 2 before the pass starts is what an interrupted run leaves behind. It must be
  // sent, but must not end up in the mail for ops that the same pass composes.
  queue("noc@example.net", "left behind", 1, 1, "2024-05-01 10:00:00", 2);
  queue("ops@example.net", "new", 1, 1, "2024-05-01 10:00:00", 0);
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0);
  std::map<std::string, std::string> bodies;
  for (const auto &mail : sink.messages()) bodies[mail.rcpts.at(0)] = mail.body();
  EXPECT_EQ(bodies["noc@example.net"], "Warning alerts:\n\nleft behind\n");
  EXPECT_EQ(bodies["ops@example.net"], "Warning alerts:\n\nnew\n");
  EXPECT_EQ(left(), 0);
}

TEST_F(EmailDelivery, RealMonitorMailsNewAlarmsOverStarttlsWithAuth) {
  seed_alert_template(db);
  SmtpSinkOptions o;
  o.tls = true;
  o.require_tls = true;
  o.auth = "alerts:s3cret";
  SmtpSink sink(o);
  settings({{"SmtpServer", "localhost"},
            {"SmtpServerPort", std::to_string(sink.port())},
            {"FromEmail", "monitor@zelk.example"},
            {"AuthUser", "alerts"},
            {"AuthPassword", "s3cret"},
            {"UseTls", "1"}});
  // Only the subject is translated, so this mail has a German subject and an English heading.
  db.exec("INSERT INTO Translations (phraseId, languageId, text) VALUES (1, 2, 'Störung')");
  // Host 4 is in network 1 with the loud profile, so both contacts are told and the alert is
  // critical.
  add_host(db, 4, 1, 1, "delta");
  std::string a1 = add_alarm(db, 4, 1, "active", 0, "2024-05-01 10:00:00", "CPU 97%");
  // Host 1 has the quiet profile in a network that tells nobody; the alarm gets no mail and is
  // expected to stay at 0.
  std::string a2 = add_alarm(db, 1, 1, "active", 0, "2024-05-01 10:00:00", "quiet host");
  MonitorProcess p(db);
  p.start({"-f", "-vv"}, {"PATH=" + mailer_path(), "MAILSEND_CAFILE=" + sink.ca_file()});
  ASSERT_TRUE(p.wait_for("Pass done\n")) << p.log();
  EXPECT_EQ(p.stop(SIGTERM, 60), 0) << p.log();
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << p.log();
  const ReceivedMail &mail = mails[0];
  EXPECT_TRUE(mail.tls);
  EXPECT_EQ(mail.auth_user, "alerts");
  EXPECT_EQ(mail.rcpts, (std::vector<std::string>{"noc@example.net", "ops@example.net"}));
  EXPECT_EQ(mail.header("Subject"), "=?UTF-8?Q?St=C3=B6rung?=");
  // The body line comes from the seeded template "%Name% (%Location%): %Message%"; the host has no
  // location, so "n/a" fills the brackets.
  EXPECT_EQ(mail.body(), "Critical alerts:\n\ndelta (n/a): CPU 97%\n");
  EXPECT_EQ(db.scalar("SELECT emailed FROM Alarms WHERE id = " + a1).value_or(""), "2");
  EXPECT_EQ(db.scalar("SELECT emailed FROM Alarms WHERE id = " + a2).value_or(""), "0");
  EXPECT_EQ(left(), 0);
  EXPECT_FALSE(p.logged("s3cret")) << p.log();
}

}  // namespace

namespace {

// Rows that stay in state 2 because their DELETE (after a good send) or their
// put-back (after a failed one) fails must never go into another list's
// e-mail; the pass ends there, and the next one sends them to their own list.
TEST_F(EmailDelivery, RowsThatCannotLeaveStateTwoGoOnlyToTheirOwnList) {
  struct Case {
    const char *name;
    // Each trigger blocks just the statement that takes the rows for ops out of state 2. The
    // second one lets the change from 1 to 2 pass, so the send itself still starts.
    const char *trigger;  // makes the statement on ops@example.net's rows fail
    bool refuse_ops;      // the send to ops@example.net fails
  } cases[] = {
      {"DELETE after a good send fails",
       "CREATE TRIGGER keep_ops BEFORE DELETE ON EmailQueue FOR EACH ROW "
       "IF OLD.`to` = 'ops@example.net' THEN "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'delete refused'; END IF",
       false},
      {"put-back after a failed send fails",
       "CREATE TRIGGER keep_ops BEFORE UPDATE ON EmailQueue FOR EACH ROW "
       "IF OLD.`to` = 'ops@example.net' AND OLD.state = 2 AND NEW.state = 1 THEN "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'put-back refused'; END IF",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSink sink;
    plain_settings(sink);
    db.exec("DELETE FROM EmailQueue");
    queue("ops@example.net", "for ops only");
    queue("noc@example.net", "for noc");
    // The put-back happens only after a failed send, so the second case needs the server to refuse
    // this recipient.
    if (c.refuse_ops) sink.refuse_rcpt({"ops@example.net"});
    db.exec(c.trigger);
    DirectMonitor m(db);
    ASSERT_EQ(email_sender(m.db()), 0);
    for (const auto &mail : sink.messages()) {
      if (mail.rcpts.at(0) != "ops@example.net") {
        EXPECT_EQ(mail.body().find("for ops only"), std::string::npos)
            << "to " << mail.rcpts.at(0) << ": " << mail.body();
      }
    }
    EXPECT_TRUE(m.logged("no more e-mail in this pass\n")) << m.log();
    // ops was queued first and is served first. With its rows stuck in state 2 the pass stops,
    // before noc gets its turn.
    EXPECT_EQ(m.count("Sending email to noc@example.net\n"), 0) << m.log();

    // Once the statement works again, each list gets its own messages.
    db.exec("DROP TRIGGER keep_ops");
    sink.refuse_rcpt({});
    ASSERT_EQ(email_sender(m.db()), 0);
    // Later mails overwrite earlier ones. When the DELETE failed, ops had already received its
    // message and now gets it again, so only the last mail per list is compared.
    std::map<std::string, std::string> last;
    for (const auto &mail : sink.messages()) last[mail.rcpts.at(0)] = mail.body();
    EXPECT_EQ(last["ops@example.net"], "Warning alerts:\n\nfor ops only\n");
    EXPECT_EQ(last["noc@example.net"], "Warning alerts:\n\nfor noc\n");
    EXPECT_EQ(left(), 0);
  }
}

// Lists that always fail take every turn of a pass only until they have
// failed five times in a row: then they wait, and newer lists are sent.
TEST_F(EmailDelivery, FailingListsWaitAfterFiveFailuresAndNewerListsAreSent) {
  SmtpSink sink;
  plain_settings(sink);
  std::vector<std::string> failing;
  // As many failing lists as a pass may serve. They are older than the new one and use up every
  // turn of a pass.
  for (int i = 0; i < kMaxEmailsPerPass; ++i) {
    failing.push_back("bad" + std::to_string(i) + "@example.net");
    queue(failing.back(), "never delivered");
  }
  queue("new@example.net", "newer");
  sink.refuse_rcpt(failing);
  DirectMonitor m(db);
  int passes = 0;
  // The bound of 8 passes ends the loop with a failed check if the new list is never reached.
  while (sink.messages().empty() && passes < 8) {
    ASSERT_EQ(email_sender(m.db()), 0);
    ++passes;
  }
  ASSERT_EQ(sink.messages().size(), 1u) << m.log();
  EXPECT_EQ(sink.messages()[0].rcpts.at(0), "new@example.net");
  EXPECT_EQ(passes, 6);  // five passes of failures, then the waiting lists step aside
  for (const std::string &to : failing) {
    EXPECT_EQ(m.count("Sending email to " + to + "\n"), 5) << to;
    EXPECT_EQ(m.count("E-mail to " + to + " failed 5 times in a row; its messages wait 60 "
                      "seconds before the next try\n"),
              1)
        << m.log();
  }
  EXPECT_TRUE(m.logged("10 recipient lists wait after repeated failures\n")) << m.log();
  // Nothing is deleted without being sent.
  EXPECT_EQ(left("state = 1"), kMaxEmailsPerPass);

  // While they wait they are not tried; once the back-off is over they are,
  // and the next failure doubles it.
  ASSERT_EQ(email_sender(m.db()), 0);
  // Still 5: this pass did not try the list, because its back-off had not ended.
  EXPECT_EQ(m.count("Sending email to bad0@example.net\n"), 5);
  // Moves the end of the back-off into the past, so the test does not have to wait out the 60
  // seconds.
  db.exec("UPDATE EmailDeliveryFailures SET retryAfter = UNIX_TIMESTAMP() - 1");
  ASSERT_EQ(email_sender(m.db()), 0);
  EXPECT_EQ(m.count("Sending email to bad0@example.net\n"), 6);
  // The sixth failure in a row doubles the wait from 60 to 120 seconds.
  EXPECT_EQ(m.count("E-mail to bad0@example.net failed 6 times in a row; its messages wait 120 "
                    "seconds before the next try\n"),
            1)
      << m.log();

  // A delivery ends the list's back-off.
  sink.refuse_rcpt({});
  db.exec("UPDATE EmailDeliveryFailures SET retryAfter = 0");
  ASSERT_EQ(email_sender(m.db()), 0);
  EXPECT_EQ(left(), 0);
  // A successful delivery removes the list's failure record, so a later failure starts counting
  // from the beginning.
  EXPECT_EQ(db.count("EmailDeliveryFailures"), 0);
}

TEST_F(EmailDelivery, ListsAreServedOldestRowFirst) {
  SmtpSink sink;
  plain_settings(sink);
  // Row ids give the age; the list names sort the other way round.
  for (int i = 11; i >= 0; --i) queue("r" + std::to_string(i) + "@example.net", "m");
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0);
  std::vector<std::string> got;
  for (const auto &mail : sink.messages()) got.push_back(mail.rcpts.at(0));
  std::vector<std::string> want;
  // The ten oldest rows are r11 down to r2; r1 and r0 are beyond the limit of the pass. Serving by
  // name would have started with r0.
  for (int i = 11; i >= 2; --i) want.push_back("r" + std::to_string(i) + "@example.net");
  EXPECT_EQ(got, want);
}

TEST_F(EmailDelivery, ListWithoutAnyAddressIsRemovedWithAWarning) {
  SmtpSink sink;
  plain_settings(sink);
  // Only commas and white space. The strings are not empty, so a plain test for an empty recipient
  // would let them through to the mailer.
  const char *lists[] = {",", " , ", ",,\t,"};
  std::vector<std::string> alarms;
  for (const char *to : lists) alarms.push_back(queue(to, "nobody"));
  queue("ops@example.net", "somebody");
  DirectMonitor m(db);
  ASSERT_EQ(email_sender(m.db()), 0);
  for (const std::string &alarm : alarms)
    EXPECT_TRUE(m.logged("Removing the queued e-mail of alarm " + alarm + ": it has no recipient\n"))
        << m.log();
  EXPECT_FALSE(m.logged("Sending email to ,")) << m.log();
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(left(), 0);
}

// A server that accepted the message but never answers QUIT: the message is
// sent once, not killed with the mailer and sent again in every pass.
TEST_F(EmailDelivery, SilentQuitAfterAcceptanceSendsTheMessageOnce) {
  SmtpSink sink;
  plain_settings(sink);
  sink.silent_quit(true);
  queue("ops@example.net", "once");
  ScopedEnv limit("ZELK_MAILSEND_TIMEOUT", "5");
  DirectMonitor m(db);
  auto start = std::chrono::steady_clock::now();
  // The second pass would deliver the message again if the first had left the row in the queue.
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(email_sender(m.db()), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(sink.messages().size(), 1u) << m.log();
  EXPECT_EQ(left(), 0);
  EXPECT_FALSE(m.logged("was killed")) << m.log();
  // Both passes together stay below the limit of a single mailer, so the mailer stopped waiting
  // for the answer to QUIT by itself.
  EXPECT_LT(took, 5);
}

// SIGTERM during a pass: the e-mail in progress is finished (here: its mailer
// runs into its limit), the other lists wait for the next start, and the
// monitor ends well within the time scripts/run waits.
TEST_F(EmailDelivery, StopRequestEndsThePassBetweenTwoEmails) {
  SmtpSink sink;
  plain_settings(sink);
  sink.hang(true);
  for (int i = 0; i < 3; ++i) queue("r" + std::to_string(i) + "@example.net", "m");
  MonitorProcess p(db);
  p.start({"-f", "-vv"}, {"PATH=" + mailer_path(), "ZELK_MAILSEND_TIMEOUT=3"});
  // The signal has to arrive while the first mailer is running; sent earlier, it could end the
  // monitor before any mail was started.
  ASSERT_TRUE(p.wait_for("Sending email to r0@example.net\n")) << p.log();
  EXPECT_EQ(p.stop(SIGTERM, 20), 0) << p.log();
  EXPECT_EQ(p.count("Sending email to r0@example.net\n"), 1) << p.log();
  EXPECT_FALSE(p.logged("Sending email to r1@example.net\n")) << p.log();
  EXPECT_FALSE(p.logged("Sending email to r2@example.net\n")) << p.log();
  EXPECT_TRUE(p.logged("mailsend did not finish within 3 seconds and was killed")) << p.log();
  EXPECT_TRUE(p.logged("Stop requested: the remaining e-mails wait for the next start\n"))
      << p.log();
  // r0 was put back after its mailer was killed, and r1 and r2 were claimed but not tried, so all
  // three wait in state 1.
  EXPECT_EQ(left("state = 1"), 3);
}

}  // namespace
