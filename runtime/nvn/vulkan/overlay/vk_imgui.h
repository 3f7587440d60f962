// The overlay renderer's glue: Dear ImGui's Vulkan backend (with our changes:
// pre-rotation, a replacement vertex shader, dynamic vertex input) created on
// the runtime's device, its textures, and the recording of one ImGui frame
// into the window pass.
//
// The font atlas reaches the GPU through the backend's texture updates: each
// ImDrawData lists the textures whose pixels changed, and the backend
// creates, updates or destroys them at the start of its recording. Those
// updates submit to the device's one queue themselves, so vk_imgui_record
// lets the recorder finish first.
//
//   vk_imgui_backend_init();                 // once, after the window exists
//   ImGui_ImplVulkan_NewFrame(); ImGui::NewFrame(); ... ImGui::Render();
//   vk_imgui_record(ImGui::GetDrawData(), cb);   // cb: the window pass's buffer
//
// Everything runs on the presenting thread.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct ImDrawData;

// The swapchain's pre-rotation in quarter turns; the frame start passes it
// every frame.
void vk_imgui_prerotation(int quarters);
// Creates the backend for the swapchain's colour format (true when it exists
// already). On failure "[vk] ImGui Vulkan backend init failed" is logged.
bool vk_imgui_backend_init(void);
// Throws away the atlas textures the GPU holds (after the recorder and the
// device are idle); ImGui uploads them again with the next frame.
void vk_imgui_fonts_rebuild(void);
void vk_imgui_backend_shutdown(void);
// An RGBA8 image (w x h, rows packed) as an ImGui texture; 0 on failure. It
// is uploaded with the current submission and lives until exit.
uint64_t vk_imgui_texture_rgba(const void *rgba, int w, int h);
// Records the draw data into the window pass of the open frame: through the
// overlay buffer vk_overlay_begin hands out, executed in the pass.
void vk_imgui_record(ImDrawData *draw_data, VkCommandBuffer window_cb);
