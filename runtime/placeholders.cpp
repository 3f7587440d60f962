#include "placeholders.h"

// Stands in for the start screen until it exists: goes straight to play.
void launcher_run(const char *) {}

