// Classification of a collector's answer as a device sees it.
#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fleet.h"

namespace zelk_bench {

enum class reply_kind {
  normal,       // heartbeat-reply version 2 with a heartbeat-interval
  error_reply,  // heartbeat-reply version 2 carrying an errors list
  invalid,      // anything else: not XML, wrong root or version, no interval
};

struct reply_info {
  reply_kind kind = reply_kind::invalid;
  std::vector<task_ref> tasks;  // task elements of a normal reply
  bool mappings = false;        // the proxy's mappings block
  bool devices = false;         // the proxy's devices block
  std::string problem;          // why a reply is invalid, or the first error text
};

// Parses `len` bytes with apr_xml in `scratch` (the caller clears it) and
// classifies them. Never fails; thread-compatible (one scratch pool per caller).
reply_info check_reply(apr_pool_t *scratch, const char *data, size_t len);

}  // namespace zelk_bench
