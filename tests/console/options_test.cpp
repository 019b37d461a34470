// Command line: the option table, the usage and version texts and the exit
// statuses, for both programs' texts.
#include <apr_general.h>
#include <apr_pools.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_log.h"
#include "forked.h"
#include "options.h"

using namespace zelk_test;

namespace {

// Checks the command line in two ways. Outcomes that end the process run in a child, where the
// exit status and the exact text on standard error are compared; command lines that parse run in
// this process, so the filled record and the log settings made from it can be inspected. The usage
// texts are spelled out here in full, so a change to either program's text has to be made here as
// well.
const std::string kSubmitterText =
    "Usage: %s [options] zelk-config\nWait for database to become accessible and submit all\n"
    "information from queue files, created by Web server's\nZELK collector module.\n"
    "Options:\r\n\t-V\t\tdisplay version and exit\n\t-v\t\tincrease verbosity (-vv even more)\n"
    "\t-f\t\tforeground\n\t-o <filename>\tlog output to file\n\t-h\t\tthis help\n";
// Unlike the submitter's text, which has "\r\n" after "Options:", this one has a plain "\n"; the
// comparison is byte for byte.
const std::string kMonitorText =
    "Usage: %s [options] zelk-config\nMonitor and mark devices in database as lost after a "
    "number of missed heartbeats.\nSend e-mails with alerts to registered recipients.\n"
    "Options:\n\t-V\t\tdisplay version and exit\n\t-v\t\tincrease verbosity (-vv even more)\n"
    "\t-f\t\tforeground\n\t-o <filename>\tlog output to file\n\t-h\t\tthis help\n";

std::string usage_for(const std::string &text, const std::string &name) {
  std::string out = text;
  // The text must contain the placeholder, because replace throws when find returns npos. Only the
  // first one is filled in.
  out.replace(out.find("%s"), 2, name);
  return out;
}

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
  }
  void TearDown() override {
    apr_pool_destroy(pool);
    apr_terminate();
  }
  Forked parse(std::vector<const char *> args, const console_program &prog) {
    // The parsed record is lost with the child, so callers can check only the exit status and the
    // error text.
    return run_forked([&] {
      cmd_options opts;
      parse_options(static_cast<int>(args.size()), args.data(), pool, &opts, &prog);
    });
  }
  apr_pool_t *pool = nullptr;
};

TEST_F(Options, UsageTextsAreExact) {
  EXPECT_EQ(std::string(kSubmitterUsage), kSubmitterText);
  EXPECT_EQ(std::string(kMonitorUsage), kMonitorText);
}

TEST_F(Options, OutcomesThatEndTheProcess) {
  const console_program prog = CONSOLE_PROGRAM(kSubmitterUsage);
  char version[kVersionLineSize];
  format_version(&prog, "./bin/zelk-submitter", version, sizeof version);
  const std::string usage = usage_for(kSubmitterText, "./bin/zelk-submitter");
  // Letters can share one dash: in "-vfx" the v and f are accepted and the x is reported. In "-o
  // conf" the path is used up as the log file name, which leaves no configuration file.
  const struct {
    std::vector<const char *> args;
    std::string err;
  } cases[] = {
      {{"-h"}, usage},
      {{"-h", "conf"}, usage},
      {{"-V"}, std::string(version) + "\n"},
      {{"-v", "-V", "conf"}, std::string(version) + "\n"},
      {{"-x", "conf"}, "Unknown option -x\n" + usage},
      {{"-vfx", "conf"}, "Unknown option -x\n" + usage},
      {{}, "Configuration file argument is missing\n" + usage},
      {{"-v", "-f"}, "Configuration file argument is missing\n" + usage},
      // -o last has no file name; -o before the path takes the path as its file.
      {{"-o"}, "Configuration file argument is missing\n" + usage},
      {{"-o", "conf"}, "Configuration file argument is missing\n" + usage},
      // Options end at the first argument: a later option is an argument.
      {{"conf", "-v"}, "Too many arguments\n" + usage},
      {{"a", "b"}, "Too many arguments\n" + usage},
  };
  for (const auto &c : cases) {
    std::vector<const char *> args{"./bin/zelk-submitter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const char *a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    auto r = parse(args, prog);
    EXPECT_FALSE(r.returned);
    // Command line errors end with status 0 just as -h and -V do, so only the text tells them
    // apart.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Options, MonitorTextsUseItsOwnUsage) {
  const console_program prog = CONSOLE_PROGRAM(kMonitorUsage);
  auto r = parse({"zelk-monitord", "-q"}, prog);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "Unknown option -q\n" + usage_for(kMonitorText, "zelk-monitord"));
}

TEST_F(Options, VersionLine) {
  // Fixed date and time strings make the whole line predictable.
  const console_program prog{kSubmitterUsage, "Oct  7 2013", "17:22:26"};
  char buf[kVersionLineSize];
  EXPECT_STREQ(format_version(&prog, "zelk-submitter", buf, sizeof buf),
               "zelk-submitter v1.2, Oct  7 2013 17:22:26, r48239");
  // The compiler's own date and time, as written by __DATE__ and __TIME__.
  const console_program built = CONSOLE_PROGRAM(kSubmitterUsage);
  EXPECT_EQ(std::string(format_version(&built, "p", buf, sizeof buf)),
            std::string("p v1.2, ") + __DATE__ + " " + __TIME__ + ", r48239");
  // A longer line is cut to 127 characters.
  std::string name(200, 'n');
  // The name alone is longer than the limit, so the version, date and revision are all cut away.
  EXPECT_EQ(std::string(format_version(&prog, name.c_str(), buf, sizeof buf)), name.substr(0, 127));
  auto r = run_forked([&] { print_version(&prog, "zelk-submitter"); });
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.err, "zelk-submitter v1.2, Oct  7 2013 17:22:26, r48239\n");
}

TEST_F(Options, ParsedRecordAndLogSettings) {
  const console_program prog = CONSOLE_PROGRAM(kSubmitterUsage);
  // Each v counts, also across arguments: "-v -fv" gives 2. The threshold is 3 plus that count but
  // stops at 5, so "-vvv" has verbosity 3 and threshold 5. Of two -o options the last one wins,
  // and "--" ends the options, so "-conf" is taken as the path.
  const struct {
    std::vector<const char *> args;
    int verbosity;
    int background;
    const char *log;
    const char *config;
    int threshold;
    int sink;
  } cases[] = {
      {{"conf"}, 0, 1, nullptr, "conf", 3, LOG_SINK_STDERR},
      {{"-f", "conf"}, 0, 0, nullptr, "conf", 3, LOG_SINK_STDERR},
      {{"-v", "conf"}, 1, 1, nullptr, "conf", 4, LOG_SINK_STDERR},
      {{"-vv", "conf"}, 2, 1, nullptr, "conf", 5, LOG_SINK_STDERR},
      {{"-vvv", "conf"}, 3, 1, nullptr, "conf", 5, LOG_SINK_STDERR},
      {{"-v", "-fv", "conf"}, 2, 0, nullptr, "conf", 5, LOG_SINK_STDERR},
      {{"-o", "a.log", "-f", "conf"}, 0, 0, "a.log", "conf", 3, LOG_SINK_FILE},
      {{"-oa.log", "-ob.log", "conf"}, 0, 1, "b.log", "conf", 3, LOG_SINK_FILE},
      {{"--", "-conf"}, 0, 1, nullptr, "-conf", 3, LOG_SINK_STDERR},
  };
  for (const auto &c : cases) {
    std::vector<const char *> args{"zelk-submitter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.config);
    cmd_options opts;
    ASSERT_EQ(parse_options(static_cast<int>(args.size()), args.data(), pool, &opts, &prog), 0);
    EXPECT_STREQ(opts.program_name, "zelk-submitter");
    EXPECT_EQ(opts.verbosity, c.verbosity);
    EXPECT_EQ(opts.background, c.background);
    EXPECT_STREQ(opts.log_file, c.log);
    EXPECT_STREQ(opts.config_path, c.config);
    // Both settings are set anew by each call: the "-o a.log" row expects threshold 3 right after
    // a row that raised it to 5, and the last row expects standard error after two rows with a
    // file.
    apply_log_options(&opts);
    EXPECT_EQ(log_threshold, c.threshold);
    EXPECT_EQ(log_sink, c.sink);
  }
  // This fixture's TearDown does not touch the log globals, so the test puts them back itself.
  log_threshold = LOG_NOTICE;
  log_sink = LOG_SINK_STDERR;
}

}  // namespace
