// mod_zelk_fixed: the web-server limit of the collector benchmark. A trivial
// handler ("zelk-fixed-handler") that reads the whole request body, as the
// collector does, and answers with a fixed reply loaded once at start-up from
// the file named by zelkFixedReply (a reply the collector gave, so the size is
// the same). No XML, no database.
#include <apr_file_io.h>
#include <apr_strings.h>
#include <httpd.h>
#include <http_config.h>
#include <http_log.h>
#include <http_protocol.h>

#include <cstring>

extern "C" {
extern module AP_MODULE_DECLARE_DATA zelk_fixed_module;
}

namespace {

struct fixed_config {
  const char *reply;
  apr_size_t length;
};

const char kDefaultReply[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n"
    "\t<heartbeat-interval>300</heartbeat-interval>\n\t<requested-statistics>\n"
    "\t</requested-statistics>\n\t<requested-alarms>\n\t</requested-alarms>\n</heartbeat-reply>\n";

void *create_fixed_config(apr_pool_t *pool, server_rec *) {
  auto *c = static_cast<fixed_config *>(apr_pcalloc(pool, sizeof(fixed_config)));
  c->reply = kDefaultReply;
  c->length = sizeof kDefaultReply - 1;
  return c;
}

const char *set_fixed_reply(cmd_parms *cmd, void *, const char *path) {
  auto *c = static_cast<fixed_config *>(
      ap_get_module_config(cmd->server->module_config, &zelk_fixed_module));
  apr_file_t *f = nullptr;
  apr_finfo_t fi;
  if (apr_file_open(&f, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, cmd->pool) != APR_SUCCESS ||
      apr_file_info_get(&fi, APR_FINFO_SIZE, f) != APR_SUCCESS) {
    return apr_psprintf(cmd->pool, "zelkFixedReply: cannot read %s", path);
  }
  char *buf = static_cast<char *>(apr_palloc(cmd->pool, fi.size + 1));
  apr_size_t n = 0;
  apr_file_read_full(f, buf, fi.size, &n);
  apr_file_close(f);
  buf[n] = '\0';
  c->reply = buf;
  c->length = n;
  return nullptr;
}

typedef const char *(*take1_fn)(cmd_parms *, void *, const char *);
cmd_func as_cmd(take1_fn f) {
  // The directive table stores every handler under one generic pointer type.
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(f));
}

const command_rec fixed_commands[] = {
    {"zelkFixedReply", as_cmd(set_fixed_reply), nullptr, RSRC_CONF, TAKE1,
     "zelkFixedReply - file holding the reply to send"},
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};

int fixed_handler(request_rec *r) {
  if (!r->handler || strcmp(r->handler, "zelk-fixed-handler") != 0) return DECLINED;
  if (r->method_number != M_POST) return HTTP_METHOD_NOT_ALLOWED;
  int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
  if (rc != OK) return rc;
  if (ap_should_client_block(r)) {
    char buf[8192];
    while (ap_get_client_block(r, buf, sizeof buf) > 0) {
    }
  }
  auto *c = static_cast<fixed_config *>(
      ap_get_module_config(r->server->module_config, &zelk_fixed_module));
  ap_rwrite(c->reply, static_cast<int>(c->length), r);
  return OK;
}

void register_hooks(apr_pool_t *) { ap_hook_handler(fixed_handler, nullptr, nullptr, APR_HOOK_MIDDLE); }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA zelk_fixed_module = {
    STANDARD20_MODULE_STUFF, nullptr, nullptr, create_fixed_config, nullptr,
    fixed_commands,          register_hooks,
#if defined(AP_MODULE_FLAG_NONE)
    AP_MODULE_FLAG_NONE,
#endif
};
}
