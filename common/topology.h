// Interfaces and peers: makes a host's HostInterfaces rows equal to the
// interfaces of its heartbeat and replaces the peers of every interface whose
// name does not begin with "eth".
#pragma once

#include <apr_xml.h>

#include "hb_context.h"

// Size of every field of an interface_record and of a peer's MAC address
// buffer: at most 127 bytes of text and the terminating zero byte.
constexpr size_t kInterfaceFieldSize = 128;

// One reported interface. Zero-filled before each interface is parsed.
struct interface_record {
  char type[kInterfaceFieldSize];
  char name[kInterfaceFieldSize];
  char mac[kInterfaceFieldSize];
  char rssi[kInterfaceFieldSize];  // empty without a non-zero rssi value
};

// Fills `rec` from an `interface` element. Returns 0, or APR_EGENERAL (after
// logging) when type, name or MAC address is missing, empty or longer than
// 127 bytes, or the counting rssi text is longer than 127 bytes: such values
// are never cut, since a cut MAC address would name another interface.
apr_status_t parse_interface(interface_record *rec, hb_context *ctx, const apr_xml_elem *elem);

// Inserts the interface for `host_id`, or updates the row of its MAC address
// (moving it to this host and clearing forDelete). Returns 0, APR_EGENERAL
// when the statement cannot be made, or the error of db_query (logged).
apr_status_t upsert_interface(hb_context *ctx, const interface_record *rec,
                              const char *host_id);

// Looks up the id of the interface with MAC address `mac` (over all hosts)
// whose name begins with "ra" or does not begin with "eth". Returns 0 with
// *id in ctx->pool, or an error code (logged) when the statement cannot be
// made, fails or finds no row.
apr_status_t find_interface_id(const char *mac, hb_context *ctx, const char **id);

// Inserts one HostInterfacePeers row per `peer` child of `peers` (null: none).
// A peer without a usable MAC address is logged and skipped, as is a failing
// insert (logged by db_query). Returns 0, or APR_EGENERAL when a statement
// cannot be made.
apr_status_t insert_peers(const char *interface_id, hb_context *ctx, const apr_xml_elem *peers);
