// Option parsing, usage and version texts of the console programs.
#include "options.h"

#include <apr_getopt.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_log.h"

// Passed to fprintf as the format itself, so a literal percent sign here must be doubled, and a
// second conversion would read an argument that is not passed.
const char kSubmitterUsage[] =
    "Usage: %s [options] zelk-config\n"
    "Wait for database to become accessible and submit all\n"
    "information from queue files, created by Web server's\n"
    "ZELK collector module.\n"
    "Options:\r\n"
    "\t-V\t\tdisplay version and exit\n"
    "\t-v\t\tincrease verbosity (-vv even more)\n"
    "\t-f\t\tforeground\n"
    "\t-o <filename>\tlog output to file\n"
    "\t-h\t\tthis help\n";

const char kMonitorUsage[] =
    "Usage: %s [options] zelk-config\n"
    "Monitor and mark devices in database as lost after a number of missed heartbeats.\n"
    "Send e-mails with alerts to registered recipients.\n"
    "Options:\n"
    "\t-V\t\tdisplay version and exit\n"
    "\t-v\t\tincrease verbosity (-vv even more)\n"
    "\t-f\t\tforeground\n"
    "\t-o <filename>\tlog output to file\n"
    "\t-h\t\tthis help\n";

// Callers count on this not returning: parse_options has no return or break after its calls.
void print_usage(const console_program *prog, const char *program_name) {
  fprintf(stderr, prog->usage, program_name);
  fflush(stderr);
  exit(0);
}

// apr_snprintf ends the text with a NUL even when it cuts it, and handing buf back lets
// print_version format inside its own fprintf call.
const char *format_version(const console_program *prog, const char *program_name, char *buf,
                           apr_size_t size) {
  apr_snprintf(buf, size, "%s v%s, %s %s, r%s", program_name, kConsoleVersion,
               prog->build_date, prog->build_time, kConsoleRevision);
  return buf;
}

void print_version(const console_program *prog, const char *program_name) {
  char line[kVersionLineSize];
  fprintf(stderr, "%s\n", format_version(prog, program_name, line, sizeof line));
  fflush(stderr);
}

int parse_options(int argc, const char *const *argv, apr_pool_t *pool, cmd_options *opts,
                  const console_program *prog) {
  memset(opts, 0, sizeof *opts);
  // Set before apr_getopt_init, because the usage text printed when that fails already needs the
  // name.
  opts->program_name = apr_pstrdup(pool, argc > 0 && argv[0] ? argv[0] : "");
  opts->background = 1;

  apr_getopt_t *os = nullptr;
  if (apr_getopt_init(&os, pool, argc, argv) != APR_SUCCESS) print_usage(prog, opts->program_name);
  os->errfn = nullptr;  // only our own messages

  for (;;) {
    char ch = 0;
    const char *arg = nullptr;
    // The colon marks o as taking an argument. Parsing stops at the first non-option, so in "conf
    // -v" the -v is left over as a second argument.
    apr_status_t rv = apr_getopt(os, "Vvfho:", &ch, &arg);
    if (rv == APR_EOF) break;
    // Branches on the letter, not on rv: for an unknown option apr_getopt fails but still stores
    // the letter, which default then prints.
    switch (ch) {
      case 'V':
        print_version(prog, opts->program_name);
        exit(0);
      case 'v':
        ++opts->verbosity;
        break;
      case 'f':
        opts->background = 0;
        break;
      case 'o':
        // Without its argument (-o last) apr_getopt reports 'o' with a
        // failure status and no argument: the log file stays as it was.
        if (rv == APR_SUCCESS && arg) opts->log_file = apr_pstrdup(pool, arg);
        break;
      case 'h':
        print_usage(prog, opts->program_name);
      default:
        fprintf(stderr, "Unknown option -%c\n", ch);
        print_usage(prog, opts->program_name);
    }
  }

  // ind is the index of the first argument not consumed: for "prog -v -f conf" argc is 4 and ind
  // is 3, which leaves 1.
  int left = argc - os->ind;
  if (left <= 0) {
    fputs("Configuration file argument is missing\n", stderr);
    print_usage(prog, opts->program_name);
  }
  if (left > 1) {
    fputs("Too many arguments\n", stderr);
    print_usage(prog, opts->program_name);
  }
  opts->config_path = apr_pstrdup(pool, argv[os->ind]);
  return 0;
}

void apply_log_options(const cmd_options *opts) {
  // A count of 2 or more gives LOG_DEBUG, so -vvv logs no more than -vv.
  log_threshold = opts->verbosity <= 0 ? LOG_NOTICE : opts->verbosity == 1 ? LOG_INFO : LOG_DEBUG;
  log_sink = opts->log_file ? LOG_SINK_FILE : LOG_SINK_STDERR;
}
