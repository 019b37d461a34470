// Device state: the radio and link state of a host's last heartbeat, kept in
// its one HostState row.
#pragma once

#include <apr_tables.h>
#include <apr_xml.h>

#include "hb_context.h"

// Runs "UPDATE HostState SET <assignments> WHERE HostState.hostId='<host_id>'"
// with the assignments of `list` joined by ",". Returns 0 when the list is
// empty (nothing runs) or the update succeeded, APR_EGENERAL when the
// statement cannot be made, otherwise the error of db_query (logged, followed
// by "Host (hostId = '%s') statt update failed").
apr_status_t update_host_state(hb_context *ctx, apr_array_header_t *list, const char *host_id);

// Append the assignments for the children of a `local-stats` or a
// `remote-state` element to `list` (entries from ctx->pool, escaped).
void collect_local_stats(const apr_xml_elem *elem, hb_context *ctx, apr_array_header_t *list);
void collect_remote_state(const apr_xml_elem *elem, hb_context *ctx, apr_array_header_t *list);
