// The mailsend program against the test SMTP server: the message it builds,
// STARTTLS with a verified certificate, AUTH, refusals, time limits and usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "smtp_sink.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

// Runs the real mailsend binary as a child process and checks it from both ends: its exit status,
// output and run time on one side, the mails an SmtpSink recorded on the other. Each test starts a
// sink, builds an argument list on its port, usually with basic_args and plus, and hands it to
// run_mailsend, which returns a MailerRun once the process has ended. The expected statuses are 0
// for a sent message, 1 for a failed delivery and 2 for refused arguments. A sink keeps its
// messages over several runs, so later checks in a test count the earlier mails too.
struct MailerRun {
  int status = -1;  // exit status, 128+n for a signal
  std::string out;
  std::string err;
  double seconds = 0;
};

// The environment variable wins over the macro of the same name, so the tests can be pointed at
// another build directory without compiling them again.
std::string mailsend_binary() {
  const char *dir = std::getenv("ZELK_BINARY_DIR");
  return std::string(dir ? dir : ZELK_BINARY_DIR) + "/mailsend/mailsend";
}

// Runs mailsend with `args`, `body` on its standard input and exactly the
// environment `env` (plus PATH).
MailerRun run_mailsend(const std::vector<std::string> &args, const std::string &body,
                 const std::vector<std::string> &env = {}) {
  // Files instead of pipes let the child write any amount of output while the parent just waits.
  // The directory must live until both outputs are read below.
  TempDir tmp;
  std::string in_path = tmp.path() + "/in", out_path = tmp.path() + "/out",
              err_path = tmp.path() + "/err";
  // The temporary stream is closed at the end of this statement, so the whole body is on disk
  // before the child opens it.
  std::ofstream(in_path, std::ios::binary) << body;
  std::vector<std::string> argv_s = {mailsend_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Built from scratch, so an SMTP_USER_PASS or MAILSEND_CAFILE set in the tester's own shell
  // cannot change a result.
  std::vector<std::string> env_s = {"PATH=/usr/bin:/bin"};
  env_s.insert(env_s.end(), env.begin(), env.end());
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execve wants arrays of char pointers that end in a null pointer. They point into argv_s and
    // env_s, which the child has as its own copy after the fork and which must not be changed from
    // here on.
    std::vector<char *> argv, envp;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 matches no status the tests expect.
    _exit(127);
  }
  int status = 0;
  // Blocks until the child ends, however long that takes; time limits are checked afterwards
  // through `seconds`.
  waitpid(pid, &status, 0);
  MailerRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, a child killed by SIGKILL (9) gives 137, which cannot be taken for one of the
  // expected statuses 0, 1 and 2.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// The order matters: LongEncodedSubjectIsFoldedBetweenWords replaces the subject by its index, 11.
std::vector<std::string> basic_args(const SmtpSink &sink, const std::string &to = "ops@example.net") {
  return {"-smtp", "127.0.0.1", "-port", std::to_string(sink.port()), "+bc", "+cc",
          "-f", "Zelk Monitor <monitor@zelk.example>", "-t", to, "-sub", "System notify",
          "-ct", "text/plain; charset=utf-8", "-te", "8bit"};
}

// Takes `a` by value, so the caller's list stays as it was.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(Mailsend, SendsAProperMessageToEveryRecipient) {
  SmtpSink sink;
  // The literal is split before the "e" because \x9F would otherwise take it in as a further hex
  // digit. The line with a single dot would end the SMTP data early if it were not doubled on the
  // wire, and the last line deliberately has no newline.
  const std::string body = "Critical alerts:\n\nap-7 is down \xE2\x80\x94 Gr\xC3\xBC\xC3\x9F""e\n"
                           ".a line starting with a dot\n.\nlast";
  MailerRun r = run_mailsend(basic_args(sink, "ops@example.net, Night Shift <night@example.net>"), body);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  const ReceivedMail &m = mails[0];
  EXPECT_EQ(m.from, "monitor@zelk.example");
  // The envelope carries bare addresses, while the To header checked below keeps the display name
  // as given.
  EXPECT_EQ(m.rcpts, (std::vector<std::string>{"ops@example.net", "night@example.net"}));
  EXPECT_FALSE(m.tls);
  EXPECT_EQ(m.auth_user, "");
  EXPECT_EQ(m.header("From"), "Zelk Monitor <monitor@zelk.example>");
  EXPECT_EQ(m.header("To"), "ops@example.net, Night Shift <night@example.net>");
  EXPECT_EQ(m.header("Subject"), "System notify");
  EXPECT_EQ(m.header("MIME-Version"), "1.0");
  EXPECT_EQ(m.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(m.header("Content-Transfer-Encoding"), "8bit");
  // Checks only the form, such as "Wed, 01 May 2024 10:00:00 +0000", since the time itself differs
  // from run to run.
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      m.header("Date"), ::testing::internal::RE("^[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] "
                                               "20[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] "
                                               "[-+][0-9][0-9][0-9][0-9]$")))
      << m.header("Date");
  std::string id = m.header("Message-ID");
  EXPECT_EQ(id.front(), '<');
  // The part after the @ is the domain of the sender address given with -f.
  EXPECT_NE(id.find("@zelk.example>"), std::string::npos) << id;
  // Body bytes unchanged, lines in CRLF on the wire, dots survive the
  // transparency procedure.
  EXPECT_EQ(m.body(), body + "\n");
  EXPECT_NE(m.data.find("\r\n.a line starting with a dot\r\n.\r\nlast\r\n"), std::string::npos);

  // A second run gets its own Message-ID.
  ASSERT_EQ(run_mailsend(basic_args(sink), "x").status, 0);
  mails = sink.messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[1].header("Message-ID"), id);
}

TEST(Mailsend, LongEncodedSubjectIsFoldedBetweenWords) {
  SmtpSink sink;
  // Four encoded words of 73 characters, 295 with the blanks between them, so no two fit on one
  // line of usual length.
  std::string subject;
  for (int i = 0; i < 4; ++i) {
    if (i) subject += " ";
    subject += "=?UTF-8?Q?Systemmeldung=20f=C3=BCr=20das=20Netz=20Nord=20und=20S=C3=BCd?=";
  }
  auto args = basic_args(sink);
  args[11] = subject;
  ASSERT_EQ(run_mailsend(args, "x").status, 0);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].header("Subject"), subject);
  // Folded at the blanks between encoded words: one word per line.
  std::string head = mails[0].data.substr(0, mails[0].data.find("\r\n\r\n") + 2);
  size_t start = head.find("Subject: ");
  ASSERT_NE(start, std::string::npos);
  std::vector<std::string> lines;
  // `head` keeps the CRLF of its last header line, so that line is found as well. A line that
  // begins with a blank continues the subject; the first one that doesn't ends the loop.
  for (size_t pos = start, next; (next = head.find("\r\n", pos)) != std::string::npos;
       pos = next + 2) {
    std::string line = head.substr(pos, next - pos);
    if (pos != start && line[0] != ' ') break;
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u) << head;
  for (size_t i = 1; i < lines.size(); ++i) {
    // rfind with position 0 can match only at the start, so this tests for a prefix. The search in
    // the next check starts at 1 to skip the folding blank.
    EXPECT_EQ(lines[i].rfind(" =?UTF-8?Q?", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].find(' ', 1), std::string::npos) << lines[i];
  }
}

// The mechanisms the server offers, separated by commas, and the one mailsend must choose from
// them.
struct AuthCase {
  const char *mechs;
  const char *expect_mech;
};

class MailsendAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(MailsendAuth, StarttlsWithVerifiedCertificateAndPasswordFromEnvironment) {
  SmtpSinkOptions o;
  o.tls = true;
  o.require_tls = true;
  // User and password joined by a colon. The password has a colon, a blank and a non-ASCII letter
  // of its own, so it must arrive unsplit and byte for byte.
  o.auth = "alerts:pa ss:wörd";
  o.mechs = GetParam().mechs;
  SmtpSink sink(o);
  auto args = plus(basic_args(sink), {"-user", "alerts", "-auth", "-starttls", "-cafile",
                                      sink.ca_file()});
  MailerRun r = run_mailsend(args, "hello\n", {"SMTP_USER_PASS=pa ss:wörd"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].auth_user, "alerts");
  EXPECT_EQ(mails[0].auth_mech, GetParam().expect_mech);

  // The CA may also come from the environment.
  args.resize(args.size() - 2);
  // The resize dropped the last two arguments, -cafile and its path, so only MAILSEND_CAFILE names
  // the CA now.
  r = run_mailsend(args, "hello\n",
                   {"SMTP_USER_PASS=pa ss:wörd", "MAILSEND_CAFILE=" + sink.ca_file()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sink.messages().size(), 2u);

  // A wrong password is refused by the server and reported.
  r = run_mailsend(args, "hello\n", {"SMTP_USER_PASS=wrong", "MAILSEND_CAFILE=" + sink.ca_file()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mailsend: "), std::string::npos);
  // 535 is the SMTP reply for rejected credentials; finding it shows that the server's answer
  // reaches the user.
  EXPECT_NE(r.err.find("535"), std::string::npos) << r.err;
  EXPECT_EQ(sink.messages().size(), 2u);
}

// With both mechanisms on offer, PLAIN is expected to be preferred.
INSTANTIATE_TEST_SUITE_P(Mechanisms, MailsendAuth,
                         ::testing::Values(AuthCase{"PLAIN", "PLAIN"}, AuthCase{"LOGIN", "LOGIN"},
                                           AuthCase{"PLAIN,LOGIN", "PLAIN"}),
                         [](const ::testing::TestParamInfo<AuthCase> &info) {
                           std::string n = info.param.mechs;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "PLAIN,LOGIN" becomes "PLAIN_LOGIN".
                           for (char &c : n) if (c == ',') c = '_';
                           return n;
                         });

TEST(Mailsend, CertificateOfAnUnknownAuthorityIsRefused) {
  SmtpSinkOptions o;
  o.tls = true;
  SmtpSink sink(o);
  // No CA named: the system's authorities do not know the test CA.
  MailerRun r = run_mailsend(plus(basic_args(sink), {"-starttls"}), "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  // Also rules out that mailsend went on without TLS after the failed check.
  EXPECT_TRUE(sink.messages().empty());
}

TEST(Mailsend, StarttlsDemandedButNotOffered) {
  SmtpSink sink;  // no certificate, no STARTTLS
  MailerRun r = run_mailsend(plus(basic_args(sink), {"-starttls"}), "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mailsend: "), std::string::npos);
  // Without STARTTLS the mail must stay unsent rather than go out unencrypted.
  EXPECT_TRUE(sink.messages().empty());
}

TEST(Mailsend, RefusalsAreFailures) {
  SmtpSink sink;
  struct Case {
    const char *name;
    std::vector<std::string> refuse_rcpt;
    bool refuse_data;
    const char *reply;
  } cases[] = {
      {"one of two recipients", {"night@example.net"}, false, "550"},
      {"every recipient", {"*"}, false, "550"},
      {"the message", {}, true, "554"},
  };
  for (const Case &c : cases) {
    // Both switches are set in every round, which also clears what the previous case refused.
    sink.refuse_rcpt(c.refuse_rcpt);
    sink.refuse_data(c.refuse_data);
    MailerRun r = run_mailsend(basic_args(sink, "ops@example.net,night@example.net"), "x");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.reply), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("ops@example.net,night@example.net"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(sink.messages().empty());
}

TEST(Mailsend, UnreachableAndSilentServersTimeOut) {
  SmtpSink sink;
  sink.hang(true);
  MailerRun r = run_mailsend(plus(basic_args(sink), {"-timeout", "2"}), "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.seconds, 10);
  // The lower bound shows that mailsend really waited for its limit of 2 seconds and did not fail
  // early for another reason; the upper one leaves room for a slow machine.
  EXPECT_GE(r.seconds, 1.5);
  EXPECT_NE(r.err.find("mailsend: "), std::string::npos) << r.err;

  // Nothing listens on a port the sink gave up.
  int port;
  {
    // The inner scope destroys this sink before mailsend runs, which leaves a port number that was
    // free a moment ago.
    SmtpSink gone;
    port = gone.port();
  }
  r = run_mailsend({"-smtp", "127.0.0.1", "-port", std::to_string(port), "-f", "a@b.c", "-t",
                    "d@e.f", "-sub", "s"},
                   "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err;
}

TEST(Mailsend, UsageAndRefusedOptions) {
  MailerRun r = run_mailsend({"-h"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: mailsend ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("SMTP_USER_PASS"), std::string::npos);

  // A live server, so the empty message list at the end shows that the refused calls that name its
  // port delivered nothing.
  SmtpSink sink;
  const std::string port = std::to_string(sink.port());
  // Each case must end with status 2 and a text naming the problem. A recipient list of just
  // blanks and a comma counts as empty, and 70000 lies above the highest port, 65535.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *message;
  } cases[] = {
      {"no server", {"-f", "a@b.c", "-t", "d@e.f"}, {}, "no SMTP server"},
      {"no sender", {"-smtp", "127.0.0.1", "-port", port, "-t", "d@e.f"}, {}, "no sender"},
      {"no recipient", {"-smtp", "127.0.0.1", "-port", port, "-f", "a@b.c", "-t", " , "}, {},
       "no recipient"},
      {"unknown option", {"-smtp", "127.0.0.1", "-x"}, {}, "unknown option '-x'"},
      {"bad port", {"-smtp", "127.0.0.1", "-port", "70000"}, {}, "-port"},
      {"host with a path", {"-smtp", "evil/x", "-f", "a@b.c", "-t", "d@e.f"}, {},
       "not a host name"},
      {"user without password", {"-smtp", "127.0.0.1", "-port", port, "-f", "a@b.c", "-t",
                                 "d@e.f", "-user", "u"}, {}, "SMTP_USER_PASS"},
      {"header injection in the subject", {"-smtp", "127.0.0.1", "-port", port, "-f", "a@b.c",
                                           "-t", "d@e.f", "-sub", "hi\r\nBcc: x@evil.example"},
       {}, "line break"},
      {"header injection in the sender", {"-smtp", "127.0.0.1", "-port", port, "-f",
                                          "a@b.c\nBcc: x@evil.example", "-t", "d@e.f"},
       {}, "line break"},
  };
  for (const Case &c : cases) {
    r = run_mailsend(c.args, "x", c.env);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_TRUE(sink.messages().empty());
}

}  // namespace

namespace {

// How the session ends after the message: only the server's acceptance
// decides the exit status, and nothing after it may hold the program.
TEST(Mailsend, AcceptedMessageIsSentWhateverTheSessionEndDoes) {
  struct Case {
    const char *name;
    // The sink's setter that switches on this case's misbehaviour, called through a member
    // pointer.
    void (SmtpSink::*mode)(bool);
    int status;
    size_t recorded;
  } cases[] = {
      {"QUIT never answered", &SmtpSink::silent_quit, 0, 1},
      {"end of data never answered", &SmtpSink::stall_after_data, 1, 0},
      {"connection dropped after the data", &SmtpSink::drop_after_data, 1, 0},
  };
  for (const Case &c : cases) {
    // A new sink per case, so neither the mode nor the recorded mails carry over.
    SmtpSink sink;
    (sink.*c.mode)(true);
    MailerRun r = run_mailsend(plus(basic_args(sink), {"-timeout", "4"}), "x\n");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // Twice the limit of 4 seconds: even a QUIT without an answer must not hold the program much
    // longer than that.
    EXPECT_LT(r.seconds, 8) << c.name;
    EXPECT_EQ(sink.messages().size(), c.recorded) << c.name;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("mailsend: "), std::string::npos) << c.name;
    }
  }
}

}  // namespace
