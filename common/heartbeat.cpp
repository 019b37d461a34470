// The heartbeat driver: envelope, host lookup and registration, the sections
// in their order, and the reply document.
#include "heartbeat.h"

#include <apr_strings.h>

#include <cstring>

#include "db.h"
#include "sections.h"
#include "xml.h"

const char *const kDefaultReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n"
    "\t<heartbeat-interval>300</heartbeat-interval>\n\t<requested-statistics/>\n"
    "\t<requested-properties/>\n\t<requested-alarms/>\n</heartbeat-reply>";

namespace {

constexpr const char kReplyHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">";
constexpr const char kReplyInterval[] = "\t<heartbeat-interval>%s</heartbeat-interval>";
constexpr const char kReplyTail[] = "</heartbeat-reply>\n";

constexpr db_named_statement kFindHostBySerial = {
    "zelk_find_host", "SELECT id, hbinterval FROM Hosts WHERE serialno=? AND mac=?"};
constexpr const char kFindHostByMac[] = "SELECT id, hbinterval FROM Hosts WHERE mac='%s'";
constexpr const char kHostInterval[] = "SELECT hbinterval FROM Hosts WHERE Hosts.id='%s'";
constexpr const char kRegistrationMode[] =
    "SELECT value FROM SystemSettings where SystemSettings.key='RegistrationMode'";
constexpr const char kProxyCheck[] =
    "SELECT COUNT(*) FROM SweapDevices JOIN Hosts ON (SweapDevices.sweapId=Hosts.id) "
    "WHERE SweapDevices.ipAddress=INET_ATON('%s') AND Hosts.mac='%s'";
constexpr const char kRegisterHost[] =
    "INSERT INTO Hosts (serialno, name, mac, registered) VALUES ('%s', '%s', '%s', '%s')";
constexpr const char kStatusUpdate[] =
    "UPDATE Hosts SET %s, lastContact = NOW(), effectiveHBInterval = NULL WHERE Hosts.id='%s'";
constexpr const char kContactUpdate[] =
    "UPDATE Hosts SET lastContact = NOW(), effectiveHBInterval = NULL WHERE Hosts.id='%s'";
// The status update of a device with a serial number that finds its row as
// well: by the look-up's own condition on the unique key of serial number and
// MAC address, so at most the row the look-up reads; the id comes back in the
// statement's answer (LAST_INSERT_ID(id) sets nothing but the id it already
// has). The first "%s" is the assignments followed by ", " or nothing.
constexpr const char kStatusUpdateByIdentity[] =
    "UPDATE Hosts SET %slastContact = NOW(), effectiveHBInterval = NULL, id = LAST_INSERT_ID(id) "
    "WHERE serialno=%s AND mac=%s";
// The same together with the device state of a host whose HostState row
// exists: each table's row as the status update and the device state's one
// statement leave it. A multi-table UPDATE applies its assignments in no
// order it promises, so each column is assigned once, named with its table.
// The first "%s" is the host's assignments followed by ", " or nothing, the
// second the device state's.
constexpr const char kStatusAndStateUpdateByIdentity[] =
    "UPDATE Hosts JOIN HostState ON (HostState.hostId=Hosts.id) SET %sHosts.lastContact = NOW(), "
    "Hosts.effectiveHBInterval = NULL, Hosts.id = LAST_INSERT_ID(Hosts.id), %s "
    "WHERE Hosts.serialno=%s AND Hosts.mac=%s";
constexpr const char kProxyLink[] =
    "UPDATE SweapDevices JOIN Hosts ON (SweapDevices.sweapId=Hosts.id) "
    "SET SweapDevices.hostId='%s' "
    "WHERE SweapDevices.ipAddress=INET_ATON('%s') AND Hosts.mac='%s' "
    "AND (SweapDevices.hostId IS NULL OR SweapDevices.hostId<>'%s')";
constexpr const char kInsertAlarms[] =
    "INSERT INTO Alarms (hostid, time, alarmid, msg, status, value) VALUES %s";
constexpr const char kInsertStats[] = "INSERT INTO Stats (hostid,statsid,time,value) VALUES %s";
constexpr const char kSavepoint[] = "SAVEPOINT zelk_section";
// MySQL's duplicate-key error.
constexpr apr_status_t kDuplicateEntry = 1062;
constexpr const char kRollbackToSavepoint[] = "ROLLBACK TO SAVEPOINT zelk_section";

// Reads the first row of `res` into up to two columns; drops the rest.
// Returns 0 (with *found) or the row-reading error, which db_next_row has
// logged: an error is never taken for "no row", or a host that exists would
// be registered a second time.
apr_status_t first_row(hb_context *ctx, apr_dbd_results_t *res, const char *sql, bool *found,
                       const char **col0, const char **col1) {
  *found = false;
  apr_dbd_row_t *row = nullptr;
  int rv = db_next_row(ctx, res, &row, sql);
  if (rv == -1) return APR_SUCCESS;
  if (rv != 0) return rv;
  *found = true;
  if (col0) *col0 = db_column(ctx, row, 0);
  if (col1) *col1 = db_column(ctx, row, 1);
  return db_drain(ctx, res);
}

// Step 7: does the proxy list a new device? Sets *listed; returns 0 or an error.
// *checked is false when the check found no result (0 returned, no reply).
apr_status_t check_proxy_lists(hb_context *ctx, const char *ip, const char *proxy_mac,
                               bool *checked, bool *listed) {
  *checked = false;
  *listed = false;
  const char *sql =
      apr_psprintf(ctx->pool, kProxyCheck, db_escape(ctx, ip), db_escape(ctx, proxy_mac));
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, sql);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Check for SweapDevices record failed");
    return rv;
  }
  apr_dbd_row_t *row = nullptr;
  int got = db_next_row(ctx, res, &row, sql);
  if (got > 0) return got;
  if (got != 0) {
    hb_log(ctx, HB_LOG_ERR, "SweapDevices check returned no results");
    return APR_SUCCESS;
  }
  apr_int32_t count = 0;
  rv = apr_dbd_datum_get(ctx->driver, row, 0, APR_DBD_TYPE_INT, &count);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "SweapDevices check: unable to retrieve result");
    db_drain(ctx, res);
    return rv;
  }
  rv = db_drain(ctx, res);
  if (rv != APR_SUCCESS) return rv;
  *checked = true;
  *listed = count != 0;
  return APR_SUCCESS;
}

apr_status_t register_host(hb_context *ctx, const char *serial, const char *mac,
                           const char *name, const char **id, const char **interval) {
  const char *mode = nullptr;
  apr_status_t rv = get_registration_mode(ctx, &mode);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Can't determine device registration mode");
    return rv;
  }
  const char *registered = "0";
  if (mode && strcmp(mode, "auto") == 0) {
    registered = "1";
  } else if (mode && strcmp(mode, "manual") == 0) {
    registered = "0";
  } else if (!mode) {
    // The absent mode prints as the formatter prints a null text.
    hb_log(ctx, HB_LOG_ERR, "Unknown '%s' registration mode", "(null)");
  } else {
    hb_log(ctx, HB_LOG_ERR, "Unknown '%s' registration mode", mode);
    return APR_EGENERAL;
  }
  const char *sql = apr_psprintf(ctx->pool, kRegisterHost, db_escape(ctx, serial),
                                 db_escape(ctx, name), db_escape(ctx, mac), registered);
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  apr_status_t failed_before = ctx->statement_failed;
  rv = db_query(ctx, &nrows, sql);
  if (rv == kDuplicateEntry) {
    // Another heartbeat of the same new device registered it in the
    // meantime (the schema's unique key on serial number and MAC address
    // made this insert wait for it, then refuse): the row is there now.
    // Only this statement was undone; the heartbeat goes on with that host.
    hb_log(ctx, HB_LOG_INFO, "Host '%s' was registered by another heartbeat meanwhile", mac);
    ctx->statement_failed = failed_before;
    rv = APR_SUCCESS;
  }
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Host '%s' registration failed", mac);
    return rv;
  }
  rv = find_host(ctx, serial, mac, id, interval);
  if (rv != APR_SUCCESS || !*id) {
    hb_log(ctx, HB_LOG_ERR, "Host '%s' registration failed", mac);
    return APR_EGENERAL;
  }
  return APR_SUCCESS;
}

// The assignments of `list` joined by "," and followed by ", ", or nothing
// for none: the head of a SET list whose fixed assignments follow.
const char *leading_assignments(hb_context *ctx, const apr_array_header_t *list) {
  if (list->nelts == 0) return "";
  return apr_pstrcat(ctx->pool, apr_array_pstrcat(ctx->pool, list, ','), ", ", nullptr);
}

// The status update of a known device with a serial number, which finds its
// row too: *id is its id, or null (nothing changed) when no row has that
// serial number and MAC address. Returns 0 or the update's error. Only where
// the answer carries the id (db_reports_insert_id); elsewhere *id stays null.
apr_status_t update_host_by_identity(hb_context *ctx, apr_array_header_t *assignments,
                                     const char *serial, const char *mac, const char **id) {
  *id = nullptr;
  if (!db_reports_insert_id(ctx)) return APR_SUCCESS;
  const char *set = leading_assignments(ctx, assignments);
  const char *sql = apr_psprintf(ctx->pool, kStatusUpdateByIdentity, set,
                                 db_text_literal(ctx, serial), db_text_literal(ctx, mac));
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  apr_status_t rv = db_query(ctx, &nrows, sql);
  if (rv != APR_SUCCESS) return rv;
  apr_uint64_t found = db_last_insert_id(ctx);
  if (found != 0) *id = apr_psprintf(ctx->pool, "%" APR_UINT64_T_FMT, found);
  return APR_SUCCESS;
}

// Inside a transaction, the status update of a known device with a serial
// number and its device state as one statement. True when it ran: *id is the
// host's id, or null (nothing changed) when no row has that serial number
// and MAC address or the host has no HostState row yet, and also when a
// trigger's statement cleared the id of the answer (the device is then
// looked up and its rows written again, to the same values); *status is 0, or the
// failure that ended the transaction. False when the heartbeat has no
// `dev-state`, outside a transaction, where the answer does not carry the id,
// and when the statement failed and the transaction goes on: that failure is
// forgotten, and the two are to run apart, so that the messages tell which
// of them failed.
bool update_host_and_state_by_identity(hb_context *ctx, const apr_array_header_t *assignments,
                                       const char *serial, const char *mac, const char **id,
                                       apr_status_t *status) {
  *id = nullptr;
  *status = APR_SUCCESS;
  if (!ctx->in_transaction || ctx->statement_failed || !db_reports_insert_id(ctx)) return false;
  const char *state = dev_state_row_assignments(ctx);
  if (!state) return false;
  const apr_array_header_t *host = db_last_per_column(ctx, assignments, "Hosts.");
  const char *set = leading_assignments(ctx, host);
  const char *sql = apr_psprintf(ctx->pool, kStatusAndStateUpdateByIdentity, set, state,
                                 db_text_literal(ctx, serial), db_text_literal(ctx, mac));
  if (!sql) return false;
  const apr_status_t failed_before = ctx->statement_failed;
  int nrows = 0;
  apr_status_t rv = db_query(ctx, &nrows, sql);
  if (rv != APR_SUCCESS) {
    if (!db_error_ends_transaction(rv)) {
      ctx->statement_failed = failed_before;
      return false;
    }
    *status = rv;
    return true;
  }
  apr_uint64_t found = db_last_insert_id(ctx);
  if (found != 0) *id = apr_psprintf(ctx->pool, "%" APR_UINT64_T_FMT, found);
  return true;
}

// The host's heartbeat interval (null for an SQL NULL), read by itself when
// the reply's requested items could not bring it. Returns 0 or the error.
apr_status_t read_host_interval(hb_context *ctx, const char *host_id, const char **interval) {
  *interval = nullptr;
  const char *sql = apr_psprintf(ctx->pool, kHostInterval, host_id);
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = sql ? db_select(ctx, &res, sql) : APR_EGENERAL;
  if (rv != APR_SUCCESS) return rv;
  bool found = false;
  return first_row(ctx, res, sql, &found, interval, nullptr);
}

// The savepoint of one soft section, taken when the section asks for it.
class lazy_savepoint final : public section_savepoint {
 public:
  explicit lazy_savepoint(hb_context *ctx) : ctx_(ctx) {}
  apr_status_t take() override {
    if (!taken_) {
      taken_ = true;
      int nrows = 0;
      status_ = db_query(ctx_, &nrows, kSavepoint);
    }
    return status_;
  }
  bool taken() const { return taken_; }
  apr_status_t status() const { return status_; }

 private:
  hb_context *ctx_;
  bool taken_ = false;
  apr_status_t status_ = APR_SUCCESS;
};

// Runs a section whose failures do not stop the heartbeat, `section` taking
// a section_savepoint * (null: none to take). Inside a transaction it runs
// behind the savepoint it takes: when one of its statements fails, the
// section's own changes are rolled back to the savepoint (none before it was
// taken) and the rest of the heartbeat goes on, unless the failure ended the
// transaction itself (db_error_ends_transaction) or the savepoint failed,
// which fails the heartbeat. Outside a transaction every statement takes
// effect by itself and the section just runs, as it does when the heartbeat
// is failing already and will be rolled back. Returns 0, or the status that
// must fail the heartbeat.
template <typename Section>
apr_status_t run_soft_section_lazily(hb_context *ctx, Section section) {
  if (!ctx->in_transaction || ctx->statement_failed) {
    section(static_cast<section_savepoint *>(nullptr));
    return APR_SUCCESS;
  }
  lazy_savepoint savepoint(ctx);
  section(&savepoint);
  if (savepoint.status() != APR_SUCCESS) return savepoint.status();
  apr_status_t failed = ctx->statement_failed;
  if (!failed) return APR_SUCCESS;
  if (db_error_ends_transaction(failed)) return failed;
  // The section's own failure, already logged by it: forget it so that the
  // rollback and the statements after it run.
  ctx->statement_failed = 0;
  if (!savepoint.taken()) return APR_SUCCESS;
  int nrows = 0;
  return db_query(ctx, &nrows, kRollbackToSavepoint);
}

// The same for a section whose first statement may change what a later
// failure must undo: its savepoint is taken before it runs.
template <typename Section>
apr_status_t run_soft_section(hb_context *ctx, Section section) {
  return run_soft_section_lazily(ctx, [&](section_savepoint *savepoint) {
    if (!savepoint || savepoint->take() == APR_SUCCESS) section();
  });
}

// Clears the reads held for a heartbeat when it starts and when it ends:
// they live in its pool.
class held_reads_scope {
 public:
  explicit held_reads_scope(hb_context *ctx) : ctx_(ctx) { ctx_->held_reads = nullptr; }
  ~held_reads_scope() { ctx_->held_reads = nullptr; }
  held_reads_scope(const held_reads_scope &) = delete;
  held_reads_scope &operator=(const held_reads_scope &) = delete;

 private:
  hb_context *ctx_;
};

// Inside a transaction, the statistics' lookup and the topology's locking
// read as one statement, when the heartbeat has both: their sections then
// take the rows without a round trip each. The lookup reads definitions,
// which none of the heartbeat's statements in between changes; the locking
// read reads what only a heartbeat of this host, which waits for its row,
// changes, so the same rows come back as at their own places. The topology's
// rows are locked from here on rather than from its section on. A failure
// that ended the transaction fails the statements after it.
void read_sections_ahead(hb_context *ctx, const char *host_id) {
  if (!ctx->in_transaction || ctx->statement_failed || !db_reaches_mysql(ctx)) return;
  db_read reads[2];
  if (!stats_first_read(ctx, &reads[0]) || !topology_first_read(ctx, host_id, &reads[1])) return;
  db_read_ahead(ctx, reads, 2);
}

}  // namespace

apr_status_t find_host(hb_context *ctx, const char *serial, const char *mac, const char **id,
                       const char **interval) {
  *id = nullptr;
  *interval = nullptr;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv;
  const char *sql;
  if (serial) {
    const char *params[] = {db_text_literal(ctx, serial), db_text_literal(ctx, mac)};
    rv = db_select_prepared(ctx, &res, kFindHostBySerial, 2, params, &sql);
  } else {
    sql = apr_psprintf(ctx->pool, kFindHostByMac, db_escape(ctx, mac));
    rv = sql ? db_select(ctx, &res, sql) : APR_EGENERAL;
  }
  if (!sql) {
    hb_log(ctx, HB_LOG_ERR, "Cannot allocate buffer for SQL query");
    return APR_EGENERAL;
  }
  if (rv != APR_SUCCESS) return rv;
  bool found = false;
  return first_row(ctx, res, sql, &found, id, interval);
}

apr_status_t hb_prepare_statements(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                   apr_dbd_t *handle) {
  apr_status_t rv = db_prepare_statement(driver, pool, handle, kFindHostBySerial);
  return rv == APR_SUCCESS ? reply_prepare_statements(driver, pool, handle) : rv;
}

const char *find_proxy_mac(hb_context *ctx) {
  const apr_xml_elem *e = xml_find_child(ctx->doc->root->first_child, "sweap-mac-address");
  if (!e || !e->first_cdata.first) return nullptr;
  return e->first_cdata.first->text;
}

const char *find_device_mac(hb_context *ctx) {
  const apr_xml_elem *root = ctx->doc ? ctx->doc->root : nullptr;
  const apr_xml_elem *e = root ? xml_find_child(root->first_child, "mac-address") : nullptr;
  const char *mac = e ? xml_text(ctx->pool, e) : nullptr;
  return mac ? mac : "(null)";
}

apr_status_t get_registration_mode(hb_context *ctx, const char **mode) {
  *mode = nullptr;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, kRegistrationMode);
  if (rv != APR_SUCCESS) return rv;
  bool found = false;
  return first_row(ctx, res, kRegistrationMode, &found, mode, nullptr);
}

apr_status_t process_heartbeat(hb_context *ctx, const char **reply) {
  held_reads_scope held(ctx);
  apr_array_header_t *lines = db_new_list(ctx);
  apr_array_header_t *assignments = db_new_list(ctx);
  apr_array_header_t *stats = db_new_list(ctx);
  apr_array_header_t *alarms = db_new_list(ctx);
  apr_array_header_t *scratch = db_new_list(ctx);

  const apr_xml_elem *root = ctx->doc ? ctx->doc->root : nullptr;
  if (!root || !root->name || strcmp(root->name, "heartbeat") != 0) return APR_EGENERAL;
  const char *version = xml_attr(root, "version");
  if (!version || strcmp(version, "2") != 0) {
    hb_log(ctx, HB_LOG_ERR, "Bad protocol version");
    return APR_EGENERAL;
  }
  if (!lines || !assignments || !stats || !alarms || !scratch) return APR_EGENERAL;

  const char *serial = nullptr, *mac = nullptr, *name = nullptr, *ip = nullptr;
  collect_host_status(ctx, assignments, &serial, &mac, &name, &ip);
  const char *proxy_mac = find_proxy_mac(ctx);
  // Exact byte comparisons; an absent MAC address never equals a present one.
  bool behind_proxy = proxy_mac && (!mac || strcmp(proxy_mac, mac) != 0);
  bool is_proxy = proxy_mac && mac && strcmp(proxy_mac, mac) == 0;

  const char *host_id = nullptr, *interval = nullptr;
  // A known device with a serial number is found by its status update, which
  // also writes its device state when it can; its interval is read with the
  // reply's requested items.
  apr_status_t rv = APR_SUCCESS;
  bool state_written = false;
  if (serial) {
    if (update_host_and_state_by_identity(ctx, assignments, serial, mac, &host_id, &rv))
      state_written = host_id != nullptr;
    else
      rv = update_host_by_identity(ctx, assignments, serial, mac, &host_id);
  }
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Host '%s' status update failed", mac);
    return rv;
  }
  const bool updated = host_id != nullptr;
  if (!updated) rv = find_host(ctx, serial, mac, &host_id, &interval);
  if (rv != APR_SUCCESS) return rv;

  if (!host_id) {
    if (behind_proxy) {
      bool checked = false, listed = false;
      rv = check_proxy_lists(ctx, ip, proxy_mac, &checked, &listed);
      if (rv != APR_SUCCESS || !checked) return rv;
      if (!listed) {
        *reply = kDefaultReply;
        return APR_SUCCESS;
      }
    }
    rv = register_host(ctx, serial, mac, name, &host_id, &interval);
    if (rv != APR_SUCCESS) return rv;
  }

  const char *sql = nullptr;
  int nrows = 0;
  if (!updated) {
    if (assignments->nelts > 0)
      sql = apr_psprintf(ctx->pool, kStatusUpdate, apr_array_pstrcat(ctx->pool, assignments, ','),
                         host_id);
    else
      sql = apr_psprintf(ctx->pool, kContactUpdate, host_id);
    if (!sql) return APR_EGENERAL;
    rv = db_query(ctx, &nrows, sql);
    if (rv != APR_SUCCESS) {
      hb_log(ctx, HB_LOG_ERR, "Host '%s' status update failed", mac);
      return rv;
    }
  }

  if (behind_proxy) {
    const char *e_ip = db_escape(ctx, ip);
    sql = apr_psprintf(ctx->pool, kProxyLink, host_id, e_ip, db_escape(ctx, proxy_mac), host_id);
    // Result ignored: the proxy link is best effort.
    rv = run_soft_section(ctx, [&] { db_query(ctx, &nrows, sql); });
    if (rv != APR_SUCCESS) return rv;
  }

  db_list_append(lines, kReplyHead);
  // Written once the interval is known (below, when the update found the host).
  const int interval_line = lines->nelts;
  db_list_append(lines, nullptr);

  collect_alarms(ctx, alarms, host_id);
  rv = db_query_list(ctx, alarms, kInsertAlarms);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Host '%s' alarms processing failed", mac);
    return rv;
  }
  read_sections_ahead(ctx, host_id);
  collect_stats(ctx, stats, host_id);
  rv = db_query_list(ctx, stats, kInsertStats);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Host '%s' stats processing failed", mac);
    return rv;
  }
  // Without its element the device-state section runs no statement, and
  // inside a transaction it is one statement first: no savepoint is needed
  // unless that statement failed.
  if (state_written) {
    // Written with the status update.
  } else if (xml_find_child(root->first_child, "dev-state")) {
    if (ctx->in_transaction && !ctx->statement_failed &&
        dev_state_in_one_statement(ctx, host_id)) {
      if (ctx->statement_failed) return ctx->statement_failed;
    } else {
      rv = run_soft_section(ctx, [&] { process_dev_state(ctx, host_id); });
      if (rv != APR_SUCCESS) return rv;
    }
  } else {
    process_dev_state(ctx, host_id);
  }
  rv = run_soft_section_lazily(
      ctx, [&](section_savepoint *savepoint) { process_topology(ctx, host_id, savepoint); });
  if (rv != APR_SUCCESS) return rv;
  rv = process_task_results(ctx, scratch, host_id);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Host '%s' tasks status processing failed", mac);
    return rv;
  }
  const char **read_interval = updated ? &interval : nullptr;
  apr_status_t tasks = APR_SUCCESS;
  const bool read_together = reply_requested_items(ctx, host_id, lines, read_interval, &tasks);
  if (!read_together) {
    if (updated) {
      rv = read_host_interval(ctx, host_id, &interval);
      if (rv != APR_SUCCESS) return rv;
    }
    rv = reply_requested_stats(ctx, host_id, lines);
    if (rv != APR_SUCCESS) {
      hb_log(ctx, HB_LOG_ERR, "Host '%s' stats failure", mac);
      return rv;
    }
    rv = reply_requested_alarms(ctx, host_id, lines);
    if (rv != APR_SUCCESS) {
      hb_log(ctx, HB_LOG_ERR, "Host '%s' alarms failure", mac);
      return rv;
    }
  }
  rv = read_together ? tasks : reply_tasks(ctx, host_id, lines);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Host '%s' tasks failure", mac);
    return rv;
  }
  if (is_proxy && !ctx->reply_discarded) {
    // Results ignored: the proxy blocks only log their failures.
    rv = run_soft_section(ctx, [&] {
      reply_proxy_mappings(ctx, lines, host_id);
      reply_proxy_devices(ctx, lines, host_id);
    });
    if (rv != APR_SUCCESS) return rv;
  }
  db_list_append(lines, kReplyTail);
  APR_ARRAY_IDX(lines, interval_line, const char *) =
      apr_psprintf(ctx->pool, kReplyInterval, interval ? interval : "");
  *reply = apr_array_pstrcat(ctx->pool, lines, '\n');
  return APR_SUCCESS;
}
