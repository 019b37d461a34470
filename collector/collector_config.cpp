// Configuration record, directives and child start-up of mod_zelk.
#include <httpd.h>
#include <http_config.h>
#include <http_log.h>
#include <unixd.h>

#include <apr_dbd.h>
#include <apr_file_info.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include <sched.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "collector.h"
#include "db_gate.h"
#include "queue_format.h"
#include "queue_writer.h"

APLOG_USE_MODULE(zelk);

namespace {

// Defaults.
constexpr char kDefaultDbType[] = "mysql";
constexpr char kDefaultDbParams[] = "host=127.0.0.1,user=root,dbname=zelk";
constexpr char kDefaultQueuePath[] = "c:\\tmp\\queue\\";
constexpr apr_int32_t kDefaultQueueFileSize = 10485760;
constexpr apr_int32_t kDefaultDbTimeout = 30;  // seconds
// zelkDbConcurrency not given: the default below is taken when the server
// starts (post_config).
constexpr apr_int32_t kDbConcurrencyUnset = INT32_MIN;

constexpr char kVersion[] = "1.2";
constexpr char kBuildDate[] = "Oct  7 2013";
constexpr char kBuildTime[] = "17:22:19";
constexpr char kRevision[] = "48239";

// Statuses that mean the queue directory already exists: EEXIST, and the
// Windows "file exists" / "already exists" errors as APR statuses.
bool directory_exists_status(apr_status_t rv) {
  return APR_STATUS_IS_EEXIST(rv) || rv == 17 || rv == 720080 || rv == 720183;
}

collector_server *server_record(server_rec *s) {
  return static_cast<collector_server *>(ap_get_module_config(s->module_config, &zelk_module));
}

collector_server *directive_record(cmd_parms *cmd) {
  collector_server *srv = server_record(cmd->server);
  srv->configured = 1;
  return srv;
}

}  // namespace

int default_db_concurrency() {
  cpu_set_t cpus;
  int n = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (n <= 0) n = 1;  // not known: as one CPU
  return 2 * n < kMinDbConcurrency ? kMinDbConcurrency : 2 * n;
}

void *create_collector_config(apr_pool_t *pool, server_rec *) {
  auto *srv = static_cast<collector_server *>(apr_pcalloc(pool, sizeof(collector_server)));
  hb_config *cfg = &srv->config;
  cfg->db_type = kDefaultDbType;
  cfg->db_params = kDefaultDbParams;
  cfg->queue_path = kDefaultQueuePath;
  cfg->queue_max_size = 0;
  cfg->queue_file_size = kDefaultQueueFileSize;
  cfg->trace = 0;
  cfg->db_timeout = kDefaultDbTimeout;
  srv->db_concurrency = kDbConcurrencyUnset;
  srv->effective = cfg;
  ap_log_perror(APLOG_MARK, APLOG_STARTUP, 0, pool, "ZELK collector v%s, %s %s, r%s", kVersion,
                kBuildDate, kBuildTime, kRevision);
  return srv;
}

namespace {

// Directive handlers: each sets its field of the record of the server in
// whose section it stands. The original six never report an error.
const char *set_db_type(cmd_parms *cmd, void *, const char *arg) {
  directive_record(cmd)->config.db_type = arg;
  return nullptr;
}

const char *set_db_params(cmd_parms *cmd, void *, const char *arg) {
  directive_record(cmd)->config.db_params = arg;
  return nullptr;
}

const char *set_queue_path(cmd_parms *cmd, void *, const char *arg) {
  directive_record(cmd)->config.queue_path = arg;
  return nullptr;
}

const char *set_queue_max_size(cmd_parms *cmd, void *, const char *arg) {
  directive_record(cmd)->config.queue_max_size = parse_decimal_int32(arg);
  return nullptr;
}

const char *set_queue_file_size(cmd_parms *cmd, void *, const char *arg) {
  directive_record(cmd)->config.queue_file_size = parse_decimal_int32(arg);
  return nullptr;
}

const char *set_trace(cmd_parms *cmd, void *, const char *arg) {
  directive_record(cmd)->config.trace = parse_decimal_int32(arg);
  return nullptr;
}

// The directives added since take only what they can use: a value that is
// not a number stops the start-up with an error text instead of silently
// meaning 0.
const char *parse_count(cmd_parms *cmd, const char *arg, apr_int32_t *out) {
  const char *p = arg;
  while (*p == ' ' || *p == '\t') ++p;
  long long n = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    n = n * 10 + (*p - '0');
    if (n > INT32_MAX) break;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (digits == 0 || *p != '\0' || n > INT32_MAX)
    return apr_psprintf(cmd->pool, "%s must be a whole number from 0 to %d, not '%s'",
                        cmd->cmd->name, INT32_MAX, arg);
  *out = static_cast<apr_int32_t>(n);
  return nullptr;
}

const char *set_db_timeout(cmd_parms *cmd, void *, const char *arg) {
  return parse_count(cmd, arg, &directive_record(cmd)->config.db_timeout);
}

const char *set_db_concurrency(cmd_parms *cmd, void *, const char *arg) {
  return parse_count(cmd, arg, &directive_record(cmd)->db_concurrency);
}

const char *set_db_time_zone(cmd_parms *cmd, void *, const char *arg) {
  directive_record(cmd)->config.db_time_zone = arg;
  return nullptr;
}

// Prepares one record, steps in order; the first failure is logged and ends
// the preparation. `same_queue` is a record already prepared in
// this child with the same queue directory, whose mutex is shared: file
// locks do not exclude threads of one process, so one directory needs one
// mutex per process.
void prepare_record(hb_config *cfg, apr_pool_t *pchild, hb_config *same_queue) {
  apr_status_t rv = apr_pool_create(&cfg->pool, pchild);
  if (rv != APR_SUCCESS) {
    cfg->pool = nullptr;
    ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild, "Cannot create memory pool");
    return;
  }
  rv = apr_dbd_init(cfg->pool);
  if (rv != APR_SUCCESS) {
    ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild, "Cannot load dbd driver layer");
    return;
  }
  rv = apr_dbd_get_driver(cfg->pool, cfg->db_type, &cfg->driver);
  if (rv != APR_SUCCESS) {
    cfg->driver = nullptr;
    ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild, "Cannot load %s database driver",
                  cfg->db_type);
    return;
  }
  // Every file name the writer can make (the longest number included) must
  // fit the path buffer; a cut path would name another file.
  const char *longest = nullptr;
  rv = queue_file_path(cfg->pool, cfg->queue_path, INT32_MIN, &longest);
  if (rv != APR_SUCCESS) {
    ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild,
                  "Queue path %s is too long for queue file names", cfg->queue_path);
    return;
  }
  rv = apr_dir_make(cfg->queue_path, APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE,
                    cfg->pool);
  if (rv != APR_SUCCESS && !directory_exists_status(rv)) {
    ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild, "Cannot create %s directory",
                  cfg->queue_path);
    return;
  }
  // The mutex is published only once the queue numbers are known, so a
  // record whose queue is not ready never takes a write.
  apr_thread_mutex_t *mutex = same_queue ? same_queue->queue_mutex : nullptr;
  if (!mutex) {
    rv = apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, cfg->pool);
    if (rv != APR_SUCCESS) {
      ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild, "Cannot create queue mutex");
      return;
    }
  }
  rv = scan_queue_numbers(&cfg->queue_first, &cfg->queue_index, cfg->pool, cfg->queue_path,
                          kQueuePrefix);
  if (rv != APR_SUCCESS) {
    ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild, "Cannot initialize queue");
    return;
  }
  cfg->queue_mutex = mutex;

  rv = create_conn_pool(cfg);
  if (rv == APR_SUCCESS) return;
  ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pchild, "Cannot create connection pool");
  rv = apr_thread_mutex_create(&cfg->pool_mutex, APR_THREAD_MUTEX_DEFAULT, cfg->pool);
  if (rv != APR_SUCCESS) {
    cfg->pool_mutex = nullptr;
    ap_log_perror(APLOG_MARK, APLOG_CRIT, rv, pchild, "Failed to create thread mutex");
  }
}

}  // namespace

const command_rec collector_cmds[] = {
    AP_INIT_TAKE1("zelkDbType", as_cmd_func(set_db_type), nullptr, RSRC_CONF,
                  "zelkDbType directive - database driver type, e.g. mysql"),
    AP_INIT_TAKE1("zelkDbParams", as_cmd_func(set_db_params), nullptr, RSRC_CONF,
                  "zelkDbParams directive - parameters for connecting to database backend"),
    AP_INIT_TAKE1("zelkQueuePath", as_cmd_func(set_queue_path), nullptr, RSRC_CONF,
                  "zelkQueuePath directive - writable path for storing stats/alarms when "
                  "database backend is unreachable"),
    AP_INIT_TAKE1("zelkQueueMaxSize", as_cmd_func(set_queue_max_size), nullptr, RSRC_CONF,
                  "zelkQueueMaxSize directive - maximum size of queue in bytes"),
    AP_INIT_TAKE1("zelkQueueFileSize", as_cmd_func(set_queue_file_size), nullptr, RSRC_CONF,
                  "zelkQueueFileSize directive - size for individual queue file"),
    AP_INIT_TAKE1("zelkTrace", as_cmd_func(set_trace), nullptr, RSRC_CONF, "zelkTrace - 0/1"),
    AP_INIT_TAKE1("zelkDbTimeout", as_cmd_func(set_db_timeout), nullptr, RSRC_CONF,
                  "zelkDbTimeout directive - read and write time limit in seconds for database "
                  "connections, 0 for none"),
    AP_INIT_TAKE1("zelkDbConcurrency", as_cmd_func(set_db_concurrency), nullptr, RSRC_CONF,
                  "zelkDbConcurrency directive - heartbeats of the whole server in the "
                  "database at once, 0 for no limit"),
    AP_INIT_TAKE1("zelkDbTimeZone", as_cmd_func(set_db_time_zone), nullptr, RSRC_CONF,
                  "zelkDbTimeZone directive - session time zone of database connections, e.g. "
                  "+00:00; the server's own zone when not given"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

hb_config *collector_config_for(server_rec *s) {
  collector_server *srv = server_record(s);
  return srv->effective ? srv->effective : &srv->config;
}

int collector_post_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *main_server) {
  collector_server *main_srv = server_record(main_server);
  for (server_rec *s = main_server; s; s = s->next) {
    collector_server *srv = server_record(s);
    if (s != main_server && (srv == main_srv || !srv->configured)) continue;
    if (srv->gate) continue;  // a record shared by several servers
    if (srv->db_concurrency == kDbConcurrencyUnset) srv->db_concurrency = default_db_concurrency();
    apr_status_t rv = create_db_gate(&srv->gate, srv->db_concurrency, pconf,
                                     ap_unixd_config.user_id, ap_unixd_config.group_id);
    // Without the gate heartbeats are simply not held back.
    if (rv != APR_SUCCESS)
      ap_log_error(APLOG_MARK, APLOG_ERR, rv, s, "Cannot create database gate");
  }
  return OK;
}

void collector_child_init(apr_pool_t *pchild, server_rec *main_server) {
  collector_server *main_srv = server_record(main_server);
  main_srv->effective = &main_srv->config;
  prepare_record(&main_srv->config, pchild, nullptr);
  for (server_rec *s = main_server->next; s; s = s->next) {
    collector_server *srv = server_record(s);
    if (srv == main_srv) continue;
    if (!srv->configured) {
      srv->effective = &main_srv->config;
      continue;
    }
    srv->effective = &srv->config;
    if (srv->config.pool) continue;  // already prepared (shared record)
    // Share the queue mutex with an earlier record of the same directory.
    hb_config *same_queue = nullptr;
    if (main_srv->config.queue_mutex &&
        std::strcmp(main_srv->config.queue_path, srv->config.queue_path) == 0)
      same_queue = &main_srv->config;
    for (server_rec *t = main_server->next; t && t != s && !same_queue; t = t->next) {
      collector_server *other = server_record(t);
      if (other->configured && other->config.queue_mutex &&
          std::strcmp(other->config.queue_path, srv->config.queue_path) == 0)
        same_queue = &other->config;
    }
    prepare_record(&srv->config, pchild, same_queue);
  }
}
