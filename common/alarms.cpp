// PLACEHOLDER until alarm ingestion lands: reports no alarms.
#include "sections.h"
void collect_alarms(hb_context *, apr_array_header_t *, const char *) {}
