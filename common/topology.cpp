// Topology of a heartbeat by marking: every interface row of the host is
// marked, each reported interface is upserted and thereby unmarked, and the
// rows still marked at the end are deleted; the peers of every interface whose
// name does not begin with "eth" are deleted and inserted again.
//
// Inside the heartbeat's transaction the same rows come out of fewer changes:
// - the marks are left out (nobody else sees them): the reported interfaces
//   are upserted and the host's rows whose MAC address was not among the
//   upserted ones are deleted, in the same collation as the upserts match
//   them by their unique key;
// - the interfaces are upserted by one statement whose rows apply in their
//   order as the upserts one by one would; when it fails, they are upserted
//   one by one as before so the messages name the interface that failed, and
//   so are they when a name needs the look-up of its id;
// - after the upserts one locking read takes the host's interface rows and
//   their peers, in the order of their ids, and tells which reported
//   interfaces each row is (their ids, without a look-up). An interface whose stored peers
//   are byte for byte the reported ones in the same order keeps its rows;
//   only the others are deleted and inserted again. No key of the peers' table
//   is relied on, so keeping a row or inserting it again leaves the same rows;
// - the sweep runs only when that read holds a row of the host that no
//   upsert of this heartbeat touched;
// - when every reported interface is a row of the host already (the usual
//   heartbeat), the read comes before the upsert, which then updates only
//   those rows, and tells what else is to change; when nothing else, the
//   upsert is the section's one change and takes no savepoint.
// The read locks (FOR UPDATE) what the deletes would have locked, and every
// writer of an interface's peers upserts the interface first, so a heartbeat
// of the same device committing in between is waited for, never missed.
// An unchanged topology then changes no row at all. Failures are only logged.
#include "topology.h"

#include <apr_strings.h>

#include <apr_hash.h>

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
// The upserts of every reported interface as one statement, each row applied
// as its own upsert would be, in their order.
constexpr const char kUpsertInterfaces[] =
    "INSERT INTO HostInterfaces (hostId, name, type, mac, rssi) VALUES %s "
    "ON DUPLICATE KEY UPDATE hostId = VALUES(hostId), name = VALUES(name), "
    "type = VALUES(type), rssi = VALUES(rssi), forDelete = '0'";
constexpr const char kInterfaceValues[] = "('%s', '%s', '%s', '%s', '%s')";
constexpr const char kFindInterface[] =
    "SELECT id FROM HostInterfaces WHERE mac = '%s' "
    "AND (name LIKE 'ra%%' OR name NOT LIKE 'eth%%')";
constexpr const char kDeletePeers[] =
    "DELETE FROM HostInterfacePeers where hostInterfaceId = '%s'";
constexpr const char kInsertPeer[] =
    "INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES ('%s', '%s')";
constexpr const char kInsertPeers[] =
    "INSERT INTO HostInterfacePeers (hostInterfaceId, mac) VALUES %s";
// Without ORDER BY: sorting the join's rows would take the server a temporary
// table; the peers are put in the order of their ids here instead. The fourth
// column lists which reported interfaces (by their place, from 0) the row is
// (db_places_column of one kMatchReported per interface), compared as the
// unique key compares MAC addresses, in the column's collation.
// As a db_read, so that it can be made ahead.
constexpr const char kReadHostTopologyColumns[] =
    "HostInterfaces.id, HostInterfacePeers.id, HostInterfacePeers.mac, %s";
constexpr int kReadHostTopologyWidth = 4;
constexpr const char kReadHostTopologyFrom[] =
    "FROM HostInterfaces "
    "LEFT JOIN HostInterfacePeers ON HostInterfacePeers.hostInterfaceId = HostInterfaces.id "
    "WHERE HostInterfaces.hostId = '%s' FOR UPDATE";
constexpr const char kMatchReported[] = "HostInterfaces.mac = '%s'";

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

// An interface whose name begins with "eth": its peers are left alone.
bool is_wired(const interface_record &rec) { return strncmp(rec.name, "eth", 3) == 0; }

// Parses one reported interface into `rec` and upserts it. False (logged)
// when it cannot be parsed or its upsert failed.
bool parse_and_upsert(hb_context *ctx, const apr_xml_elem *elem, const char *host_id,
                      interface_record *rec) {
  memset(rec, 0, sizeof *rec);
  if (parse_interface(rec, ctx, elem) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Failed parsing host interface xml tag");
    return false;
  }
  if (upsert_interface(ctx, rec, host_id) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Failed insertion of host interface");
    return false;
  }
  return true;
}

// Upserts one reported interface and replaces its peers, statement by
// statement (the marking form).
void process_interface(hb_context *ctx, const apr_xml_elem *elem, const char *host_id) {
  interface_record rec;
  if (!parse_and_upsert(ctx, elem, host_id, &rec)) return;
  // Wired interfaces keep whatever peers were recorded for them.
  if (is_wired(rec)) return;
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

// Copies the MAC address of a `peer` element into `mac`; false (logged) when
// it has none or one too long for the buffer, which is refused rather than cut.
bool peer_mac(hb_context *ctx, const apr_xml_elem *peer, char (&mac)[kInterfaceFieldSize]) {
  memset(mac, 0, sizeof mac);
  if (!xml_attr_copy_whole(mac, sizeof mac, peer, "mac") || !mac[0]) {
    hb_log(ctx, HB_LOG_ERR, "Corrupted xml, unable get mac of peer");
    return false;
  }
  return true;
}

// The usable MAC addresses of the `peer` children of `peers` (null: none),
// in their order, copied into ctx->pool.
apr_array_header_t *reported_peers(hb_context *ctx, const apr_xml_elem *peers) {
  apr_array_header_t *macs = db_new_list(ctx);
  if (!peers) return macs;
  for (const apr_xml_elem *p = xml_find_child(peers->first_child, "peer"); p;
       p = xml_find_child(p->next, "peer")) {
    char mac[kInterfaceFieldSize];
    if (peer_mac(ctx, p, mac)) db_list_append(macs, apr_pstrdup(ctx->pool, mac));
  }
  return macs;
}

// Inserts the peers `macs` of interface `id` as one multi-row insert, in
// their order. Returns 0 (a failing insert is logged and noted by db_query),
// or APR_EGENERAL when the statement cannot be made.
apr_status_t insert_peer_list(hb_context *ctx, const char *id, const apr_array_header_t *macs) {
  if (macs->nelts == 0) return APR_SUCCESS;
  apr_array_header_t *rows = db_new_list(ctx);
  const char *e_id = db_escape(ctx, id);
  for (int i = 0; i < macs->nelts; ++i) {
    const char *mac = APR_ARRAY_IDX(macs, i, const char *);
    db_list_append(rows, apr_psprintf(ctx->pool, "('%s', '%s')", e_id, db_escape(ctx, mac)));
  }
  const char *sql = apr_psprintf(ctx->pool, kInsertPeers, apr_array_pstrcat(ctx->pool, rows, ','));
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  db_query(ctx, &nrows, sql);
  return APR_SUCCESS;
}

// parse_interface without its message: true when the interface parses.
bool parse_interface_fields(interface_record *rec, const apr_xml_elem *elem) {
  bool whole = xml_attr_copy_whole(rec->type, sizeof rec->type, elem, "type");
  whole = xml_attr_copy_whole(rec->name, sizeof rec->name, elem, "name") && whole;
  whole = xml_attr_copy_whole(rec->mac, sizeof rec->mac, elem, "mac") && whole;
  return whole && rec->type[0] && rec->name[0] && rec->mac[0] && read_rssi(rec, elem);
}

bool same_texts(const apr_array_header_t *a, const apr_array_header_t *b) {
  if (a->nelts != b->nelts) return false;
  for (int i = 0; i < a->nelts; ++i)
    if (strcmp(APR_ARRAY_IDX(a, i, const char *), APR_ARRAY_IDX(b, i, const char *)) != 0)
      return false;
  return true;
}

// One reported interface of a heartbeat inside a transaction.
struct reported_interface {
  interface_record rec;
  const apr_xml_elem *elem;
  bool wired;      // the name begins with "eth": its peers are left alone
  const char *id;  // its row's id once upserted; null when it is not known
};

// A stored peer as the locking read returns it.
struct stored_peer {
  apr_int64_t id;
  const char *mac;
};

int by_peer_id(const void *a, const void *b) {
  apr_int64_t x = static_cast<const stored_peer *>(a)->id;
  apr_int64_t y = static_cast<const stored_peer *>(b)->id;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Gives every interface of `upserted` that the row `id` matched (the read's
// list of places, "0,2") that row's id.
void assign_matched_id(hb_context *ctx, const char *places, const char *id,
                       apr_array_header_t *upserted) {
  const apr_array_header_t *matched = db_places(ctx, places);
  for (int k = 0; k < matched->nelts; ++k) {
    int i = APR_ARRAY_IDX(matched, k, int);
    if (i >= 0 && i < upserted->nelts) APR_ARRAY_IDX(upserted, i, reported_interface).id = id;
  }
}

// The locking read of the host's interface rows, its fourth column telling
// which of `matches` (kMatchReported of each interface, in their order) each
// row meets.
db_read host_topology_read(hb_context *ctx, const char *host_id,
                           const apr_array_header_t *matches) {
  return {apr_psprintf(ctx->pool, kReadHostTopologyColumns, db_places_column(ctx, matches)),
          kReadHostTopologyWidth, apr_psprintf(ctx->pool, kReadHostTopologyFrom, host_id)};
}

// The condition of kMatchReported for the interface of MAC address `mac`.
const char *match_reported(hb_context *ctx, const char *mac) {
  return apr_psprintf(ctx->pool, kMatchReported, db_escape(ctx, mac));
}

// The locking read of the host's interface rows: *stored maps each row's id
// to the list of its peers' MAC addresses in the order of their ids. With
// `assign_ids` every interface of `upserted` gets the id of the row that its
// MAC address matches, as its upsert matched it. Returns 0, or the error of
// the statement or of its rows (logged and noted).
apr_status_t read_host_topology(hb_context *ctx, const char *host_id,
                                apr_array_header_t *upserted, bool assign_ids,
                                apr_hash_t **stored) {
  *stored = apr_hash_make(ctx->pool);
  apr_hash_t *rows = apr_hash_make(ctx->pool);  // interface id -> stored_peer array
  apr_array_header_t *matches = apr_array_make(ctx->pool, upserted->nelts, sizeof(const char *));
  for (int i = 0; assign_ids && i < upserted->nelts; ++i) {
    const reported_interface &u = APR_ARRAY_IDX(upserted, i, reported_interface);
    db_list_append(matches, match_reported(ctx, u.rec.mac));
  }
  db_read_rows read;
  apr_status_t rv = db_select_read(ctx, &read, host_topology_read(ctx, host_id, matches));
  if (rv != APR_SUCCESS) return rv;
  const char *cols[kReadHostTopologyWidth];
  int got;
  while ((got = db_next_read_row(ctx, &read, cols)) == 0) {
    const char *id = cols[0];
    const char *peer_id = cols[1];
    const char *mac = cols[2];
    if (!id) continue;
    auto *peers = static_cast<apr_array_header_t *>(apr_hash_get(rows, id, APR_HASH_KEY_STRING));
    if (!peers) {
      peers = apr_array_make(ctx->pool, 8, sizeof(stored_peer));
      apr_hash_set(rows, id, APR_HASH_KEY_STRING, peers);
      if (assign_ids) assign_matched_id(ctx, cols[3], id, upserted);
    }
    if (peer_id && mac) {
      auto *p = static_cast<stored_peer *>(apr_array_push(peers));
      p->id = apr_atoi64(peer_id);
      p->mac = mac;
    }
  }
  if (got != -1) return got;
  for (apr_hash_index_t *hi = apr_hash_first(ctx->pool, rows); hi; hi = apr_hash_next(hi)) {
    const void *id = nullptr;
    void *value = nullptr;
    apr_hash_this(hi, &id, nullptr, &value);
    auto *peers = static_cast<apr_array_header_t *>(value);
    qsort(peers->elts, peers->nelts, sizeof(stored_peer), by_peer_id);
    apr_array_header_t *macs = db_new_list(ctx);
    for (int i = 0; i < peers->nelts; ++i)
      db_list_append(macs, APR_ARRAY_IDX(peers, i, stored_peer).mac);
    apr_hash_set(*stored, id, APR_HASH_KEY_STRING, macs);
  }
  return APR_SUCCESS;
}

// The reported peers of interface `u` (with its row's id) when they are not
// byte for byte the ones `stored` holds for its row, in the same order; null
// when they are, or when `u` is wired and its peers are left alone.
apr_array_header_t *changed_peers(hb_context *ctx, const reported_interface &u,
                                  apr_hash_t *stored) {
  if (u.wired) return nullptr;
  apr_array_header_t *macs = reported_peers(ctx, xml_find_child(u.elem->first_child, "peers"));
  auto *now = static_cast<apr_array_header_t *>(apr_hash_get(stored, u.id, APR_HASH_KEY_STRING));
  return now && same_texts(now, macs) ? nullptr : macs;
}

// Deletes the peers of interface `id` and inserts `macs`, logging as the
// marking form does.
void replace_peers(hb_context *ctx, const char *id, const apr_array_header_t *macs) {
  const char *sql = apr_psprintf(ctx->pool, kDeletePeers, db_escape(ctx, id));
  int nrows = 0;
  if (!sql || db_query(ctx, &nrows, sql) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR, "Unable delete rows from HostInterfacePeers table");
    return;
  }
  if (insert_peer_list(ctx, id, macs) != APR_SUCCESS)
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

// Upserts every interface of `reported` with one statement. True when it
// ran; false when it could not be made or failed: a failure that leaves the
// transaction usable is forgotten (the statement changed nothing), so that
// the interfaces can be upserted one by one and the failing one named.
bool upsert_all_interfaces(hb_context *ctx, const apr_array_header_t *reported,
                           const char *host_id) {
  apr_array_header_t *rows = db_new_list(ctx);
  for (int i = 0; i < reported->nelts; ++i) {
    const interface_record &r = APR_ARRAY_IDX(reported, i, reported_interface).rec;
    db_list_append(rows, apr_psprintf(ctx->pool, kInterfaceValues, host_id,
                                      db_escape(ctx, r.name), db_escape(ctx, r.type),
                                      db_escape(ctx, r.mac), db_escape(ctx, r.rssi)));
  }
  const char *values = apr_array_pstrcat(ctx->pool, rows, ',');
  const char *sql = values ? apr_psprintf(ctx->pool, kUpsertInterfaces, values) : nullptr;
  if (!sql) return false;
  apr_status_t failed_before = ctx->statement_failed;
  int nrows = 0;
  apr_status_t rv = db_query(ctx, &nrows, sql);
  if (rv == APR_SUCCESS) return true;
  if (!db_error_ends_transaction(rv)) ctx->statement_failed = failed_before;
  return false;
}

// Upserts the interfaces of `reported` one by one, as the marking form does,
// and returns those whose upsert succeeded, each with its row's id when known.
apr_array_header_t *upsert_each_interface(hb_context *ctx, const apr_array_header_t *reported,
                                          const char *host_id) {
  apr_array_header_t *upserted = apr_array_make(ctx->pool, 8, sizeof(reported_interface));
  for (int i = 0; i < reported->nelts; ++i) {
    reported_interface u = APR_ARRAY_IDX(reported, i, reported_interface);
    if (upsert_interface(ctx, &u.rec, host_id) != APR_SUCCESS) {
      hb_log(ctx, HB_LOG_ERR, "Failed insertion of host interface");
      continue;
    }
    if (u.wired) {
      apr_uint64_t last = db_last_insert_id(ctx);
      if (last != 0) u.id = apr_psprintf(ctx->pool, "%" APR_UINT64_T_FMT, last);
    } else if (upserted_interface_id(ctx, &u.rec, &u.id) != APR_SUCCESS) {
      hb_log(ctx, HB_LOG_ERR,
             "I shouldnt be here. There is no host interface recently inserted/updated");
      u.id = nullptr;
    }
    *static_cast<reported_interface *>(apr_array_push(upserted)) = u;
  }
  return upserted;
}

// The quoted, escaped MAC addresses of `interfaces`, for the sweep.
apr_array_header_t *quoted_macs(hb_context *ctx, const apr_array_header_t *interfaces) {
  apr_array_header_t *kept = db_new_list(ctx);
  for (int i = 0; i < interfaces->nelts; ++i) {
    const interface_record &r = APR_ARRAY_IDX(interfaces, i, reported_interface).rec;
    db_list_append(kept, apr_psprintf(ctx->pool, "'%s'", db_escape(ctx, r.mac)));
  }
  return kept;
}

// The topology by its upserts first, then the locking read (see the top of
// the file). With `try_one_statement` the interfaces are upserted by one
// statement first.
void apply_topology_by_upserts(hb_context *ctx, const char *host_id,
                               apr_array_header_t *reported, bool try_one_statement) {
  for (int i = 0; i < reported->nelts; ++i) APR_ARRAY_IDX(reported, i, reported_interface).id = nullptr;
  bool one_statement = try_one_statement;
  apr_array_header_t *upserted = reported;
  if (!one_statement || !upsert_all_interfaces(ctx, reported, host_id)) {
    one_statement = false;
    upserted = upsert_each_interface(ctx, reported, host_id);
  }
  apr_array_header_t *kept = quoted_macs(ctx, upserted);
  if (kept->nelts == 0) {
    sweep_unreported(ctx, host_id, kept);
    return;
  }
  apr_hash_t *stored = nullptr;
  if (read_host_topology(ctx, host_id, upserted, one_statement, &stored) != APR_SUCCESS) return;
  apr_hash_t *touched = apr_hash_make(ctx->pool);
  bool ids_known = true;
  for (int i = 0; i < upserted->nelts; ++i) {
    const reported_interface &u = APR_ARRAY_IDX(upserted, i, reported_interface);
    if (!u.id) {
      ids_known = false;
      continue;
    }
    apr_hash_set(touched, u.id, APR_HASH_KEY_STRING, "");
    apr_array_header_t *macs = changed_peers(ctx, u, stored);
    if (!macs) continue;
    replace_peers(ctx, u.id, macs);
    // A later interface of the same MAC address compares with these.
    apr_hash_set(stored, u.id, APR_HASH_KEY_STRING, macs);
  }
  bool unreported = !ids_known;
  for (apr_hash_index_t *hi = apr_hash_first(ctx->pool, stored); hi && !unreported;
       hi = apr_hash_next(hi)) {
    const void *key = nullptr;
    apr_hash_this(hi, &key, nullptr, nullptr);
    if (!apr_hash_get(touched, key, APR_HASH_KEY_STRING)) unreported = true;
  }
  if (unreported) sweep_unreported(ctx, host_id, kept);
}

// The peers of one interface to be replaced.
struct peers_change {
  const char *id;                  // the interface's row
  const apr_array_header_t *macs;  // its reported peers, in their order
};

// The topology of a device whose interfaces are all rows of its own already,
// with the locking read first and the savepoint only when more than the
// upsert changes: an unchanged topology is then the upsert alone, the
// section's one change and its last statement, which undoes itself when it
// fails. True when the section is done (or its read failed, which changed
// nothing); false, with nothing changed and no failure left noted, when an
// interface is new, moved from another host or reported twice, and the
// section is to run by its upserts first after all.
bool apply_known_topology(hb_context *ctx, const char *host_id, apr_array_header_t *reported,
                          section_savepoint *savepoint) {
  apr_hash_t *stored = nullptr;
  if (read_host_topology(ctx, host_id, reported, true, &stored) != APR_SUCCESS) return true;
  apr_hash_t *touched = apr_hash_make(ctx->pool);
  for (int i = 0; i < reported->nelts; ++i) {
    const char *id = APR_ARRAY_IDX(reported, i, reported_interface).id;
    if (!id || apr_hash_get(touched, id, APR_HASH_KEY_STRING)) return false;
    apr_hash_set(touched, id, APR_HASH_KEY_STRING, "");
  }
  // What the upserts-first form would change after its read, which gives the
  // same rows here: the upsert updates only these rows and moves none.
  apr_array_header_t *changed = apr_array_make(ctx->pool, 4, sizeof(peers_change));
  for (int i = 0; i < reported->nelts; ++i) {
    const reported_interface &u = APR_ARRAY_IDX(reported, i, reported_interface);
    if (apr_array_header_t *macs = changed_peers(ctx, u, stored))
      *static_cast<peers_change *>(apr_array_push(changed)) = {u.id, macs};
  }
  bool unreported = apr_hash_count(stored) > apr_hash_count(touched);
  if (changed->nelts > 0 || unreported) {
    if (savepoint->take() != APR_SUCCESS) return true;
    savepoint = nullptr;
  }
  if (!upsert_all_interfaces(ctx, reported, host_id)) {
    // Undone by itself: from here as the upserts-first form goes on after it.
    if (savepoint && savepoint->take() != APR_SUCCESS) return true;
    apply_topology_by_upserts(ctx, host_id, reported, false);
    return true;
  }
  for (int k = 0; k < changed->nelts; ++k) {
    const peers_change &c = APR_ARRAY_IDX(changed, k, peers_change);
    replace_peers(ctx, c.id, c.macs);
  }
  if (unreported) sweep_unreported(ctx, host_id, quoted_macs(ctx, reported));
  return true;
}

// The topology inside the heartbeat's transaction (see the top of the file).
void apply_topology_in_transaction(hb_context *ctx, const char *host_id,
                                   const apr_xml_elem *topology, section_savepoint *savepoint) {
  apr_array_header_t *reported = apr_array_make(ctx->pool, 8, sizeof(reported_interface));
  // One upsert for all unless an interface's id needs the look-up by name.
  bool one_statement = true;
  // The first child counts as an interface whatever its name.
  for (const apr_xml_elem *e = topology ? topology->first_child : nullptr; e;
       e = xml_find_child(e->next, "interface")) {
    auto *u = static_cast<reported_interface *>(apr_array_push(reported));
    memset(u, 0, sizeof *u);
    if (parse_interface(&u->rec, ctx, e) != APR_SUCCESS) {
      hb_log(ctx, HB_LOG_ERR, "Failed parsing host interface xml tag");
      --reported->nelts;
      continue;
    }
    u->elem = e;
    u->wired = is_wired(u->rec);
    if (!u->wired && !lookup_matches_name(u->rec.name)) one_statement = false;
  }
  // No interface: the sweep of all rows is the section's one statement.
  if (reported->nelts == 0) {
    sweep_unreported(ctx, host_id, db_new_list(ctx));
    return;
  }
  if (savepoint && one_statement && apply_known_topology(ctx, host_id, reported, savepoint))
    return;
  if (savepoint && savepoint->take() != APR_SUCCESS) return;
  apply_topology_by_upserts(ctx, host_id, reported, one_statement);
}

}  // namespace

apr_status_t parse_interface(interface_record *rec, hb_context *ctx, const apr_xml_elem *elem) {
  if (parse_interface_fields(rec, elem)) return APR_SUCCESS;
  hb_log(ctx, HB_LOG_ERR, "Incorrect xml in device hb. Incorrect attributes in interface tag");
  return APR_EGENERAL;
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
  // Inside a transaction any failing insert undoes the whole topology, so
  // the peers go in as one multi-row insert with the same rows in the same
  // order. Replayed statement by statement, each peer is its own insert and
  // a failing one does not keep the others out.
  if (ctx->in_transaction) return insert_peer_list(ctx, interface_id, reported_peers(ctx, peers));
  const char *id = db_escape(ctx, interface_id);
  for (const apr_xml_elem *p = xml_find_child(peers->first_child, "peer"); p;
       p = xml_find_child(p->next, "peer")) {
    char mac[kInterfaceFieldSize];
    if (!peer_mac(ctx, p, mac)) continue;
    const char *sql = apr_psprintf(ctx->pool, kInsertPeer, id, db_escape(ctx, mac));
    if (!sql) return APR_EGENERAL;
    int nrows = 0;
    db_query(ctx, &nrows, sql);
  }
  return APR_SUCCESS;
}

bool topology_first_read(hb_context *ctx, const char *host_id, db_read *read) {
  if (!ctx->in_transaction) return false;
  const apr_xml_elem *topology = xml_find_child(ctx->doc->root->first_child, "topology");
  // The interfaces as apply_topology_in_transaction parses them.
  apr_array_header_t *matches = apr_array_make(ctx->pool, 8, sizeof(const char *));
  for (const apr_xml_elem *e = topology ? topology->first_child : nullptr; e;
       e = xml_find_child(e->next, "interface")) {
    interface_record rec;
    memset(&rec, 0, sizeof rec);
    if (!parse_interface_fields(&rec, e)) continue;
    if (!is_wired(rec) && !lookup_matches_name(rec.name)) return false;
    db_list_append(matches, match_reported(ctx, rec.mac));
  }
  if (matches->nelts == 0) return false;
  *read = host_topology_read(ctx, host_id, matches);
  return read->columns && read->rest;
}

void process_topology(hb_context *ctx, const char *host_id, section_savepoint *savepoint) {
  const apr_xml_elem *topology = xml_find_child(ctx->doc->root->first_child, "topology");
  if (!ctx->in_transaction && !run_marking(ctx, kMarkInterfaces, host_id, kMarkFailed)) return;
  if (!topology) hb_log(ctx, HB_LOG_WARNING, "Tag <topology> not found in hb from device");
  if (ctx->in_transaction) {
    apply_topology_in_transaction(ctx, host_id, topology, savepoint);
    return;
  }
  // The first child counts as an interface whatever its name.
  for (const apr_xml_elem *e = topology ? topology->first_child : nullptr; e;
       e = xml_find_child(e->next, "interface"))
    process_interface(ctx, e, host_id);
  run_marking(ctx, kSweepInterfaces, host_id, kSweepFailed);
}
