/*
 * Forwards stall reasons to the hook, doing nothing while unset.
 */
#include "rt_hitch.h"

void (*g_hitch_hook)(const char *reason) = nullptr;

void rt_hitch(const char *reason) {
  if (g_hitch_hook) g_hitch_hook(reason);
}
