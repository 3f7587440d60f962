// The guest-memory mirror: on a device without host-memory import the heap
// cannot be bound to shaders, so the storage buffers a stage binds are copied
// into one buffer that shaders find through the GMap table, and what they
// store is merged back into guest memory once the GPU is done.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Whether the mirror is used (decided once a device exists).
bool gmir_on(void);
