// Statistics samples: resolving a sample's id to its StatsDef row.
// collect_stats itself is declared with the other sections in sections.h.
#pragma once

#include "hb_context.h"

// Looks the statistic of a sample up in StatsDef: by object identifier when
// `id` contains a full stop, otherwise by StatsDef.id. Returns the StatsDef id
// as a new string from ctx->pool, or null when the statistic is not defined
// or the lookup failed (a failing statement is logged by db_select). The
// result set lives in a scratch pool that is destroyed before returning; the
// statement runs while ctx->pool is that scratch pool, so an hb_log that keeps
// its messages must not take their memory from ctx->pool.
// collect_stats does not call it: it resolves all samples of a heartbeat with
// one statement of the same lookups, in the heartbeat's pool.
const char *lookup_stats_id(hb_context *ctx, const char *id);
