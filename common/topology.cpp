// PLACEHOLDER until topology lands.
#include "sections.h"
void process_topology(hb_context *, const char *) {}
