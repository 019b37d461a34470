// Checks and cuts for the values that alarms and statistics samples carry
// into their rows. Pure functions; safe from any thread.
#pragma once

#include <apr.h>
#include <apr_pools.h>

// True when `text` is a decimal number that a DOUBLE column stores without
// complaint under strict mode: an optional sign, digits with an optional
// fraction (or a fraction alone), an optional exponent, nothing else, and
// finite as a double. The empty text and null are not numbers.
bool is_column_number(const char *text);

// True when `text` is an optional sign and decimal digits whose value fits a
// signed 32-bit INT column.
bool is_column_int(const char *text);

// The length of the longest prefix of text[0, len) that has at most `max`
// bytes and does not end inside a multi-byte UTF-8 character.
apr_size_t utf8_prefix_length(const char *text, apr_size_t len, apr_size_t max);

// `text` without the blanks (space, tab, carriage return, line feed) at its
// start and end: the text itself when it has none, else a copy from `pool`.
// Null stays null. A number the device sent as ' 42' or '43 ' is a number.
const char *trim_blanks(apr_pool_t *pool, const char *text);

struct hb_context;

// The time column of an alarm or sample row: "FROM_UNIXTIME(t)" with the
// heartbeat's request time t, or "NOW()" when it carried none. From ctx->pool.
const char *row_time_sql(hb_context *ctx);
