#include "placeholders.h"

#include <cstdio>

// Stands in for the start screen until it exists: goes straight to play.
void launcher_run(const char *) {}

// Stands in for the setup command line until it exists: no option is known.
bool setup_cli_parse(int, char **) { return false; }

// Stands in for the setup command line until it exists: nothing to answer.
int setup_cli_run(void) { return 1; }

// Stands in for the window loop until it exists: nothing requests a frame yet.
void ui_run(void) {}

// Stands in for the input bindings until they exist: binding keys are ignored.
void bind_settings_load(const char *, const char *) {}

// Stands in for the input bindings until they exist: no binding lines.
void bind_settings_save(FILE *) {}
