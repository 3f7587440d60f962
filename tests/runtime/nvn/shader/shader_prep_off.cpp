// For programs that make the NVN device without the Vulkan back end: start-up
// shader preparation is never switched on there.
#include "nvn/shader/shader_prep.h"

int shader_prep_boot(const char *) { return 0; }
