// The overlay renderer's glue (see vk_imgui.h).
#include "nvn/vulkan/overlay/vk_imgui.h"

#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <vk_mem_alloc.h>

#include <cstdio>
#include <cstring>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/textures/vk_textures.h"

namespace {

VkFormat g_colour = VK_FORMAT_UNDEFINED;  // kept alive for the pipeline's rendering info

// Dear ImGui's backends set this pointer in their init and clear it in their shutdown, so no flag
// of our own can go stale. The context is tested first because GetIO needs one.
bool backend_exists(void) { return ImGui::GetCurrentContext() && ImGui::GetIO().BackendRendererUserData; }

// The queue and the device are shared with the recorder; nothing submitted
// may still read a texture that is about to go.
void idle(void) {
  // The recorder is drained before the wait, as work it submitted after vkDeviceWaitIdle returned
  // would not be covered.
  rec_drain();
  vkDeviceWaitIdle(g_vk.dev);
}

}  // namespace

void vk_imgui_prerotation(int quarters) { ImGui_ImplVulkan_SetPreRotation(quarters); }

bool vk_imgui_backend_init(void) {
  if (backend_exists()) return true;
  corv_imgui_dyn_vertex = g_vk.dyn_vertex ? 1 : 0;
  g_colour = VkFormat(g_vk.sc_format);
  ImGui_ImplVulkan_InitInfo info{};
  info.ApiVersion = VK_API_VERSION_1_3;
  info.Instance = g_vk.instance;
  info.PhysicalDevice = g_vk.phys;
  info.Device = g_vk.dev;
  info.QueueFamily = g_vk.family;
  info.Queue = g_vk.queue;
  // The backend makes its own descriptor pool of this size. Its atlas textures and each image
  // added by vk_imgui_texture_rgba take one set from it.
  info.DescriptorPoolSize = 64;
  info.RenderPass = VK_NULL_HANDLE;
  // The backend asserts at least 2 here, and an ImageCount no smaller. Two swapchain images give
  // an ImageCount of 3 + 1 = 4, five give 6.
  info.MinImageCount = 2;
  // One set of vertex buffers per frame that can be in flight, and one more.
  info.ImageCount = (g_vk.sc_count > 3 ? g_vk.sc_count : 3) + 1;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.PipelineCache = g_vk.pcache;
  // With dynamic rendering the backend builds its pipeline from the colour format below, which is
  // why RenderPass is null.
  info.UseDynamicRendering = true;
  info.PipelineRenderingCreateInfo = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  info.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
  info.PipelineRenderingCreateInfo.pColorAttachmentFormats = &g_colour;
  const bool ok = ImGui_ImplVulkan_Init(&info);
  if (!ok) {
    fprintf(stderr, "[vk] ImGui Vulkan backend init failed\n");
    return false;
  }
  rec_drain();
  return true;
}

void vk_imgui_fonts_rebuild(void) {
  if (!backend_exists()) return;
  idle();
  // Every texture the backend made is destroyed now; those ImGui still uses
  // are marked for creation, so the next draw data uploads the atlas again.
  for (ImTextureData *tex : ImGui::GetPlatformIO().Textures) {
    // Without backend data there is nothing on the GPU to free.
    if (tex->Status == ImTextureStatus_Destroyed || !tex->BackendUserData) continue;
    // Taken before the status is overwritten. A texture ImGui had already given up must not come
    // back.
    const bool wanted = tex->Status != ImTextureStatus_WantDestroy;
    tex->SetStatus(ImTextureStatus_WantDestroy);
    // The backend frees a texture only once it has been unused for as many frames as ImageCount.
    // This number is far above that, so the update below destroys it at once, which idle() has
    // made possible.
    tex->UnusedFrames = 1 << 20;
    ImGui_ImplVulkan_UpdateTexture(tex);
    if (wanted && tex->Status == ImTextureStatus_Destroyed) tex->SetStatus(ImTextureStatus_WantCreate);
  }
}

void vk_imgui_backend_shutdown(void) {
  if (!backend_exists()) return;
  idle();
  ImGui_ImplVulkan_Shutdown();
}

uint64_t vk_imgui_texture_rgba(const void *rgba, int w, int h) {
  // The backend must exist already, since the texture's descriptor set comes from its pool.
  if (!rgba || w <= 0 || h <= 0 || !backend_exists()) return 0;
  VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {uint32_t(w), uint32_t(h), 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation alloc = nullptr;
  if (vmaCreateImage(g_vk.vma, &ii, &ai, &image, &alloc, nullptr) != VK_SUCCESS) return 0;
  VkCommandBuffer cb = vk_upload_cmd();
  vk_image_init_layout(cb, image, VK_IMAGE_ASPECT_COLOR_BIT);
  // The size is computed in 64 bits: 32768 x 32768 pixels are 4 GiB, which no longer fits in 32.
  // The alignment of 16 also meets the copy's rule that the offset be a multiple of the 4-byte
  // pixel.
  const vk_slice src = vk_transient_copy(rgba, uint64_t(w) * uint64_t(h) * 4, 16);
  VkBufferImageCopy region{};
  // The row length and image height stay 0, which tells Vulkan the rows are packed.
  region.bufferOffset = src.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = ii.extent;
  // Recorded after the layout change in the same command buffer; the copy and the later sampling
  // both use GENERAL, so no further transition is needed.
  rec_CmdCopyBufferToImage(cb, src.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = ii.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(g_vk.dev, &vi, nullptr, &view) != VK_SUCCESS) return 0;
  // The id is the descriptor set's handle, the form in which the backend takes a texture when it
  // draws.
  return uint64_t(ImGui_ImplVulkan_AddTexture(vk_default_sampler(1), view, VK_IMAGE_LAYOUT_GENERAL));
}

void vk_imgui_record(ImDrawData *draw_data, VkCommandBuffer window_cb) {
  if (!draw_data || !backend_exists()) return;
  // Any status but OK means the backend will create, update or destroy a texture while recording.
  // Frames without such work skip the drain and its wait.
  bool uploads = false;
  if (draw_data->Textures)
    for (ImTextureData *tex : *draw_data->Textures) uploads |= tex->Status != ImTextureStatus_OK;
  // The backend's texture updates submit on the queue the recorder submits on.
  if (uploads) rec_drain();
  VkCommandBuffer cb = vk_overlay_begin(window_cb);
  ImGui_ImplVulkan_RenderDrawData(draw_data, cb, VK_NULL_HANDLE);
  vk_overlay_end(window_cb, cb);
}
