// The monitor lease: one active monitor per database.
#include "lease.h"

#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_strings.h>
#include <unistd.h>

#include "console_log.h"
#include "db_connection.h"
#include "monitor_clock.h"
#include "monitor_db.h"

namespace {

// The server's error for a table that does not exist.
constexpr int kNoSuchTable = 1146;

// The lease row's WHERE decides who holds it: this monitor's own lease, or
// one that has run out. renewals changes on every win, so the affected-row
// count (rows actually changed) is 1 for a win even within one second.
constexpr char kTakeLease[] =
    "UPDATE MonitorLease SET holderHost = '%s', holderPid = %d, holderToken = '%s',\n"
    "  expiresAt = UNIX_TIMESTAMP() + %d, renewals = renewals + 1\n"
    "WHERE id = 1 AND (holderToken = '%s' OR expiresAt < UNIX_TIMESTAMP())";
constexpr char kGiveBack[] =
    "UPDATE MonitorLease SET expiresAt = 0, renewals = renewals + 1\n"
    "WHERE id = 1 AND holderToken = '%s'";
constexpr char kHolderQuery[] =
    "SELECT holderHost, holderPid, FROM_UNIXTIME(expiresAt) FROM MonitorLease WHERE id = 1";
constexpr char kRowQuery[] = "SELECT COUNT(*) FROM MonitorLease WHERE id = 1";

struct lease_identity {
  const char *host;      // this host's name, escaped for the statements
  const char *token;     // random, told apart from every other monitor's
  int pid;
  bool holding;          // the last renewal was won
  bool standby_logged;   // "Standing by" written since the last win
  apr_interval_time_t renewed_at;  // monotonic time of the last won renewal
};
lease_identity self = {nullptr, nullptr, 0, false, false, 0};

struct holder_text {
  const char *host;
  const char *pid;
  const char *until;
};

int read_holder(void *ctx, monitor_row *row) {
  auto *h = static_cast<holder_text *>(ctx);
  auto column = [&](int col) {
    const char *v = apr_dbd_get_entry(row->driver, row->row, col);
    return apr_pstrdup(row->pool, v ? v : "(none)");
  };
  h->host = column(0);
  h->pid = column(1);
  h->until = column(2);
  return 0;
}

// One renewal on the open connection: 1 won, 0 held by another, -1 failed.
int renew(monitor_db *db, apr_int32_t seconds) {
  const char *host = apr_dbd_escape(db->driver, db->task_pool, self.host, db->handle);
  const char *sql = apr_psprintf(db->task_pool, kTakeLease, host, self.pid, self.token,
                                 static_cast<int>(seconds), self.token);
  // Taken before the statement: the lease runs from no later than this.
  apr_interval_time_t asked_at = monotonic_now();
  int changed = monitor_exec(db, sql);
  if (changed < 0) return -1;
  if (changed > 0) self.renewed_at = asked_at;
  return changed > 0 ? 1 : 0;
}

// The lease of a pass: the pass itself and the sleep after it.
apr_int32_t pass_seconds(const monitor_db *db) { return db->lease_seconds + db->poll_interval; }

}  // namespace

void lease_prepare(monitor_db *db) {
  char host[APRMAXHOSTLEN + 1];
  if (apr_gethostname(host, sizeof(host), db->pool) != APR_SUCCESS) apr_cpystrn(host, "?", 2);
  self.host = apr_pstrdup(db->pool, host);
  self.pid = static_cast<int>(getpid());
  unsigned char random[8];
  char *token = static_cast<char *>(apr_pcalloc(db->pool, 2 * sizeof(random) + 1));
  if (apr_generate_random_bytes(random, sizeof(random)) != APR_SUCCESS) {
    log_fatal("Cannot make a random token for the monitor lease\n");
  }
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof(random); ++i) {
    token[2 * i] = kHex[random[i] >> 4];
    token[2 * i + 1] = kHex[random[i] & 0x0F];
  }
  self.token = token;
  if (!db->lease_enabled) {
    log_notice("The monitor lease is off: this monitor runs its passes without it\n");
    return;
  }
  if (monitor_connect(db) != 0) return;
  apr_int32_t rows = 0;
  if (monitor_select(db, &rows, kRowQuery, monitor_read_int) != 0) {
    int error = db_fetch_error(db->driver, db->handle);
    monitor_close(db);
    if (error == kNoSuchTable)
      log_fatal("The monitor lease table MonitorLease is missing: add it from db/schema.sql "
                "(or set zelkActiveLease off for a single monitor)\n");
    log_error("Cannot check the monitor lease table; every pass tries again\n");
    return;
  }
  monitor_close(db);
  if (rows != 1)
    log_fatal("The monitor lease row (id 1) is missing in MonitorLease: add it from "
              "db/schema.sql\n");
}

bool lease_begin_pass(monitor_db *db) {
  if (!db->lease_enabled) return true;
  if (monitor_connect(db) != 0) {
    self.holding = false;
    return false;
  }
  int won = renew(db, pass_seconds(db));
  if (won == 1) {
    if (!self.holding)
      log_notice("Holding the monitor lease as %s (pid %d)\n", self.host, self.pid);
    self.holding = true;
    self.standby_logged = false;
  } else {
    if (won == 0 && !self.standby_logged) {
      holder_text h{"(unknown)", "(unknown)", "(unknown)"};
      monitor_select(db, &h, kHolderQuery, read_holder);
      log_info("Standing by: the monitor lease is held by %s (pid %s) until %s\n", h.host, h.pid,
               h.until);
      self.standby_logged = true;
    } else if (won < 0) {
      log_info("The monitor lease cannot be renewed; no pass this time\n");
    }
    self.holding = false;
  }
  monitor_close(db);
  return self.holding;
}

bool lease_keep(monitor_db *db) {
  if (!db->lease_enabled) return true;
  if (self.holding &&
      monotonic_now() - self.renewed_at < apr_time_from_sec(db->lease_seconds) / 2)
    return true;
  bool held = false;
  if (self.holding && monitor_connect(db) == 0) {
    held = renew(db, pass_seconds(db)) == 1;
    monitor_close(db);
  }
  if (!held) {
    log_warning("The monitor lease was lost or cannot be renewed; this pass stops here\n");
    self.holding = false;
  }
  return held;
}

bool lease_extend(monitor_db *db, apr_int32_t seconds) {
  if (!db->lease_enabled) return true;
  if (self.holding && renew(db, seconds + pass_seconds(db)) == 1) return true;
  log_warning("The monitor lease was lost or cannot be renewed; this pass stops here\n");
  self.holding = false;
  return false;
}

void lease_release(monitor_db *db) {
  if (!db->lease_enabled || !self.holding) return;
  if (monitor_connect(db) != 0) return;
  // Result ignored: a lease not given back runs out by itself.
  if (monitor_exec(db, apr_psprintf(db->task_pool, kGiveBack, self.token)) > 0)
    log_info("Gave the monitor lease back\n");
  self.holding = false;
  monitor_close(db);
}
