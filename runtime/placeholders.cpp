#include "placeholders.h"

#include <unistd.h>

#include <cstdio>

#include "rt_boot.h"

// Stands in for the start screen until it exists: goes straight to play.
void launcher_run(const char *) {}

// Stands in for the window loop until it exists: waits in 16 ms steps for a
// reboot request, without a window.
int ui_run(void) {
  for (;;) {
    if (int kind = rt_reboot_requested()) return kind;
    reboot_idle();
    usleep(16000);
  }
}

// Stand in for the graphics back end until it exists: there is no window or
// device state to clear, reset or shut down.
void backend_clear_window(void) {}
void backend_reset(void) {}
void backend_guest_memory_reset(void) {}
void backend_quit(void) {}

// Stands in for the input bindings until they exist: binding keys are ignored.
void bind_settings_load(const char *, const char *) {}

// Stands in for the input bindings until they exist: no binding lines.
void bind_settings_save(FILE *) {}
