// The console programs' configuration file: one key per line, the value
// after the key (blanks skipped), optionally in double quotes; lines whose
// first non-blank character is "#" are comments. Each program passes the
// table of keys it reads.
#pragma once

#include <apr_pools.h>

// Keys shared by the console programs and the collector's directives.
constexpr const char kConfigDbType[] = "zelkDbType";
constexpr const char kConfigDbParams[] = "zelkDbParams";
constexpr const char kConfigQueuePath[] = "zelkQueuePath";
constexpr const char kDefaultDbType[] = "mysql";

// One key a program reads.
struct config_key {
  const char *name;           // e.g. kConfigDbParams; matched case-sensitively
  const char **value;         // where the value goes (a copy in the caller's pool)
  const char *default_value;  // used when the file lacks the key (may be null)
  int required;               // missing: "Configuration file problem: %s is not specified\n"
};

// Looks for `key` on one line. Returns 1 and sets *out to a copy of the value
// (from `pool`) when the line holds it; otherwise returns 0 and leaves *out
// alone. A null line, key or pool gives 0.
//
// Rules: leading white space is skipped; "#" then makes the line a comment.
// The first occurrence of the key anywhere in the rest counts. After it,
// white space is skipped; a value starting with '"' runs to the next '"'
// (or, unclosed, to the end of the line with its line end); otherwise it is
// the rest of the line without trailing white space.
int config_value(const char *line, const char *key, apr_pool_t *pool, const char **out);

// Reads the file at `path` line by line (1024-byte buffer: a longer line is
// read in parts, each taken as a line). Each line sets at most one key: the
// first of `keys` (in table order) that config_value finds there; a later
// line wins over an earlier one. Values are copied into `pool`. After the
// file: every key not found gets its default_value, and each required key not
// found logs an error (all of them are reported).
// Returns 0, or -1 when the file cannot be opened ("Cannot open %s. %s\n",
// error) or a required key is missing. A scratch pool that cannot be made is
// fatal.
int read_config_file(apr_pool_t *pool, const char *path, const config_key *keys, int key_count);

// A whole number from `min` to `max` (0 <= min <= max) as a value of the
// configuration file gives it: blanks around it, decimal digits only, no
// sign. Returns 0 with *out set, or -1 (null text, no digits, anything else,
// out of range) leaving *out alone. Pure.
int parse_config_number(const char *text, int min, int max, int *out);
