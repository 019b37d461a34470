// Topology of a heartbeat by marking: every interface row of the host is
// marked, each reported interface is upserted and thereby unmarked, and the
// rows still marked at the end are deleted. Inside the heartbeat's
// transaction nobody else sees the marks, so they are left out: the reported
// interfaces are upserted and the host's rows whose MAC address was not among
// the upserted ones are deleted. That leaves the same rows (the upserts match
// rows by the MAC address, their unique key, in the same collation as the
// delete compares them) with two row changes fewer per interface, none when
// the interface did not change. Failures are only logged.
#include "topology.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "db.h"
#include "sections.h"
#include "xml.h"

namespace {

constexpr const char kMarkInterfaces[] =
    "UPDATE HostInterfaces SET forDelete = 1 where hostId = '%s'";
constexpr const char kSweepInterfaces[] =
    "DELETE FROM HostInterfaces WHERE hostId = '%s' AND forDelete = 1";
constexpr const char kSweepUnreported[] =
    "DELETE FROM HostInterfaces WHERE hostId = '%s' AND mac NOT IN (%s)";
constexpr const char kSweepAll[] = "DELETE FROM HostInterfaces WHERE hostId = '%s'";
constexpr const char kUpsertInterface[] =
    "INSERT INTO HostInterfaces (hostId, name, type, mac, rssi) "
    "VALUES ('%s', '%s', '%s', '%s', '%s') "
    "ON DUPLICATE KEY UPDATE id = LAST_INSERT_ID(id), hostId = '%s', name = '%s', "
    "type = '%s', rssi = '%s', forDelete = '0'";
constexpr const char kFindInterface[] =
    "SELECT id FROM HostInterfaces WHERE mac = '%s' "
    "AND (name LIKE 'ra%%' OR name NOT LIKE 'eth%%')";
constexpr const char kDeletePeers[] =
    "DELETE FROM HostInterfacePeers where hostInterfaceId = '%s'";
constexpr const char kInsertPeer[] =
    "INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES ('%s', '%s')";
constexpr const char kInsertPeers[] =
    "INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES %s";

constexpr const char kTableFailed[] = "Failed update table HostInterface";
constexpr const char kMarkFailed[] = "Failed setting host interfaces as deleted";
constexpr const char kSweepFailed[] = "Failed deletion of unused host interface";

// The first chunk of the element's character data, or null.
const char *first_chunk(const apr_xml_elem *elem) {
  return elem->first_cdata.first ? elem->first_cdata.first->text : nullptr;
}

// The rssi text of the interface: the last `data` element of type "rssi"
// whose leading decimal number is not 0 (the first child is examined
// whatever its name). False when that text does not fit the field.
bool read_rssi(interface_record *rec, const apr_xml_elem *elem) {
  for (const apr_xml_elem *d = elem->first_child; d; d = xml_find_child(d->next, "data")) {
    const char *type = xml_attr(d, "type");
    const char *text = first_chunk(d);
    if (!type || strcmp(type, "rssi") != 0 || !text) continue;
    if (strtol(text, nullptr, 10) == 0) continue;
    size_t len = strlen(text);
    if (len >= sizeof rec->rssi) return false;
    memcpy(rec->rssi, text, len + 1);
  }
  return true;
}

// Runs one statement of the marking; logs the table failure when it fails.
bool run_marking(hb_context *ctx, const char *fmt, const char *host_id, const char *failed) {
  const char *sql = apr_psprintf(ctx->pool, fmt, host_id);
  if (!sql) {
    hb_log(ctx, HB_LOG_ERR, "%s", failed);
    return false;
  }
  int nrows = 0;
  if (db_query(ctx, &nrows, sql) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "%s", kTableFailed);
    hb_log(ctx, HB_LOG_ERR, "%s", failed);
    return false;
  }
  return true;
}

// Whether the id look-up's name condition (name LIKE 'ra%' OR name NOT LIKE
// 'eth%') is known to hold for `name` whatever the column's collation: its
// first three characters are plain ASCII and not "eth" in any letter case.
// Names such as "ETH1" depend on the collation and are left to the server.
bool lookup_matches_name(const char *name) {
  for (int i = 0; i < 3 && name[i]; ++i)
    if (static_cast<unsigned char>(name[i]) >= 0x80) return false;
  return strlen(name) < 3 || strncasecmp(name, "eth", 3) != 0;
}

// The id of the interface row just upserted. Inside the heartbeat's
// transaction the row is ours until the commit, so the id that the upsert
// set with LAST_INSERT_ID(id) is the one the look-up by MAC address would
// find, and the round trip is saved. Otherwise (replay statement by
// statement, another driver, a name the look-up may not match) the look-up
// runs.
apr_status_t upserted_interface_id(hb_context *ctx, const interface_record *rec,
                                   const char **id) {
  if (ctx->in_transaction && lookup_matches_name(rec->name)) {
    apr_uint64_t last = db_last_insert_id(ctx);
    if (last != 0) {
      *id = apr_psprintf(ctx->pool, "%" APR_UINT64_T_FMT, last);
      return APR_SUCCESS;
    }
  }
  return find_interface_id(rec->mac, ctx, id);
}

// Upserts one reported interface and replaces its peers. `kept`, when given,
// gets the quoted MAC address of an interface whose upsert succeeded.
void process_interface(hb_context *ctx, const apr_xml_elem *elem, const char *host_id,
                       apr_array_header_t *kept) {
  interface_record rec;
  memset(&rec, 0, sizeof rec);
  if (parse_interface(&rec, ctx, elem) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Failed parsing host interface xml tag");
    return;
  }
  if (upsert_interface(ctx, &rec, host_id) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Failed insertion of host interface");
    return;
  }
  if (kept) db_list_append(kept, apr_psprintf(ctx->pool, "'%s'", db_escape(ctx, rec.mac)));
  // Wired interfaces keep whatever peers were recorded for them.
  if (strncmp(rec.name, "eth", 3) == 0) return;
  const char *id = nullptr;
  if (upserted_interface_id(ctx, &rec, &id) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR,
           "I shouldnt be here. There is no host interface recently inserted/updated");
    return;
  }
  const char *sql = apr_psprintf(ctx->pool, kDeletePeers, db_escape(ctx, id));
  int nrows = 0;
  if (!sql || db_query(ctx, &nrows, sql) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Unable delete rows from HostInterfacePeers table");
    return;
  }
  if (insert_peers(id, ctx, xml_find_child(elem->first_child, "peers")) != APR_SUCCESS)
    hb_log(ctx, HB_LOG_ERR, "Unable update HostInterfacePeers table");
}

// Deletes the host's interface rows whose MAC address is not in `kept`.
void sweep_unreported(hb_context *ctx, const char *host_id, apr_array_header_t *kept) {
  const char *sql =
      kept->nelts == 0
          ? apr_psprintf(ctx->pool, kSweepAll, host_id)
          : apr_psprintf(ctx->pool, kSweepUnreported, host_id,
                         apr_array_pstrcat(ctx->pool, kept, ','));
  int nrows = 0;
  if (!sql || db_query(ctx, &nrows, sql) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "%s", kTableFailed);
    hb_log(ctx, HB_LOG_ERR, "%s", kSweepFailed);
  }
}

}  // namespace

apr_status_t parse_interface(interface_record *rec, hb_context *ctx, const apr_xml_elem *elem) {
  bool whole = xml_attr_copy_whole(rec->type, sizeof rec->type, elem, "type");
  whole = xml_attr_copy_whole(rec->name, sizeof rec->name, elem, "name") && whole;
  whole = xml_attr_copy_whole(rec->mac, sizeof rec->mac, elem, "mac") && whole;
  if (!whole || !rec->type[0] || !rec->name[0] || !rec->mac[0] || !read_rssi(rec, elem)) {
    hb_log(ctx, HB_LOG_ERR, "Incorrect xml in device hb. Incorrect attributes in interface tag");
    return APR_EGENERAL;
  }
  return APR_SUCCESS;
}

apr_status_t upsert_interface(hb_context *ctx, const interface_record *rec,
                              const char *host_id) {
  const char *name = db_escape(ctx, rec->name);
  const char *type = db_escape(ctx, rec->type);
  const char *mac = db_escape(ctx, rec->mac);
  const char *rssi = db_escape(ctx, rec->rssi);
  const char *sql = apr_psprintf(ctx->pool, kUpsertInterface, host_id, name, type, mac, rssi,
                                 host_id, name, type, rssi);
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  apr_status_t rv = db_query(ctx, &nrows, sql);
  if (rv != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR,
           "Host interface insertion failed; hostId = %s, name = %s, type = %s, mac = %s, "
           "rssi = %s",
           host_id, rec->name, rec->type, rec->mac, rec->rssi);
    return rv;
  }
  return APR_SUCCESS;
}

apr_status_t find_interface_id(const char *mac, hb_context *ctx, const char **id) {
  *id = nullptr;
  const char *sql = apr_psprintf(ctx->pool, kFindInterface, db_escape(ctx, mac));
  if (!sql) {
    hb_log(ctx, HB_LOG_ERR, "Cannot allocate buffer for SQL query");
    return APR_EGENERAL;
  }
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, sql);
  if (rv != APR_SUCCESS) return rv;
  apr_dbd_row_t *row = nullptr;
  int got = db_next_row(ctx, res, &row, sql);
  if (got == -1) {
    // No row at all: logged as a failed fetch, as the lookup always has.
    hb_log(ctx, HB_LOG_DEBUG, "SQL: %s", sql);
    hb_log(ctx, HB_LOG_ERR, "Can't fetch query results. %s",
           apr_dbd_error(ctx->driver, ctx->handle, got));
    return got;
  }
  if (got != 0) return got;
  *id = db_column(ctx, row, 0);
  rv = db_drain(ctx, res);
  if (rv != APR_SUCCESS) return rv;
  if (!*id) return APR_EGENERAL;
  return APR_SUCCESS;
}

apr_status_t insert_peers(const char *interface_id, hb_context *ctx, const apr_xml_elem *peers) {
  if (!peers) return APR_SUCCESS;
  const char *id = db_escape(ctx, interface_id);
  // Inside a transaction any failing insert undoes the whole heartbeat, so
  // the peers go in as one multi-row insert with the same rows in the same
  // order. Replayed statement by statement, each peer is its own insert and
  // a failing one does not keep the others out.
  apr_array_header_t *rows = ctx->in_transaction ? db_new_list(ctx) : nullptr;
  for (const apr_xml_elem *p = xml_find_child(peers->first_child, "peer"); p;
       p = xml_find_child(p->next, "peer")) {
    char mac[kInterfaceFieldSize];
    memset(mac, 0, sizeof mac);
    // A MAC address too long for the buffer is refused rather than cut.
    if (!xml_attr_copy_whole(mac, sizeof mac, p, "mac") || !mac[0]) {
      hb_log(ctx, HB_LOG_ERR, "Corrupted xml, unable get mac of peer");
      continue;
    }
    if (rows) {
      db_list_append(rows, apr_psprintf(ctx->pool, "('%s', '%s')", id, db_escape(ctx, mac)));
      continue;
    }
    const char *sql = apr_psprintf(ctx->pool, kInsertPeer, id, db_escape(ctx, mac));
    if (!sql) return APR_EGENERAL;
    int nrows = 0;
    db_query(ctx, &nrows, sql);
  }
  if (rows && rows->nelts > 0) {
    const char *sql = apr_psprintf(ctx->pool, kInsertPeers, apr_array_pstrcat(ctx->pool, rows, ','));
    if (!sql) return APR_EGENERAL;
    int nrows = 0;
    db_query(ctx, &nrows, sql);  // a failure is logged and noted there
  }
  return APR_SUCCESS;
}

void process_topology(hb_context *ctx, const char *host_id) {
  apr_array_header_t *kept = ctx->in_transaction ? db_new_list(ctx) : nullptr;
  if (!kept && !run_marking(ctx, kMarkInterfaces, host_id, kMarkFailed)) return;
  const apr_xml_elem *topology = xml_find_child(ctx->doc->root->first_child, "topology");
  if (!topology) {
    hb_log(ctx, HB_LOG_WARNING, "Tag <topology> not found in hb from device");
  } else {
    // The first child counts as an interface whatever its name.
    for (const apr_xml_elem *e = topology->first_child; e;
         e = xml_find_child(e->next, "interface"))
      process_interface(ctx, e, host_id, kept);
  }
  if (kept)
    sweep_unreported(ctx, host_id, kept);
  else
    run_marking(ctx, kSweepInterfaces, host_id, kSweepFailed);
}
