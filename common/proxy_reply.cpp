// PLACEHOLDER until the proxy blocks land.
#include "sections.h"
apr_status_t reply_proxy_mappings(hb_context *, apr_array_header_t *, const char *) {
  return APR_SUCCESS;
}
apr_status_t reply_proxy_devices(hb_context *, apr_array_header_t *, const char *) {
  return APR_SUCCESS;
}
