// PLACEHOLDER until device state lands.
#include "sections.h"
void process_dev_state(hb_context *, const char *) {}
