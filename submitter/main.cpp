// zelk-submitter: replays the heartbeats that the collector queued to disk.
#include "submitter.h"

int main(int argc, const char *const *argv) { return submitter_main(argc, argv); }
