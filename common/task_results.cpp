// PLACEHOLDER until task results land.
#include "sections.h"
apr_status_t process_task_results(hb_context *, apr_array_header_t *, const char *) {
  return APR_SUCCESS;
}
