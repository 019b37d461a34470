// The error reply of the collector: the document a device gets when its
// heartbeat was not processed, listing the messages logged for it.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

// The whole error reply for `errors` (text pointers, already XML-quoted, in
// the order logged; null or empty gives the "check log level" entry), as one
// text from `pool`. Thread-safe.
const char *format_error_reply(apr_pool_t *pool, const apr_array_header_t *errors);
