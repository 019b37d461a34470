// PLACEHOLDER until statistics land: reports no samples.
#include "sections.h"
void collect_stats(hb_context *, apr_array_header_t *, const char *) {}
