// The guest heap's size for the heap the shaders see comes from the kernel,
// which only the whole runtime links.
#include "core/kernel/kernel_objects.h"
#include "nvn/vulkan/exec/vk_gmem.h"

namespace {

struct heap_size_source {
  heap_size_source() { gmem_heap_size = kernel_heap_size; }
} g_source;

}  // namespace
