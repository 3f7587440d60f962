// The layouts of the full-screen sampler passes, and the present pipeline.
// The present layouts (one combined image sampler; 48 bytes of vertex and
// fragment push constants) and their pipelines per colour format, with or
// without sharpening, which the window's present draw and texture saving
// draw with; the post layouts (three combined image samplers; 32 bytes of
// fragment push constants), which the window's post passes and the
// executor's depth upsample use. Each is made once, on first use.
//
// On the thread that records the back end's GPU work.
#pragma once

#include <vulkan/vulkan.h>

// The present layouts.
VkDescriptorSetLayout present_set_layout(void);
VkPipelineLayout present_layout(void);
// The present pipeline for a colour format, with or without sharpening.
VkPipeline present_pipeline_ex(VkFormat format, bool sharpen);
// The post layouts.
void post_layout_init(void);
VkPipelineLayout post_layout(void);
VkDescriptorSetLayout post_set_layout(void);

// The present pipelines and every layout are dropped (device teardown).
void vk_pass_layouts_reset(void);
