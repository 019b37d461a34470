// One heartbeat in one transaction: begin, the sections, commit or roll back,
// end, and what became of it.
#include "heartbeat_transaction.h"

#include <apr_strings.h>

#include <mysql.h>

#include <cstring>

#include "db.h"
#include "heartbeat.h"

namespace {

constexpr char kAutocommitOff[] = "SET autocommit=0";
constexpr char kCommit[] = "COMMIT";
constexpr char kRollback[] = "ROLLBACK";

// The transaction control of one heartbeat. MySQL: statements of our own on
// the native connection, so that a failed COMMIT gives its real error number
// (the driver's own end of a transaction answers 1 and then turns autocommit
// back on, which clears the error). Other drivers: the driver's transaction,
// told to ignore errors (the sections decide what a failure means).
class transaction {
 public:
  transaction(hb_context *ctx, apr_pool_t *pool) : ctx_(ctx), pool_(pool) {
    if (strcmp(apr_dbd_name(ctx->driver), "mysql") == 0)
      mysql_ = static_cast<MYSQL *>(apr_dbd_native_handle(ctx->driver, ctx->handle));
  }

  apr_status_t begin() {
    if (!mysql_) {
      apr_status_t rv = apr_dbd_transaction_start(ctx_->driver, pool_, ctx_->handle, &trans_);
      if (rv == APR_SUCCESS)
        apr_dbd_transaction_mode_set(ctx_->driver, trans_, APR_DBD_TRANSACTION_IGNORE_ERRORS);
      return rv;
    }
    my_bool reconnect = 0;
    if (mysql_get_optionv(mysql_, MYSQL_OPT_RECONNECT, &reconnect) == 0) saved_reconnect_ = reconnect;
    my_bool off = 0;
    mysql_optionsv(mysql_, MYSQL_OPT_RECONNECT, &off);
    unsigned int status = SERVER_STATUS_AUTOCOMMIT;
    mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    apr_status_t rv = APR_SUCCESS;
    // Left open by someone else: none of it belongs to this heartbeat.
    if (status & SERVER_STATUS_IN_TRANS) rv = run(kRollback);
    // Off from the previous heartbeat on this connection: no round trip.
    if (rv == APR_SUCCESS && (status & SERVER_STATUS_AUTOCOMMIT)) rv = run(kAutocommitOff);
    return rv;
  }

  // Commits; the status of the COMMIT, with *lost true when the connection
  // failed and the server's answer is not known.
  apr_status_t commit(bool *lost) {
    *lost = false;
    if (!mysql_) {
      apr_dbd_transaction_mode_set(ctx_->driver, trans_, APR_DBD_TRANSACTION_COMMIT);
      return end_driver_transaction();
    }
    apr_status_t rv = run(kCommit);
    // A client error (2000-2999) means no answer came: the server may have
    // committed. Any answer of the server's own is a refusal: rolled back.
    *lost = rv >= 2000 && rv < 3000;  // not db_connection_failed: 1927 and 1053 are answers
    return rv;
  }

  apr_status_t rollback() {
    if (!mysql_) {
      apr_dbd_transaction_mode_set(ctx_->driver, trans_, APR_DBD_TRANSACTION_ROLLBACK);
      return end_driver_transaction();
    }
    return run(kRollback);
  }

  ~transaction() {
    if (mysql_ && saved_reconnect_) mysql_optionsv(mysql_, MYSQL_OPT_RECONNECT, &saved_reconnect_);
  }

  transaction(const transaction &) = delete;
  transaction &operator=(const transaction &) = delete;

 private:
  apr_status_t run(const char *sql) {
    int nrows = 0;
    return apr_dbd_query(ctx_->driver, ctx_->handle, &nrows, sql);
  }

  apr_status_t end_driver_transaction() {
    apr_dbd_transaction_t *trans = trans_;
    trans_ = nullptr;
    return trans ? apr_dbd_transaction_end(ctx_->driver, pool_, trans) : APR_SUCCESS;
  }

  hb_context *ctx_;
  apr_pool_t *pool_;
  MYSQL *mysql_ = nullptr;
  apr_dbd_transaction_t *trans_ = nullptr;
  my_bool saved_reconnect_ = 0;
};

apr_status_t run_heartbeat(hb_context *ctx, transaction &trans, const char **reply,
                           hb_outcome *outcome) {
  apr_status_t rv = trans.begin();
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Transaction start failed. %s",
           apr_dbd_error(ctx->driver, ctx->handle, rv));
    return rv;
  }
  ctx->in_transaction = 1;
  rv = process_heartbeat(ctx, reply);
  ctx->in_transaction = 0;
  // A statement that failed in a section that did not stop for it still lost
  // data: the heartbeat is not committed as if complete. A deadlock or a
  // lock wait past the limit is reported as such wherever it happened, so
  // that the caller can run the heartbeat again.
  if (ctx->statement_failed == kDbDeadlock || ctx->statement_failed == kDbLockWaitTimeout)
    rv = ctx->statement_failed;
  if (rv == APR_SUCCESS && ctx->statement_failed) rv = ctx->statement_failed;
  if (rv != APR_SUCCESS) {
    apr_status_t end = trans.rollback();
    if (end != APR_SUCCESS)
      hb_log(ctx, HB_LOG_ERR, "Transaction end failed. %s",
             apr_dbd_error(ctx->driver, ctx->handle, end));
    return rv;
  }
  bool lost = false;
  rv = trans.commit(&lost);
  if (rv == APR_SUCCESS) {
    *outcome = hb_outcome::committed;
    return APR_SUCCESS;
  }
  const char *error = apr_dbd_error(ctx->driver, ctx->handle, rv);
  if (lost) {
    *outcome = hb_outcome::unknown;
    hb_log(ctx, HB_LOG_ERR, "Host '%s' heartbeat outcome unknown: connection lost at commit. %s",
           find_device_mac(ctx), error);
  } else {
    hb_log(ctx, HB_LOG_ERR, "Transaction end failed. %s", error);
  }
  return rv;
}

}  // namespace

apr_status_t process_heartbeat_in_transaction(hb_context *ctx, apr_pool_t *pool,
                                              const char **reply, hb_outcome *outcome) {
  *outcome = hb_outcome::rolled_back;
  ctx->statement_failed = 0;
  if (!ctx->driver || !ctx->handle || !pool) return APR_EINVAL;
  apr_pool_t *owner = ctx->pool;
  ctx->pool = pool;
  apr_status_t rv;
  {
    transaction trans(ctx, pool);
    rv = run_heartbeat(ctx, trans, reply, outcome);
  }
  ctx->pool = owner;
  return rv;
}
