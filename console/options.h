// Command line of the console programs: "<program> [options] zelk-config"
// with the options -V -v -f -h -o <filename>, the usage and version texts.
// The code is shared; each program passes its own console_program record.
#pragma once

#include <apr_pools.h>

// What differs between the console programs on the command line. Build date
// and time must come from the program's own translation unit: use
// CONSOLE_PROGRAM(usage) there.
struct console_program {
  const char *usage;       // usage format, one "%s" for the program name
  const char *build_date;  // __DATE__ of the program, e.g. "Oct  7 2013"
  const char *build_time;  // __TIME__ of the program, e.g. "17:22:26"
};

#define CONSOLE_PROGRAM(usage_text) (console_program{(usage_text), __DATE__, __TIME__})

// Usage formats of the two programs, byte for byte (the submitter's has a
// carriage return after "Options:").
extern const char kSubmitterUsage[];
extern const char kMonitorUsage[];

constexpr const char kConsoleVersion[] = "1.2";
constexpr const char kConsoleRevision[] = "48239";

// The parsed command line; everything in it lives in the pool given to
// parse_options.
struct cmd_options {
  const char *program_name;  // argv[0] exactly as given
  int verbosity;             // number of -v seen
  int background;            // 1 unless -f was given; used for nothing else
  const char *config_path;   // the one non-option argument
  const char *log_file;      // -o filename (the last one), or null
};

// Parses the options "Vvfho:" with apr_getopt, then expects exactly one
// argument, the configuration path. Returns 0 when it was given. Every other
// outcome ends the process: -V (version line, exit 0), -h (usage, exit 0),
// an unknown letter ("Unknown option -%c\n" and usage, exit 0), no argument
// ("Configuration file argument is missing\n" and usage, exit 0), more than
// one ("Too many arguments\n" and usage, exit 0). Messages go to standard
// error directly: no log sink exists yet.
int parse_options(int argc, const char *const *argv, apr_pool_t *pool, cmd_options *opts,
                  const console_program *prog);

// Writes the usage text with `program_name` to standard error and ends the
// process with exit status 0.
[[noreturn]] void print_usage(const console_program *prog, const char *program_name);

// Formats "%s v%s, %s %s, r%s" (program name, version, build date, build
// time, revision) into buf, cut to size - 1 characters. Returns buf.
const char *format_version(const console_program *prog, const char *program_name, char *buf,
                           apr_size_t size);
constexpr apr_size_t kVersionLineSize = 128;

// Writes the version line and "\n" to standard error. The caller exits.
void print_version(const console_program *prog, const char *program_name);

// Turns the parsed options into the logging settings: threshold 3, 4 with
// one -v, 5 with more; the file sink when -o gave a file, else standard
// error. The caller then runs log_open(pool, opts->log_file).
void apply_log_options(const cmd_options *opts);
