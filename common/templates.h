// Message template expansion, shared by the heartbeat library (alarm
// messages) and the monitor daemon (alert e-mails). Depends on APR only.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

// Expands the placeholders of `tmpl` with the values of `values` and returns
// the result as a new NUL-terminated string from `pool`; never fails.
//
// A placeholder is the span between two '%' bytes:
//   '%%'                   a literal '%'
//   '%name%'               the value of `name`
//   '%[affix]name%'        the affix, then the value, when the value is not empty
//   '%name[affix]%'        the same; a trailing affix replaces a leading one
// Names are looked up with apr_table_get (case-insensitive), byte for byte as
// written. A name without a value (no key, or a key with a null value) gives
// `fallback` without any affix (null counts as the empty text); an empty
// value gives nothing; an empty name gives the affix and '%'. A lone '%'
// without a closing one is copied as it is; every other byte is copied
// unchanged. `tmpl` must not be null; neither it nor `values` is modified.
//
// Safe to call from several threads at once, each with its own pool.
const char *expand_template(apr_pool_t *pool, const char *tmpl, const apr_table_t *values,
                            const char *fallback);
