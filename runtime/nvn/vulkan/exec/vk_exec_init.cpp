/*
 * Brings up the command executor for a newly created device in one pass. A plan made from the
 * device's facts and the environment feeds the GPU timer, the logging and the shader translator's
 * switches, and the heap's chunk decision is made along the way. After that the submission slots
 * get their command buffers, and the recorder starts last. The device serial guards the pass, so a
 * second call for the same device returns at once.
 */
#include "nvn/vulkan/exec/vk_exec_init.h"

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_facts.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/shader/maxwell.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vline, "");


namespace {
uint64_t g_done_for = 0;
bool g_timer = false;
}  // namespace

bool vk_exec_gpu_timer(void) { return g_timer; }

void vk_exec_init(void) {
  const uint64_t serial = vk_device_serial();
  // Serial 0 counts as no device and leaves g_done_for alone, so a later call can still do the
  // work.
  if (!serial || g_done_for == serial) return;
  g_done_for = serial;
  const vk_exec_plan plan = vk_plan_exec(vk_device_chosen_facts(), vk_env_read());

  g_vk_exec_prof = plan.prof;
  g_timer = plan.gpu_timer_wanted && vk_gpu_timer_create();
  vline("%s", vk_line_gpu_timer(g_timer).c_str());

  if (vk_exec_state_start) vk_exec_state_start();
  gmem_chunk_decide();

  maxwell_glsl_stack_vars = plan.stack_vars;
  maxwell_glsl_structured = plan.structured;
  maxwell_glsl_push = plan.push_cb;
  maxwell_glsl_quad_deriv = plan.quad_deriv;
  maxwell_glsl_tint_branch = plan.tint_branch;
  maxwell_glsl_fast_minmax = plan.fast_minmax;
  maxwell_stage_ubos = g_vk.props.limits.maxPerStageDescriptorUniformBuffers;
  for (const std::string &l : plan.lines) vline("%s", l.c_str());

  // Two primary buffers per submission slot: the main one and the upload
  // one that is submitted before it.
  VkCommandBuffer cbs[48];
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = g_vk.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 48;
  VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cbs));
  VkCommandBuffer main_cbs[24], upload_cbs[24];
  for (int i = 0; i < 24; i++) {
    // The pairs are interleaved: slot 3 gets cbs[6] as its main buffer and cbs[7] as its upload
    // buffer.
    main_cbs[i] = cbs[2 * i];
    upload_cbs[i] = cbs[2 * i + 1];
  }
  vk_sub_slots_attach(main_cbs, upload_cbs);

  vk_exec_recorder_start(plan.prof);
}
