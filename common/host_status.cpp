// Identity and status elements of a heartbeat.
#include <apr_strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "db.h"
#include "sections.h"
#include "xml.h"

namespace {

// Read like strtol in base 10, as a signed 32-bit value. A time of 0 or
// before counts as none (the rows take NOW()): FROM_UNIXTIME of a negative
// time is NULL, which no time column takes.
apr_int64_t parse_req_time(const char *text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v <= 0) return 0;
  return static_cast<apr_int32_t>(v);
}

void append_coordinate(hb_context *ctx, apr_array_header_t *list, const apr_xml_elem *elem,
                       const char *name) {
  const char *v = xml_attr(elem, name);
  if (!v) return;
  if (*v == '\0')
    db_list_append(list, apr_psprintf(ctx->pool, "%s = NULL", name));
  else
    db_list_assign(ctx, list, name, v);
}

}  // namespace

void collect_host_status(hb_context *ctx, apr_array_header_t *assignments,
                         const char **serial, const char **mac, const char **name,
                         const char **ip) {
  for (const apr_xml_elem *e = ctx->doc->root->first_child; e; e = e->next) {
    // An element without any text counts as having the empty text.
    const char *text = xml_text(ctx->pool, e);
    if (!text) text = "";
    const char *n = e->name;
    if (strcmp(n, "firmware-revision") == 0) {
      db_list_assign(ctx, assignments, "firmware", text);
    } else if (strcmp(n, "serial-number") == 0) {
      *serial = text;
    } else if (strcmp(n, "req-time") == 0) {
      ctx->req_time = parse_req_time(text);
    } else if (strcmp(n, "device-name") == 0) {
      db_list_assign(ctx, assignments, "name", text);
      *name = text;
    } else if (strcmp(n, "mac-address") == 0) {
      db_list_assign(ctx, assignments, "mac", text);
      *mac = text;
    } else if (strcmp(n, "coordinates") == 0) {
      append_coordinate(ctx, assignments, e, "latitude");
      append_coordinate(ctx, assignments, e, "longitude");
    } else if (strcmp(n, "ip-address") == 0) {
      db_list_append(assignments,
             apr_psprintf(ctx->pool, "ipaddr = INET_ATON('%s')", db_escape(ctx, text)));
      *ip = text;
    } else if (strcmp(n, "location") == 0) {
      db_list_assign(ctx, assignments, "location", text);
    }
  }
}
