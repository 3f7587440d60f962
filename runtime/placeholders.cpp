#include "placeholders.h"

#include <cstdio>

// Stands in for the start screen until it exists: goes straight to play.
void launcher_run(const char *) {}

// Stands in for the input bindings until they exist: binding keys are ignored.
void bind_settings_load(const char *, const char *) {}

// Stands in for the input bindings until they exist: no binding lines.
void bind_settings_save(FILE *) {}
