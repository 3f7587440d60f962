// The vertex cache asks the page write tracking about the heap's pages
// where the tracking is linked (the executor's programs); a program with a
// device but no executor has no tracking, and its cache stays off.
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/exec/vk_vcache.h"

namespace {

struct page_source {
  page_source() { vc_pages = {pt_init, pages_written, pages_seen_written, pages_gpu_marked, &vc_epoch}; }
} g_source;

}  // namespace
