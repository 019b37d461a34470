// Checks and cuts for the values that alarms and statistics samples carry
// into their rows. Pure functions; safe from any thread.
#pragma once

#include <apr.h>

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

struct hb_context;

// The time column of an alarm or sample row: "FROM_UNIXTIME(t)" with the
// heartbeat's request time t, or "NOW()" when it carried none. From ctx->pool.
const char *row_time_sql(hb_context *ctx);
