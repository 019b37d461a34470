// PLACEHOLDER until the requested items land.
#include "sections.h"
apr_status_t reply_requested_stats(hb_context *, const char *, apr_array_header_t *) {
  return APR_SUCCESS;
}
apr_status_t reply_requested_alarms(hb_context *, const char *, apr_array_header_t *) {
  return APR_SUCCESS;
}
apr_status_t reply_tasks(hb_context *, const char *, apr_array_header_t *) {
  return APR_SUCCESS;
}
