// The submitter's hb_log, and holding back its messages around a replay that
// may still be undone.
#pragma once

#include <apr_pools.h>

#include "hb_context.h"

// Both act on the calling thread only: messages that other threads log
// meanwhile are written (or held) as usual.
//
// From now on hb_log keeps this thread's messages (in `pool`) instead of
// writing them.
void hb_log_hold(apr_pool_t *pool);

// Ends holding: writes the kept messages in their order when `write`, else
// drops them.
void hb_log_release(bool write);
