/*
 * Holds the version text in one constant; change it here.
 */
#include "rt_version.h"

const char *corvhost_version(void) { return "v0.3.0"; }
