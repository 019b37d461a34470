// Device state: creates or resets the host's HostState row, then sets every
// reported column with one UPDATE. Failures are only logged.
//
// Inside the heartbeat's transaction one statement does both, so that the
// section needs no savepoint of its own (a failed statement changes nothing):
//   INSERT INTO HostState SET hostId = <id>, <reported columns>
//   ON DUPLICATE KEY UPDATE <the reset's assignments>, <reported columns>
// An existing row gets the reset and then the reported columns, applied left
// to right as the UPDATE after the reset applied them; a new row gets the
// reported columns and the defaults of the others, as the reset's insert and
// the UPDATE gave it (a column reported twice is set once, to its last
// value, as the UPDATE left it). When the statement fails and the transaction
// goes on, the two statements run behind a savepoint as before, so that the
// messages tell which of them failed.
#include "dev_state.h"

#include <apr_strings.h>

#include <cstring>

#include "db.h"
#include "sections.h"
#include "xml.h"

namespace {

// What every device state starts from: the row stamped and its signal
// levels cleared, so that an antenna the heartbeat does not report reads NULL.
constexpr const char kResetAssignments[] =
    "updated=NOW(), signalLevel0=NULL, signalLevel1=NULL, signalLevel2=NULL, "
    "remoteSignalLevel0=NULL, remoteSignalLevel1=NULL, remoteSignalLevel2=NULL";
constexpr const char kResetState[] =
    "INSERT INTO HostState (hostId) VALUES (%s) ON DUPLICATE KEY UPDATE %s";
constexpr const char kSetState[] =
    "INSERT INTO HostState SET hostId = %s%s%s ON DUPLICATE KEY UPDATE %s%s%s";
constexpr const char kUpdateState[] = "UPDATE HostState SET %s WHERE HostState.hostId='%s'";
constexpr const char kStateFailed[] = "Unable to create/update new entry in HostState table";

// Columns set from the text of a child of `dev-state`.
struct text_column {
  const char *element;
  const char *column;
};
constexpr text_column kStateColumns[] = {
    {"uptime", "uptime"},
    {"frequency", "frequency"},
    {"wireless-status", "wirelessStatus"},
    {"ethernet-status", "ethernetStatus"},
    {"data-rate", "dataRate"},
    {"encryption", "encryptionEnabled"},
};

// The first chunk of the element's character data, or null without one. The
// parser splits a text at entity references; only the first piece is used.
const char *first_chunk(const apr_xml_elem *elem) {
  return elem->first_cdata.first ? elem->first_cdata.first->text : nullptr;
}

void append_null(hb_context *ctx, apr_array_header_t *list, const char *column) {
  db_list_append(list, apr_psprintf(ctx->pool, "%s = NULL", column));
}

// A text value for `column` when the element has a text.
void append_if_text(hb_context *ctx, apr_array_header_t *list, const char *column,
                    const apr_xml_elem *elem) {
  if (const char *text = first_chunk(elem)) db_list_assign(ctx, list, column, text);
}

// `signal` elements name their antenna; only antennas 0, 1 and 2 exist.
const char *antenna_column(const apr_xml_elem *elem, const char *const columns[3]) {
  const char *antenna = xml_attr(elem, "antenna");
  if (!antenna) return nullptr;
  if (strcmp(antenna, "0") == 0) return columns[0];
  if (strcmp(antenna, "1") == 0) return columns[1];
  if (strcmp(antenna, "2") == 0) return columns[2];
  return nullptr;
}

// The width goes to channelWidth; the level says on which side of the
// primary channel a wide channel lies. A 20 MHz channel has no side.
void collect_channel_width(const apr_xml_elem *elem, hb_context *ctx,
                           apr_array_header_t *list) {
  const char *text = first_chunk(elem);
  if (text) db_list_assign(ctx, list, "channelWidth", text);
  const char *level = xml_attr(elem, "level");
  if (!level || (text && strcmp(text, "20") == 0))
    append_null(ctx, list, "channelWidthAboveBelow");
  else if (strcmp(level, "above") == 0)
    db_list_assign(ctx, list, "channelWidthAboveBelow", "+");
  else if (strcmp(level, "below") == 0)
    db_list_assign(ctx, list, "channelWidthAboveBelow", "-");
}

}  // namespace

void collect_local_stats(const apr_xml_elem *elem, hb_context *ctx, apr_array_header_t *list) {
  static const char *const kSignals[3] = {"signalLevel0", "signalLevel1", "signalLevel2"};
  for (const apr_xml_elem *e = elem->first_child; e; e = e->next) {
    if (strcmp(e->name, "signal") == 0) {
      if (const char *column = antenna_column(e, kSignals)) append_if_text(ctx, list, column, e);
    } else if (strcmp(e->name, "transmit-power") == 0) {
      append_if_text(ctx, list, "transmitPower", e);
    }
  }
}

void collect_remote_state(const apr_xml_elem *elem, hb_context *ctx, apr_array_header_t *list) {
  static const char *const kSignals[3] = {"RemoteSignalLevel0", "RemoteSignalLevel1",
                                          "RemoteSignalLevel2"};
  for (const apr_xml_elem *e = elem->first_child; e; e = e->next) {
    if (strcmp(e->name, "signal") == 0) {
      if (const char *column = antenna_column(e, kSignals)) append_if_text(ctx, list, column, e);
    } else if (strcmp(e->name, "transmit-power") == 0) {
      append_if_text(ctx, list, "RemoteTransmitPower", e);
    } else if (strcmp(e->name, "ip-address") == 0) {
      if (const char *text = first_chunk(e))
        db_list_append(list, apr_psprintf(ctx->pool, "remoteIPAddress = INET_ATON('%s')",
                                  db_escape(ctx, text)));
    }
  }
}

apr_status_t update_host_state(hb_context *ctx, apr_array_header_t *list, const char *host_id) {
  if (!list || list->nelts == 0) return APR_SUCCESS;
  const char *joined = apr_array_pstrcat(ctx->pool, list, ',');
  const char *sql = joined ? apr_psprintf(ctx->pool, kUpdateState, joined, host_id) : nullptr;
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  apr_status_t rv = db_query(ctx, &nrows, sql);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Host (hostId = '%s') statt update failed", host_id);
    return rv;
  }
  return APR_SUCCESS;
}

namespace {

// The reported columns of `state`, as assignments.
void collect_state(hb_context *ctx, const apr_xml_elem *state, apr_array_header_t *list) {
  for (const apr_xml_elem *e = state->first_child; e; e = e->next) {
    bool matched = false;
    for (const text_column &c : kStateColumns) {
      if (strcmp(e->name, c.element) == 0) {
        append_if_text(ctx, list, c.column, e);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (strcmp(e->name, "channel-width") == 0)
      collect_channel_width(e, ctx, list);
    else if (strcmp(e->name, "local-stats") == 0)
      collect_local_stats(e, ctx, list);
    else if (strcmp(e->name, "remote-state") == 0)
      collect_remote_state(e, ctx, list);
  }
}

// The reset statement of the host, on its own.
const char *reset_statement(hb_context *ctx, const char *host_id) {
  return apr_psprintf(ctx->pool, kResetState, host_id, kResetAssignments);
}

}  // namespace

bool dev_state_in_one_statement(hb_context *ctx, const char *host_id) {
  const apr_xml_elem *state = xml_find_child(ctx->doc->root->first_child, "dev-state");
  apr_array_header_t *list = db_new_list(ctx);
  if (!state || !list) return false;
  collect_state(ctx, state, list);
  const char *sep = list->nelts > 0 ? ", " : "";
  const char *inserted = apr_array_pstrcat(ctx->pool, db_last_per_column(ctx, list, ""), ',');
  const char *reported = apr_array_pstrcat(ctx->pool, list, ',');
  const char *sql = apr_psprintf(ctx->pool, kSetState, host_id, sep, inserted,
                                 kResetAssignments, sep, reported);
  if (!sql) return false;
  apr_status_t failed_before = ctx->statement_failed;
  int nrows = 0;
  apr_status_t rv = db_query(ctx, &nrows, sql);
  if (rv == APR_SUCCESS) return true;
  if (db_error_ends_transaction(rv)) {
    hb_log(ctx, HB_LOG_ERR, "%s", kStateFailed);
    return true;
  }
  ctx->statement_failed = failed_before;
  return false;
}

const char *dev_state_row_assignments(hb_context *ctx) {
  const apr_xml_elem *state = xml_find_child(ctx->doc->root->first_child, "dev-state");
  if (!state) return nullptr;
  // The reset's assignments, then the reported ones: the last of each column
  // is what the one statement's update leaves in an existing row.
  apr_array_header_t *list = db_new_list(ctx);
  for (const char *p = kResetAssignments; *p;) {
    size_t len = strcspn(p, ",");
    db_list_append(list, apr_pstrmemdup(ctx->pool, p, len));
    p += len;
    p += strspn(p, ", ");
  }
  collect_state(ctx, state, list);
  return apr_array_pstrcat(ctx->pool, db_last_per_column(ctx, list, "HostState."), ',');
}

void process_dev_state(hb_context *ctx, const char *host_id) {
  apr_array_header_t *list = apr_array_make(ctx->pool, 50, sizeof(const char *));
  const apr_xml_elem *state = xml_find_child(ctx->doc->root->first_child, "dev-state");
  if (!state) {
    hb_log(ctx, HB_LOG_WARNING, "Tag <dev-state> not found in hb from device");
    return;
  }
  if (list) collect_state(ctx, state, list);
  // Every heartbeat with a device state starts from cleared signal levels, so
  // an antenna it does not report reads NULL.
  const char *sql = reset_statement(ctx, host_id);
  int nrows = 0;
  if (!sql || !list || db_query(ctx, &nrows, sql) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "%s", kStateFailed);
    return;
  }
  if (update_host_state(ctx, list, host_id) != APR_SUCCESS)
    hb_log(ctx, HB_LOG_ERR, "%s", kStateFailed);
}
