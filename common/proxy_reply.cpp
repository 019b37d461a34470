// SNMP proxy blocks of the reply. Each block is built completely before it
// joins the reply, and its flag is cleared only once it has been produced.
#include "proxy_reply.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "db.h"
#include "xml.h"
#include "sections.h"

namespace {

// The columns are read by position in read_proxy_flags: 0 is the mappings flag, 1 the devices
// flag. Keep the order when changing the list.
constexpr const char kReadFlags[] =
    "SELECT mappingsDirty, devicesDirty FROM Sweaps WHERE hostId='%s'";
constexpr const char kProfiles[] = "SELECT id, name FROM PropertyMappingProfiles";
constexpr const char kProfileMappings[] =
    "SELECT name, type, value FROM BasicPropertyMappings WHERE profileId=%d";
// An inner join: a device whose mappingProfileId matches no profile yields no row and so never
// reaches the reply. The fourth column becomes the mapping-name of the device entry.
constexpr const char kDevices[] =
    "SELECT INET_NTOA(ipAddress), snmpVersion, snmpCommunity, name FROM SweapDevices, "
    "PropertyMappingProfiles WHERE sweapId = '%s' AND mappingProfileId = "
    "PropertyMappingProfiles.id";
// One statement per flag, so that finishing one block leaves the other block's flag as it was.
constexpr const char kClearMappings[] = "UPDATE Sweaps SET mappingsDirty = 0 WHERE hostId = '%s'";
constexpr const char kClearDevices[] = "UPDATE Sweaps SET devicesDirty = 0 WHERE hostId = '%s'";

constexpr const char kMappingsOpen[] = "\t<mappings version=\"1.0\">";
constexpr const char kMappingsClose[] = "\t</mappings>";
constexpr const char kMappingOpen[] =
    "\t\t<mapping>\r\n\t\t\t<name>%s</name>\r\n\t\t\t<mappers>";
constexpr const char kMappingClose[] = "\t\t\t</mappers>\r\n\t\t</mapping>";
constexpr const char kValueVariable[] =
    "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>%s</name>\r\n\t\t\t\t\t<value>%s</value>\r\n%s"
    "\t\t\t\t</variable>";
constexpr const char kOidVariable[] =
    "\t\t\t\t<variable>\r\n\t\t\t\t\t<name>%s</name>\r\n\t\t\t\t\t<oid>%s</oid>\r\n%s"
    "\t\t\t\t</variable>";
// Carries its own line break because it fills the last %s of kOidVariable. With the empty text
// there, the closing tag follows the oid line directly and no blank line appears.
constexpr const char kTransformation[] =
    "\t\t\t\t\t<transformation>%s</transformation>\r\n";
constexpr const char kDevicesOpen[] = "\t<devices>";
constexpr const char kDevicesClose[] = "\t</devices>";
constexpr const char kDevice[] =
    "\t\t<device>\r\n\t\t\t<ip-address>%s</ip-address>\r\n\t\t\t<snmp-version>%s</snmp-version>"
    "\r\n\t\t\t<community>%s</community>\r\n\t\t\t<mapping-name>%s</mapping-name>\r\n"
    "\t\t</device>";

constexpr std::string_view kRequiredProperties[] = {"MAC_ADDRESS", "NAME", "LOCATION",
                                                    "FIRMWARE_REVISION", "SERIAL_NUMBER"};
// Must equal the number of entries in kRequiredProperties; collect_profile compares its count with
// it.
constexpr int kRequiredCount = 5;

struct transformation {
  std::string_view variable;
  const char *name;
};
// Consulted for "oid" rows only; a "fixed" value goes out without a transformation whatever its
// name.
constexpr transformation kTransformations[] = {
    {"MAC_ADDRESS", "format-mac-address"},
    {"UPTIME", "timeticks-to-seconds"},
};

void append_all(apr_array_header_t *to, const apr_array_header_t *from) {
  for (int i = 0; i < from->nelts; ++i) db_list_append(to, APR_ARRAY_IDX(from, i, const char *));
}

struct profile {
  int id;
  const char *name;
};

// The transformation line of an OID variable, or the empty text.
const char *transformation_line(hb_context *ctx, const char *variable) {
  // Compares the whole text, case included: "UPTIME" gives the timeticks-to-seconds line, "Uptime"
  // gives the empty text.
  for (const transformation &t : kTransformations)
    if (t.variable == variable) return apr_psprintf(ctx->pool, kTransformation, t.name);
  return "";
}

// Appends the mapping entries of one profile to `block` when it covers the
// required names. Returns 0 or an error; a row with a NULL column is an
// error, so the mappings stay out of the reply and the flag stays set.
apr_status_t collect_profile(hb_context *ctx, const profile &p, apr_array_header_t *block) {
  const char *sql = apr_psprintf(ctx->pool, kProfileMappings, p.id);
  if (!sql) return APR_EGENERAL;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, sql);
  if (rv != APR_SUCCESS) return rv;
  apr_array_header_t *entries = db_new_list(ctx);
  // The opening goes into the profile's own list, not into `block`, so a profile that turns out
  // not to qualify leaves nothing behind there.
  db_list_append(entries, apr_psprintf(ctx->pool, kMappingOpen, xml_quote(ctx->pool, p.name, false)));
  int required = 0;
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = db_next_row(ctx, res, &row)) == 0) {
    const char *name = db_column(ctx, row, 0);
    const char *type = db_column(ctx, row, 1);
    const char *value = db_column(ctx, row, 2);
    if (!name || !type || !value) {
      db_drain(ctx, res);  // the connection must be free for the next statement
      return APR_EGENERAL;
    }
    // Rows of a type other than "fixed" or "oid" are skipped before the count below, so a required
    // name with such a type does not help the profile qualify.
    if (strcmp(type, "fixed") == 0)
      db_list_append(entries, apr_psprintf(ctx->pool, kValueVariable, xml_quote(ctx->pool, name, false),
                                           xml_quote(ctx->pool, value, false), ""));
    else if (strcmp(type, "oid") == 0)
      db_list_append(entries, apr_psprintf(ctx->pool, kOidVariable, xml_quote(ctx->pool, name, false),
                                           xml_quote(ctx->pool, value, false),
                                           transformation_line(ctx, name)));
    else
      continue;
    if (is_required_property(name)) ++required;
  }
  // db_next_row gives 0 for a row and -1 at the end of the rows; anything else is a failure, and
  // the partly filled list is dropped.
  if (got != -1) return got;
  // Too few required names is not an error: with rows for NAME and LOCATION only, the count is 2,
  // the profile is left out and the caller goes on to the next one.
  if (required < kRequiredCount) return APR_SUCCESS;
  db_list_append(entries, kMappingClose);
  append_all(block, entries);
  return APR_SUCCESS;
}

// `fmt` must hold exactly one %s, for the host id. The number of changed rows is not looked at, so
// an update that matches no row does not count as a failure here.
apr_status_t clear_flag(hb_context *ctx, const char *fmt, const char *host_id) {
  const char *sql = apr_psprintf(ctx->pool, fmt, host_id);
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  return db_query(ctx, &nrows, sql);
}

}  // namespace

// Exact, case-sensitive match; a null name is simply not required.
bool is_required_property(const char *name) {
  if (!name) return false;
  for (std::string_view r : kRequiredProperties)
    if (r == name) return true;
  return false;
}

// Both flags are zeroed first, so a host without a row in Sweaps gives success with 0 and 0, and
// the two reply functions then add nothing.
apr_status_t read_proxy_flags(hb_context *ctx, const char *host_id, apr_int32_t *mappings,
                              apr_int32_t *devices) {
  *mappings = 0;
  *devices = 0;
  const char *sql = apr_psprintf(ctx->pool, kReadFlags, host_id);
  if (!sql) return APR_EGENERAL;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, sql);
  if (rv != APR_SUCCESS) return rv;
  if (!res) return APR_EGENERAL;
  apr_dbd_row_t *row = nullptr;
  int got = db_next_row(ctx, res, &row);
  if (got != 0) return got == -1 ? APR_SUCCESS : got;
  rv = apr_dbd_datum_get(ctx->driver, row, 0, APR_DBD_TYPE_INT, mappings);
  if (rv == APR_SUCCESS) rv = apr_dbd_datum_get(ctx->driver, row, 1, APR_DBD_TYPE_INT, devices);
  // Only the first row is used; the rest is read off so that the connection is free for the next
  // statement, also when a column could not be read.
  db_drain(ctx, res);
  // If the first column was read and the second failed, `mappings` would already hold a value;
  // after an error the caller sees neither flag set.
  if (rv != APR_SUCCESS) {
    *mappings = 0;
    *devices = 0;
  }
  return rv;
}

// Works in three steps: read the flag, gather all profiles, then query the mappings of each. An
// error on the way returns before `reply` is touched and before the flag is cleared.
apr_status_t reply_proxy_mappings(hb_context *ctx, apr_array_header_t *reply,
                                  const char *host_id) {
  apr_int32_t mappings = 0, devices = 0;
  apr_status_t rv = read_proxy_flags(ctx, host_id, &mappings, &devices);
  if (rv != APR_SUCCESS) return rv;
  if (mappings == 0) return APR_SUCCESS;

  apr_dbd_results_t *res = nullptr;
  rv = db_select(ctx, &res, kProfiles);
  if (rv != APR_SUCCESS) return rv;
  // The profiles are read to the end before collect_profile runs, because it sends its own query
  // on the same connection. 16 is only the initial capacity; the array grows.
  apr_array_header_t *profiles = apr_array_make(ctx->pool, 16, sizeof(profile));
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = db_next_row(ctx, res, &row)) == 0) {
    const char *id = apr_dbd_get_entry(ctx->driver, row, 0);
    *static_cast<profile *>(apr_array_push(profiles)) = {id ? atoi(id) : 0,
                                                         db_column(ctx, row, 1)};
  }
  if (got != -1) return got;

  apr_array_header_t *block = db_new_list(ctx);
  db_list_append(block, kMappingsOpen);
  // Profiles go out in the reverse of their row order.
  for (int i = profiles->nelts - 1; i >= 0; --i) {
    rv = collect_profile(ctx, APR_ARRAY_IDX(profiles, i, profile), block);
    if (rv != APR_SUCCESS) return rv;
  }
  // The opening line is always the first entry, so more than one entry means that at least one
  // profile qualified.
  if (block->nelts > 1) {
    db_list_append(block, kMappingsClose);
    append_all(reply, block);
  }
  // Cleared also when no profile qualified: there is nothing to send.
  return clear_flag(ctx, kClearMappings, host_id);
}

// Reads the flags itself, so it does not depend on reply_proxy_mappings having run; the mappings
// flag is ignored here.
apr_status_t reply_proxy_devices(hb_context *ctx, apr_array_header_t *reply,
                                 const char *host_id) {
  apr_int32_t mappings = 0, devices = 0;
  apr_status_t rv = read_proxy_flags(ctx, host_id, &mappings, &devices);
  if (rv != APR_SUCCESS) return rv;
  if (devices == 0) return APR_SUCCESS;

  const char *sql = apr_psprintf(ctx->pool, kDevices, host_id);
  if (!sql) return APR_EGENERAL;
  apr_dbd_results_t *res = nullptr;
  rv = db_select(ctx, &res, sql);
  if (rv != APR_SUCCESS) return rv;
  apr_array_header_t *block = db_new_list(ctx);
  db_list_append(block, kDevicesOpen);
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = db_next_row(ctx, res, &row)) == 0) {
    const char *ip = db_column(ctx, row, 0);
    const char *version = db_column(ctx, row, 1);
    const char *community = db_column(ctx, row, 2);
    const char *name = db_column(ctx, row, 3);
    // One incomplete row gives up the whole block: the reply gets no devices and the flag stays
    // set. The remaining rows are drained first to free the connection.
    if (!ip || !version || !community || !name) {
      db_drain(ctx, res);
      return APR_EGENERAL;
    }
    // The address needs no quoting, since INET_NTOA yields only digits and dots; the other three
    // are free text and could contain markup characters.
    db_list_append(block, apr_psprintf(ctx->pool, kDevice, ip, xml_quote(ctx->pool, version, false),
                                       xml_quote(ctx->pool, community, false),
                                       xml_quote(ctx->pool, name, false)));
  }
  if (got != -1) return got;
  // Without devices the flag stays set until the proxy has some.
  if (block->nelts == 1) return APR_SUCCESS;
  db_list_append(block, kDevicesClose);
  append_all(reply, block);
  return clear_flag(ctx, kClearDevices, host_id);
}
