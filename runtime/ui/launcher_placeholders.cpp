#include "ui/launcher_placeholders.h"

__attribute__((weak)) void prelaunch_tab(float) {}
