// SNMP proxy blocks of the reply: the property mapping profiles and the
// devices to poll, sent to a proxy while its change flags in Sweaps are set.
#pragma once

#include <apr_tables.h>

#include "hb_context.h"

// Reads the proxy's mappingsDirty and devicesDirty flags. Returns 0 with both
// flags (both 0 when the proxy has no Sweaps row), APR_EGENERAL without a
// result set, or the error of db_select or of reading a flag.
apr_status_t read_proxy_flags(hb_context *ctx, const char *host_id, apr_int32_t *mappings,
                              apr_int32_t *devices);

// True for the five property names that a mapping profile must cover to be
// sent: MAC_ADDRESS, NAME, LOCATION, FIRMWARE_REVISION, SERIAL_NUMBER.
bool is_required_property(const char *name);
