// The device's pipeline cache on disk, and the creation of every pipeline
// the runtime makes.
//
// The driver's compiled pipelines are kept between runs in
// "cache/vk_pipelines.bin" (relative to the data root, the working folder),
// beside a tag file "cache/vk_pipelines.bin.tag" that names the runtime
// build, the shader translator, the GPU and its driver. A cache whose tag
// differs is not used, and neither is a file that is damaged: one whose
// driver header names another device or whose recorded length and checksum
// (vk_pipeline_files.h) do not match. Such a file is never handed to the
// driver; the next save replaces it. Files are replaced by writing a
// temporary file of a unique name and renaming it over the old one, so a
// reader (or a run after a crash) finds the old or the new file whole.
//
// A detached saver thread writes the cache while the game runs. Stored
// pipeline binaries (one file per pipeline in "cache/vk_binaries") need
// VK_KHR_pipeline_binary, which the Vulkan headers this is built against
// lack; that path is compiled only with VELL_PIPELINE_BINARY.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

// The calling thread's label for pipeline statistics lines, written by the
// pipeline builders before they create a pipeline.
extern thread_local char g_stats_label[128];

// At device start-up, after the command pool: builds the tag, loads the
// cache file when its tag and contents are sound, and creates g_vk.pcache
// (empty when there is nothing usable, or with CORVHOST_VK_PIPELINE_CACHE=0).
void vk_pipeline_cache_load(void);
// Starts the saver thread (detached): every 5 s it saves once 15 s have
// passed since the last save, unless builds are pending (for at most 180 s);
// it ends when the render queue stops.
void vk_pipeline_cache_saver_start(void);
// Whether the render queue is stopping (the saver's end): set by the render
// queue when it is linked. Unset, the saver runs for the life of the process.
inline bool (*vk_pipeline_cache_stopping)(void) = nullptr;
// Writes the cache file when the cache's data size changed since it was
// loaded or last saved, and the tag file when it does not hold the tag.
void vk_pipeline_cache_save(void);
// Saves nothing more and destroys g_vk.pcache (the device is about to go).
void vk_pipeline_cache_destroy(void);

// Whether the saver saves now: at least 15 s since `last_ns` and either no
// build pending or at least 180 s since `last_ns`.
bool pipeline_cache_save_due(uint64_t now_ns, uint64_t last_ns, int builds_pending);

// The cache tag of this device into a 512-byte buffer: the runtime version,
// the translator and the cache format, then "<device name>, vendor %x device
// %x, driver %u, cache <32 hex digits of the pipeline-cache UUID>".
void pipeline_cache_tag(char *buffer);

// One pipeline from a complete create-info, through the pipeline cache (or
// without it and with statistics lines while pipeline statistics are on).
VkResult vk_create_graphics_pipeline(const VkGraphicsPipelineCreateInfo *info, VkPipeline *out);
VkResult vk_create_compute_pipeline(const VkComputePipelineCreateInfo *info, VkPipeline *out);

// The size of the cache data last loaded or saved (0 before).
size_t vk_pipeline_cache_saved_size(void);
