// The recording API of the Vulkan back end: one function per Vulkan command
// the back end uses, named rec_ plus the command's name without "vk", with
// the command's own arguments. With the recorder on each writes one packet
// holding the arguments and copies of every array and structure they point
// to; with it off it makes the call at once. Either way the caller may reuse
// its arrays as soon as the function returns.
//
// Besides the plain commands: pipeline binding by pipeline object (looked up
// when the packet runs), draws that are dropped while the last graphics bind
// found no pipeline, submissions and presents.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>

#include <cstdint>

void rec_CmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
void rec_CmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type);
void rec_CmdEndRendering(VkCommandBuffer cb);
void rec_CmdSetDepthBias(VkCommandBuffer cb, float constant, float clamp, float slope);
void rec_CmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_CmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_CmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_CmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_CmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_CmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op);
void rec_CmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode);
void rec_CmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face);
void rec_CmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology);
void rec_CmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void rec_CmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void rec_CmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t reference);
void rec_CmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass,
                         VkStencilOp depth_fail, VkCompareOp compare);
void rec_CmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count);
void rec_CmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query);
void rec_CmdSetBlendConstants(VkCommandBuffer cb, const float constants[4]);
void rec_CmdBindVertexBuffers(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBuffer *buffers,
                              const VkDeviceSize *offsets);
void rec_CmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                          uint32_t size, const void *values);
void rec_CmdExecuteCommands(VkCommandBuffer cb, uint32_t count, const VkCommandBuffer *buffers);
void rec_CmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport *viewports);
void rec_CmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D *rects);
// Goes through g_vk.cmd_set_vertex_input.
void rec_CmdSetVertexInputEXT(VkCommandBuffer cb, uint32_t binding_count,
                              const VkVertexInputBindingDescription2EXT *bindings, uint32_t attribute_count,
                              const VkVertexInputAttributeDescription2EXT *attributes);
void rec_CmdClearAttachments(VkCommandBuffer cb, uint32_t attachment_count, const VkClearAttachment *attachments,
                             uint32_t rect_count, const VkClearRect *rects);
// Placeholder sets (vk_descriptors.h) are replaced by their resolved sets
// when the packet runs; real sets pass unchanged.
void rec_CmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                               uint32_t first_set, uint32_t set_count, const VkDescriptorSet *sets,
                               uint32_t dynamic_count, const uint32_t *dynamic_offsets);
// Descriptor-set binds made so far through rec_CmdBindDescriptorSets, on any
// command buffer: a caller that remembers what it bound knows its sets are
// still bound while this has not moved since (or moved only by its own binds).
inline std::atomic<uint64_t> g_rec_set_binds{0};
inline uint64_t rec_set_binds(void) { return g_rec_set_binds.load(std::memory_order_relaxed); }
// With the recorder on, a next pointer on the dependency info or any barrier
// is fatal: the packet could not carry what it points to.
void rec_CmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *dependency);
// A dependency of `count` memory barriers only (none chained): the packet
// carries the barriers alone.
void rec_CmdMemoryBarriers2(VkCommandBuffer cb, uint32_t count, const VkMemoryBarrier2 *barriers);
// With the recorder on, a next pointer on the rendering info or any
// attachment is fatal.
void rec_CmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo *info);

void rec_CmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count, const VkBufferCopy *regions);
void rec_CmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                      VkImageLayout dst_layout, uint32_t count, const VkImageCopy *regions);
void rec_CmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                      VkImageLayout dst_layout, uint32_t count, const VkImageBlit *regions, VkFilter filter);
void rec_CmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                         VkImageLayout dst_layout, uint32_t count, const VkImageResolve *regions);
void rec_CmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout dst_layout,
                              uint32_t count, const VkBufferImageCopy *regions);
void rec_CmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkBuffer dst,
                              uint32_t count, const VkBufferImageCopy *regions);
void rec_CmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue *color,
                            uint32_t count, const VkImageSubresourceRange *ranges);
void rec_CmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                   const VkClearDepthStencilValue *value, uint32_t count,
                                   const VkImageSubresourceRange *ranges);

// Begins a command buffer for one submission (one-time submit), first
// releasing its resources when g_vk.cb_release is set.
void rec_BeginCommandBuffer(VkCommandBuffer cb);
void rec_ResetCommandBuffer(VkCommandBuffer cb);
void rec_EndCommandBuffer(VkCommandBuffer cb);

// One submission to g_vk.queue without a fence; `timeline` is the value it
// signals, which rec_submitted() reports once the call has been made. At most
// 2 command buffers, 1 wait and 2 signal semaphores and no next pointer, with
// the recorder on or off; anything else is fatal. Published at once.
void rec_QueueSubmit2(const VkSubmitInfo2 *submit, uint64_t timeline);
// Presents one swapchain image after one wait semaphore; published at once.
void rec_QueuePresentKHR(VkSemaphore wait, VkSwapchainKHR swapchain, uint32_t image_index);
// Whether a present since the last call found the swapchain suboptimal or
// out of date (true once per such present).
bool rec_present_recreate(void);

void rec_CmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipeline pipeline);
// Pipeline binds made so far on the compute bind point, through either bind
// call, on any command buffer: as rec_set_binds for a caller that remembers
// the compute pipeline it bound.
inline std::atomic<uint64_t> g_rec_compute_pipeline_binds{0};
inline uint64_t rec_compute_pipeline_binds(void) {
  return g_rec_compute_pipeline_binds.load(std::memory_order_relaxed);
}
// Binds the pipeline of a pipeline object that may still be building,
// looked up when the packet runs (rec_set_pipe_resolver). A graphics bind
// that finds none makes the following draws be dropped until a graphics bind
// finds one.
void rec_CmdBindPipelineObj(VkCommandBuffer cb, VkPipelineBindPoint bind_point, const void *object);
void rec_CmdDraw(VkCommandBuffer cb, uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                 uint32_t first_instance);
void rec_CmdDrawIndexed(VkCommandBuffer cb, uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                        int32_t vertex_offset, uint32_t first_instance);
