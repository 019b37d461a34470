// The module record and hook registration of mod_zelk: the heartbeat
// handler ("zelk-handler") and the status handler ("zelk-status").
#include <httpd.h>
#include <http_config.h>
#include <http_protocol.h>

#include "collector.h"
#include "status_handler.h"

namespace {

void collector_register_hooks(apr_pool_t *) {
  ap_hook_post_config(collector_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_post_config(status_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  // The process's status slot first: the collector's start-up opens connections.
  ap_hook_child_init(status_child_init, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_child_init(collector_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(collector_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(status_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA zelk_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,                  // per-directory configuration: none
    nullptr,                  // merge per-directory: none
    create_collector_config,  // per-server configuration
    nullptr,                  // merge per-server: none
    collector_cmds,
    collector_register_hooks,
    0,                        // flags
};
}
