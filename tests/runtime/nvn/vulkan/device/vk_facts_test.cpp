// The device decisions, one table per decision, one row per GPU kind (and
// rows for the switches that change a decision). Expected values are worked
// out by hand from each GPU's facts.
#include "nvn/vulkan/device/vk_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_gpu_rows.h"

namespace {

using namespace gpurows;

// Runs vk_plan_device while it is being constructed, so a test can declare a plan in one statement
// and read the result through p. The facts and switches are bound by reference for the constructor
// call alone, which is why callers may pass temporaries such as facts(r.k) or a bare {}. Each row
// builds a new one, so no decision carries over from the row before.
struct plan_of {
  vk_device_plan p;
  plan_of(const vk_device_facts &f, const vk_env &e) { vk_plan_device(f, e, p); }
};

// Puts the separator in front of each name after the first, so there is no trailing space and an
// empty list gives an empty string. The result keeps the order of the vector: {"a", "b"} becomes
// "a b", which differs from "b a". Comparing joined lists therefore checks order and duplicates as
// well as membership.
std::string joined(const std::vector<const char *> &v) {
  std::string s;
  for (const char *e : v) s += std::string(s.empty() ? "" : " ") + e;
  return s;
}

// ---- extensions ---------------------------------------------------------------

TEST(DeviceDecisions, ExtensionsEnabledInOrder) {
  // Ten rows give each GPU kind with no switch set, and the rest change one switch each, to be
  // read against the default row of the same kind. For AMDVLK, pipeline_binary "0" removes both
  // VK_KHR_maintenance5 and VK_KHR_pipeline_binary, as the first is there for the second. For
  // LAVAPIPE, gpl_probe "1" appends two names, with VK_KHR_pipeline_library ahead of the extension
  // that depends on it.
  const struct {
    kind k;
    vk_env env;
    // The whole list in order, separated by single spaces. Adjacent string literals are glued
    // together without anything between them, so a piece that continues on the next line has to
    // end in a space.
    const char *want;
  } rows[] = {
      {NVIDIA, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_device_fault VK_EXT_device_address_binding_report VK_EXT_memory_budget "
       "VK_EXT_vertex_input_dynamic_state"},
      {AMDVLK, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_device_fault VK_EXT_memory_budget VK_KHR_maintenance5 VK_KHR_pipeline_binary "
       "VK_EXT_vertex_input_dynamic_state"},
      {RADV_APU, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_memory_budget VK_EXT_vertex_input_dynamic_state"},
      {ANV, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_memory_budget VK_EXT_vertex_input_dynamic_state"},
      {INTEL_OLD, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_memory_budget"},
      {MALI, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_memory_budget VK_EXT_vertex_input_dynamic_state"},
      {PANVK, {}, "VK_KHR_swapchain VK_EXT_memory_budget"},
      {ADRENO, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_memory_budget "
       "VK_EXT_vertex_input_dynamic_state"},
      {LAVAPIPE, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_vertex_input_dynamic_state"},
      {MOLTENVK, {},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_memory_budget VK_EXT_vertex_input_dynamic_state"},
      // The switches that add or drop extensions.
      {LAVAPIPE, {.no_host_import = "1"},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor "
       "VK_EXT_vertex_input_dynamic_state"},
      {LAVAPIPE, {.gpl_probe = "1"},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_vertex_input_dynamic_state VK_KHR_pipeline_library VK_EXT_graphics_pipeline_library"},
      {LAVAPIPE, {.gpl_probe = "0"},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_vertex_input_dynamic_state"},
      {NVIDIA, {.shader_stats = "1"},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_device_fault VK_EXT_device_address_binding_report VK_EXT_memory_budget "
       "VK_EXT_vertex_input_dynamic_state VK_KHR_pipeline_executable_properties"},
      {LAVAPIPE, {.shader_stats = "1"},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_vertex_input_dynamic_state"},
      {AMDVLK, {.pipeline_binary = "0"},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_device_fault VK_EXT_memory_budget VK_EXT_vertex_input_dynamic_state"},
      {ANV, {.dyn_vertex = "0"},
       "VK_KHR_swapchain VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
       "VK_EXT_memory_budget"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it. A
  // switch that asks for something the device lacks must leave the list alone: shader_stats "1"
  // adds a name for NVIDIA, while the LAVAPIPE row expects its default list.
  for (const auto &r : rows) {
    plan_of p(facts(r.k), r.env);
    EXPECT_EQ(joined(p.p.extensions), r.want) << kind_name(r.k);
  }
  // Headless: no swapchain, which needs the instance's surface extension.
  vk_device_facts headless = facts(LAVAPIPE);
  // Only this fact changes, so the expected list is the default LAVAPIPE row with its first name
  // taken away and the other four in the same order.
  headless.surface = 0;
  plan_of p(headless, {});
  EXPECT_EQ(joined(p.p.extensions),
            "VK_EXT_custom_border_color VK_EXT_vertex_attribute_divisor VK_EXT_external_memory_host "
            "VK_EXT_vertex_input_dynamic_state");
}

// The report has two requirements that come from different places: a messenger on the instance
// side and the fault extension with its feature on the device side. Each case starts again from
// the full NVIDIA facts, where the report is on, so a failure points at the one fact that was
// taken away.
TEST(DeviceDecisions, AddressBindingReportNeedsTheMessengerAndDeviceFault) {
  vk_device_facts f = facts(NVIDIA);
  // Takes away the messenger and leaves the device's own extension and feature facts untouched, so
  // the device still offers the report but the plan must not enable it.
  f.va_messenger = 0;
  plan_of no_messenger(f, {});
  // Searches for a fragment found in the report extension's name and in no other name of the
  // NVIDIA list, so npos means that the extension was left out.
  EXPECT_EQ(joined(no_messenger.p.extensions).find("address_binding"), std::string::npos);
  EXPECT_FALSE(no_messenger.p.binding_report);

  f = facts(NVIDIA);
  // The listed extensions are one bit each in a mask. Clearing a single bit keeps the others,
  // including the address binding report's own, so the report disappears here because of its
  // dependency.
  f.exts &= ~bit(VKX_DEVICE_FAULT);
  plan_of no_fault(f, {});
  EXPECT_EQ(joined(no_fault.p.extensions).find("address_binding"), std::string::npos);
  EXPECT_FALSE(no_fault.p.fault_ext);

  // Listed but without its feature: enabled, yet the report stays off.
  f = facts(NVIDIA);
  // Here the extension bit stays set and only the feature is missing. The two are decided
  // separately: the enabled list goes by the extension, while fault_ext and binding_report also
  // need the feature. Code that uses fault reporting must therefore go by the flag and not by the
  // name in the list.
  f.fault.deviceFault = VK_FALSE;
  plan_of no_feature(f, {});
  EXPECT_NE(joined(no_feature.p.extensions).find("VK_EXT_device_fault"), std::string::npos);
  EXPECT_FALSE(no_feature.p.fault_ext);
  EXPECT_FALSE(no_feature.p.binding_report);
}

// ---- feature chain ----------------------------------------------------------

std::string chain_names(VkPhysicalDeviceFeatures2 *head) {
  // Turns the pNext chain into short names in link order, which makes a missing, extra or
  // misplaced record show up as a plain text difference. The walk starts at head->pNext, so the
  // head itself is not named and its type has to be checked by the caller. It stops at a null
  // pNext and needs a chain without a loop.
  std::string s;
  // Vulkan's extensible structures begin with sType and pNext, which is what allows any record to
  // be read as VkBaseOutStructure before its real type is known.
  for (auto *p = static_cast<VkBaseOutStructure *>(head->pNext); p; p = p->pNext) {
    // A record that no case knows stays "?" and still takes its place in the text, so a newly
    // chained structure fails the comparison until a name is added here.
    const char *n = "?";
    // The cast to int lets the VK_STYPE_ constants stand beside the enumerators of VkStructureType
    // in one switch.
    switch ((int)p->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES: n = "v11"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES: n = "v12"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES: n = "v13"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT: n = "fault"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT: n = "vertex_input"; break;
      case VK_STYPE_PIPELINE_BINARY_FEATURES: n = "binary"; break;
      case VK_STYPE_MAINTENANCE5_FEATURES: n = "maintenance5"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT: n = "gpl"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT: n = "binding_report"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT: n = "border"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT: n = "divisor"; break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR: n = "exec_props"; break;
    }
    s += std::string(s.empty() ? "" : " ") + n;
  }
  return s;
}

// Checks the request in two forms: which records are linked, in which order, and which feature
// bits inside them are set. Both matter, because the device reads only linked records and a linked
// record with its bit clear enables nothing.
TEST(DeviceDecisions, FeatureChainRequested) {
  const struct {
    kind k;
    vk_env env;
    // Names as chain_names gives them, in link order. Optional records sit between v13 and border:
    // AMDVLK has fault, vertex_input, binary and maintenance5 there, while PANVK ends right after
    // v13.
    const char *chain;
    // The bits that differ between GPU kinds. bda is decided by the guest-heap strategy and not by
    // support alone: NVIDIA expects false here, yet the guest-heap table expects it on for the
    // same GPU with a 3 GB budget.
    bool bda, geometry, bc, int64;
  } rows[] = {
      {NVIDIA, {}, "v11 v12 v13 fault vertex_input binding_report border divisor", false, true, true, true},
      {AMDVLK, {}, "v11 v12 v13 fault vertex_input binary maintenance5 border divisor", true, true, true, true},
      {RADV_APU, {}, "v11 v12 v13 vertex_input border divisor", true, true, true, true},
      {ANV, {}, "v11 v12 v13 vertex_input border divisor", true, true, true, true},
      {INTEL_OLD, {}, "v11 v12 v13 border divisor", false, true, true, true},
      {MALI, {}, "v11 v12 v13 vertex_input border divisor", true, false, false, true},
      {PANVK, {}, "v11 v12 v13", true, false, false, true},
      {ADRENO, {}, "v11 v12 v13 vertex_input border divisor", true, false, true, false},
      {LAVAPIPE, {}, "v11 v12 v13 vertex_input border divisor", true, true, true, true},
      {MOLTENVK, {}, "v11 v12 v13 vertex_input border divisor", false, false, true, true},
      {LAVAPIPE, {.gpl_probe = "1"}, "v11 v12 v13 vertex_input gpl border divisor", true, true, true, true},
      {NVIDIA, {.shader_stats = "1"}, "v11 v12 v13 fault vertex_input binding_report border divisor exec_props",
       false, true, true, true},
  };
  for (const auto &r : rows) {
    plan_of p(facts(r.k), r.env);
    // The chain is linked from the finished plan, which has to stay alive and in place while the
    // chain is in use. That holds here because p lives until the end of the loop body.
    VkPhysicalDeviceFeatures2 *head = vk_plan_chain(p.p);
    // An ASSERT, because the lines below read head->features and follow pNext, which has no
    // meaning if the head is of another type. Failing here leaves the whole test, so later rows
    // are not run.
    ASSERT_EQ(head->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    EXPECT_EQ(chain_names(head), r.chain) << kind_name(r.k);
    // VkBool32 is a 32-bit integer, so the expected bool is widened to exactly 0 or 1. The check
    // then needs VK_TRUE itself and not merely some non-zero value.
    EXPECT_EQ(p.p.v12.bufferDeviceAddress, (VkBool32)r.bda) << kind_name(r.k);
    EXPECT_EQ(head->features.geometryShader, (VkBool32)r.geometry) << kind_name(r.k);
    EXPECT_EQ(head->features.textureCompressionBC, (VkBool32)r.bc) << kind_name(r.k);
    EXPECT_EQ(head->features.shaderInt64, (VkBool32)r.int64) << kind_name(r.k);
    // What is always asked for, and what never is.
    EXPECT_TRUE(p.p.v12.timelineSemaphore);
    // All five must be set on each row, so one term that is off fails the check. They carry no
    // per-GPU column because the plan asks for them whatever the device is.
    EXPECT_TRUE(p.p.v13.synchronization2 && p.p.v13.dynamicRendering && p.p.v13.maintenance4 &&
                p.p.v13.shaderDemoteToHelperInvocation && p.p.v13.shaderTerminateInvocation);
    // One term that is on fails the check. These stay off for each row, so turning one on for a
    // single GPU means giving it a column in the table.
    EXPECT_FALSE(p.p.v13.robustImageAccess || p.p.v13.inlineUniformBlock || p.p.v13.pipelineCreationCacheControl);
    EXPECT_FALSE(head->features.multiViewport || head->features.tessellationShader ||
                 head->features.pipelineStatisticsQuery);
    // Every record in the chain asks for its own feature.
    EXPECT_EQ(p.p.fault.deviceFault, (VkBool32)p.p.fault_ext);
    EXPECT_EQ(p.p.vertex_input.vertexInputDynamicState, (VkBool32)p.p.dyn_vertex);
    EXPECT_EQ(p.p.border.customBorderColors, (VkBool32)p.p.border_color);
  }
}

// These flags have to agree with what was enabled on the device. PANVK expects 0 for border,
// divisor and host, and those are the three extensions missing from its list in the first table.
// ADRENO expects 0 for host alone of these three, and lacks only VK_EXT_external_memory_host among
// them.
TEST(DeviceDecisions, ContextFlagsFollowTheFeatures) {
  const struct {
    kind k;
    // The order here is the order of the numbers in each row: {PANVK, 0, 0, 0, 1, 1, 1, 0} reads
    // as no border, divisor or host import, then anisotropy, mirror clamp and stores on, then no
    // geometry.
    uint8_t border, divisor, host, aniso, mirror, stores, geometry;
  } rows[] = {
      {NVIDIA, 1, 1, 1, 1, 1, 1, 1}, {AMDVLK, 1, 1, 1, 1, 1, 1, 1}, {RADV_APU, 1, 1, 1, 1, 1, 1, 1},
      {ANV, 1, 1, 1, 1, 1, 1, 1},    {INTEL_OLD, 1, 1, 1, 1, 1, 1, 1}, {MALI, 1, 1, 1, 1, 1, 1, 0},
      {PANVK, 0, 0, 0, 1, 1, 1, 0},  {ADRENO, 1, 1, 0, 1, 1, 1, 0},    {LAVAPIPE, 1, 1, 1, 1, 1, 1, 1},
      {MOLTENVK, 1, 1, 1, 1, 1, 1, 0},
  };
  for (const auto &r : rows) {
    plan_of p(facts(r.k), {});
    EXPECT_EQ(p.p.border_color, r.border) << kind_name(r.k);
    EXPECT_EQ(p.p.divisor, r.divisor) << kind_name(r.k);
    EXPECT_EQ(p.p.host_import, r.host) << kind_name(r.k);
    EXPECT_EQ(p.p.anisotropy, r.aniso) << kind_name(r.k);
    EXPECT_EQ(p.p.mirror_clamp, r.mirror) << kind_name(r.k);
    EXPECT_EQ(p.p.stores, r.stores) << kind_name(r.k);
    EXPECT_EQ(p.p.geometry, r.geometry) << kind_name(r.k);
  }
  // Custom border colours need both features; vertex stores need robust buffers too.
  vk_device_facts f = facts(LAVAPIPE);
  // Two facts are cleared in one plan because they feed different flags: the first takes away
  // border_color, the second takes away stores. The other feature each flag needs is left as
  // LAVAPIPE has it, which shows that one missing half is enough.
  f.border.customBorderColorWithoutFormat = VK_FALSE;
  f.core.robustBufferAccess = VK_FALSE;
  plan_of p(f, {});
  EXPECT_FALSE(p.p.border_color);
  EXPECT_FALSE(p.p.stores);
}

// ---- guest-heap strategy --------------------------------------------------

TEST(DeviceDecisions, GuestHeapMode) {
  vk_device_facts small_budget = facts(NVIDIA);
  // Only the budget drops, while the heap's size stays at 32768 MB. The expected line says the
  // heap holds 3072 MB, so the smaller of the two numbers counts. One import needs 3584 MB, and
  // NVIDIA moves from no guest-heap mode at all to lazy.
  small_budget.heap_budget[1] = 3 * GiB;
  vk_device_facts radv_discrete = facts(RADV_APU);
  // Keeps the driver and the other facts of the APU and changes just the device type. The rows
  // expect lazy either way, also with the simulated heap failure, where plain NVIDIA goes to one
  // import instead.
  radv_discrete.props.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  vk_device_facts no_host_heap = facts(NVIDIA);
  no_host_heap.memory.memoryTypeCount = 1;  // only the device-local type is left
  const struct {
    const char *name;
    vk_device_facts f;
    vk_env env;
    // In the table lazy and one_import are never both 1, and bda is 1 exactly when one of them is.
    // AMDVLK shows all three outcomes: 0, 1, 1 by default, 1, 0, 1 with gmem_lazy "1", and 0, 0, 0
    // with gmem_lazy "0". The last turns lazy off without falling back to the single import.
    uint8_t lazy, one_import, bda;
    // Expected text of the guest-heap line. The plan writes it only when the heap's capacity
    // forces chunks; modes chosen for other reasons, or by a switch, expect no such line.
    const char *line;
  } rows[] = {
      {"nvidia", facts(NVIDIA), {}, 0, 0, 0, ""},
      {"amdvlk", facts(AMDVLK), {}, 0, 1, 1, ""},
      {"radv_apu", facts(RADV_APU), {}, 1, 0, 1, ""},
      {"anv", facts(ANV), {}, 1, 0, 1, ""},
      {"intel_old", facts(INTEL_OLD), {}, 0, 0, 0, ""},
      {"mali", facts(MALI), {}, 1, 0, 1, ""},
      {"panvk", facts(PANVK), {}, 1, 0, 1, ""},
      {"adreno", facts(ADRENO), {}, 1, 0, 1, ""},
      {"lavapipe", facts(LAVAPIPE), {}, 1, 0, 1, ""},
      {"moltenvk", facts(MOLTENVK), {}, 0, 0, 0, ""},
      // 3 GB available is less than one import needs.
      {"nvidia 3 GB budget", small_budget, {}, 1, 0, 1,
       "[vk] guest heap: memory heap 1 holds 3072 MB (size 32768, budget 3072), one import needs 3584 MB: imported "
       "in chunks as the game binds them\n"},
      {"radv discrete", radv_discrete, {}, 1, 0, 1, ""},
      {"nvidia no host-visible heap", no_host_heap, {}, 0, 0, 0, ""},
      {"nvidia heap OOM simulated", facts(NVIDIA), {.sim_heap_oom = "1"}, 0, 1, 1, ""},
      {"radv discrete heap OOM simulated", radv_discrete, {.sim_heap_oom = "1"}, 1, 0, 1, ""},
      {"amdvlk lazy forced", facts(AMDVLK), {.gmem_lazy = "1"}, 1, 0, 1, ""},
      {"amdvlk lazy 0: no whole import either", facts(AMDVLK), {.gmem_lazy = "0"}, 0, 0, 0, ""},
      {"lavapipe lazy 0 beats the small range", facts(LAVAPIPE), {.gmem_lazy = "0"}, 0, 0, 0, ""},
      {"amdvlk no guest memory", facts(AMDVLK), {.no_gmem = "1"}, 0, 0, 0, ""},
      {"amdvlk without host import", facts(AMDVLK), {.no_host_import = "1"}, 0, 0, 0, ""},
  };
  for (const auto &r : rows) {
    plan_of p(r.f, r.env);
    EXPECT_EQ(p.p.gmem_lazy, r.lazy) << r.name;
    EXPECT_EQ(p.p.gmem_one_import, r.one_import) << r.name;
    EXPECT_EQ(p.p.gmem_bda, r.bda) << r.name;
    // The heap mode and the feature request must agree. Vulkan allows buffer device addresses only
    // when bufferDeviceAddress was enabled at device creation, so gmem_bda without this bit would
    // make the addresses unusable.
    EXPECT_EQ(p.p.v12.bufferDeviceAddress, (VkBool32)r.bda) << r.name;
    EXPECT_EQ(lines_with(p.p.lines, "[vk] guest heap"), r.line) << r.name;
  }
}

// AMDVLK takes one import in the table above, and its memory facts are left alone here. The
// changed result therefore comes from the storage buffer range alone.
TEST(DeviceDecisions, SmallStorageRangeIsLazyWhateverTheMemory) {
  vk_device_facts f = facts(AMDVLK);
  // One byte less than 0xD0000000, that is 3328 MB minus a byte. A storage buffer binding of this
  // size cannot cover the whole guest range, so the plan must go to lazy and give up the single
  // import.
  f.props.limits.maxStorageBufferRange = 0xCFFFFFFFu;
  plan_of p(f, {});
  EXPECT_TRUE(p.p.gmem_lazy);
  EXPECT_FALSE(p.p.gmem_one_import);
}

// ---- window usage ----------------------------------------------------------

TEST(DeviceDecisions, LeanUsageSmaaStencilAndFrameClears) {
  // The text in brackets states the device type and not the reason for each value, so it stays the
  // same when a switch overrides one of the three.
  const char *discrete_default =
      "[vk] lean usage off, SMAA stencil off, per-frame target clears on (not an integrated GPU)\n";
  const char *integrated_default =
      "[vk] lean usage on, SMAA stencil on, per-frame target clears off (integrated GPU)\n";
  const struct {
    kind k;
    // Each switch moves its own value and leaves the other two at their defaults. no_frame_clear
    // is a negative switch: "0" on ANV turns the clears on, although an integrated GPU has them
    // off by default.
    vk_env env;
    const char *line;
  } rows[] = {
      {NVIDIA, {}, discrete_default},
      {AMDVLK, {}, discrete_default},
      {RADV_APU, {}, integrated_default},
      {ANV, {}, integrated_default},
      {INTEL_OLD, {}, integrated_default},
      {MALI, {}, integrated_default},
      {PANVK, {}, integrated_default},
      {ADRENO, {}, integrated_default},
      {LAVAPIPE, {}, discrete_default},
      {MOLTENVK, {}, integrated_default},
      {ANV, {.lean_usage = "0"},
       "[vk] lean usage off, SMAA stencil on, per-frame target clears off (integrated GPU)\n"},
      {ANV, {.lean_usage = "", .smaa_stencil = "", .no_frame_clear = ""}, integrated_default},
      {ANV, {.no_frame_clear = "0"}, "[vk] lean usage on, SMAA stencil on, per-frame target clears on (integrated GPU)\n"},
      {NVIDIA, {.smaa_stencil = "1"},
       "[vk] lean usage off, SMAA stencil on, per-frame target clears on (not an integrated GPU)\n"},
  };
  for (const auto &r : rows) {
    plan_of p(facts(r.k), r.env);
    EXPECT_EQ(lines_with(p.p.lines, "[vk] lean usage"), r.line) << kind_name(r.k);
  }
}

// ---- driver flags -------------------------------------------------------------

TEST(DeviceDecisions, DriverFlagsAndTheirLines) {
  const struct {
    kind k;
    vk_env env;
    // A switch cannot create support that is missing. NVIDIA with pipeline_binary "1" keeps
    // binaries at 0 because the extension is not listed, and RADV_APU with gpl_probe "1" keeps gpl
    // at 0 and writes a line that the probe was skipped. INTEL_OLD with dyn_vertex "1" does get 1,
    // since there only the driver default stood in the way.
    uint8_t cb_release, cb_early_reset, cpu_astc, binaries, dyn_vertex, gpl;
    // Silence is part of what is checked. MALI with cb_release "0" expects no command-buffer line
    // at all, whereas PANVK with cb_early_reset "0" still expects one that says off.
    const char *lines;  // the command-buffer, ASTC, binaries, vertex input and probe lines
  } rows[] = {
      {NVIDIA, {}, 0, 0, 0, 0, 1, 0, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {AMDVLK, {}, 0, 0, 0, 1, 1, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] pipeline binaries: feature yes, internal cache 1 (control 0, prefers it 0, precompiled 0), compressed "
       "1 -> stored by us (cache/vk_binaries)\n"},
      {RADV_APU, {}, 0, 0, 0, 0, 1, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] pipeline binaries: feature yes, internal cache 0 (control 0, prefers it 0, precompiled 0), compressed "
       "0 -> pipeline cache (not an AMD driver)\n"},
      {ANV, {}, 0, 0, 0, 0, 1, 0, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {INTEL_OLD, {}, 0, 0, 0, 0, 0, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] vertex input: in each pipeline (Intel's older Windows driver: drew nothing with it)\n"},
      {MALI, {}, 1, 0, 0, 0, 1, 0,
       "[vk] command buffers release their memory at each begin: Arm's driver\n"
       "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {PANVK, {}, 0, 1, 0, 0, 0, 0,
       "[vk] command buffers reset once their submission completes: PanVK keeps a command buffer's shader scratch "
       "memory until its reset\n"
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] vertex input: in each pipeline (no VK_EXT_vertex_input_dynamic_state)\n"},
      {ADRENO, {}, 0, 0, 0, 0, 1, 0, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {LAVAPIPE, {}, 0, 0, 0, 0, 1, 0, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {MOLTENVK, {}, 0, 0, 1, 0, 1, 0, "[vk] ASTC decoded on the CPU (default for this GPU)\n"},
      // Switches.
      {NVIDIA, {.cb_release = "1", .cb_early_reset = "1"}, 1, 1, 0, 0, 1, 0,
       "[vk] command buffers release their memory at each begin (CORVHOST_VK_CB_RELEASE)\n"
       "[vk] command buffers reset once their submission completes: on (CORVHOST_VK_CB_EARLY_RESET)\n"
       "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {MALI, {.cb_release = "0"}, 0, 0, 0, 0, 1, 0, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {PANVK, {.cb_early_reset = "0"}, 0, 0, 0, 0, 0, 0,
       "[vk] command buffers reset once their submission completes: off (CORVHOST_VK_CB_EARLY_RESET)\n"
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] vertex input: in each pipeline (no VK_EXT_vertex_input_dynamic_state)\n"},
      {LAVAPIPE, {.cpu_astc = "1"}, 0, 0, 1, 0, 1, 0, "[vk] ASTC decoded on the CPU (CORVHOST_VK_CPU_ASTC)\n"},
      {MOLTENVK, {.cpu_astc = "0"}, 0, 0, 0, 0, 1, 0, "[vk] ASTC as the driver lists it (CORVHOST_VK_CPU_ASTC)\n"},
      {AMDVLK, {.pipeline_binary = "0"}, 0, 0, 0, 0, 1, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] pipeline binaries: feature yes, internal cache 1 (control 0, prefers it 0, precompiled 0), compressed "
       "1 -> pipeline cache (CORVHOST_VK_PIPELINE_BINARY=0)\n"},
      {RADV_APU, {.pipeline_binary = "1"}, 0, 0, 0, 1, 1, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] pipeline binaries: feature yes, internal cache 0 (control 0, prefers it 0, precompiled 0), compressed "
       "0 -> stored by us (cache/vk_binaries)\n"},
      {NVIDIA, {.pipeline_binary = "1"}, 0, 0, 0, 0, 1, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] pipeline binaries: no VK_KHR_pipeline_binary; pipeline cache\n"},
      {LAVAPIPE, {.dyn_vertex = "0"}, 0, 0, 0, 0, 0, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] vertex input: in each pipeline (CORVHOST_VK_DYN_VERTEX=0)\n"},
      {INTEL_OLD, {.dyn_vertex = "1"}, 0, 0, 0, 0, 1, 0, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {INTEL_OLD, {.dyn_vertex = ""}, 0, 0, 0, 0, 0, 0,
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] vertex input: in each pipeline (Intel's older Windows driver: drew nothing with it)\n"},
      {LAVAPIPE, {.gpl_probe = "1"}, 0, 0, 0, 0, 1, 1, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
      {RADV_APU, {.gpl_probe = "1"}, 0, 0, 0, 0, 1, 0,
       "[gpl] probe: the driver has no graphics pipeline library; skipped\n"
       "[vk] ASTC as the driver lists it (default for this GPU)\n"
       "[vk] pipeline binaries: feature yes, internal cache 0 (control 0, prefers it 0, precompiled 0), compressed "
       "0 -> pipeline cache (not an AMD driver)\n"},
  };
  for (const auto &r : rows) {
    plan_of p(facts(r.k), r.env);
    std::string got;
    // Keeps the lines of these five groups in the order the plan wrote them, so their relative
    // order is checked while other lines may come between them. rfind with position 0 can match
    // only at the start, which makes it a prefix test. Lines carry their own newline, so they are
    // appended without a separator.
    for (const std::string &l : p.p.lines)
      if (l.rfind("[vk] command buffers", 0) == 0 || l.rfind("[vk] ASTC", 0) == 0 ||
          l.rfind("[vk] pipeline binaries", 0) == 0 || l.rfind("[vk] vertex input", 0) == 0 ||
          l.rfind("[gpl]", 0) == 0)
        got += l;
    EXPECT_EQ(got, r.lines) << kind_name(r.k);
    EXPECT_EQ(p.p.cb_release, r.cb_release) << kind_name(r.k);
    EXPECT_EQ(p.p.cb_early_reset, r.cb_early_reset) << kind_name(r.k);
    EXPECT_EQ(p.p.cpu_astc, r.cpu_astc) << kind_name(r.k);
    EXPECT_EQ(p.p.pipeline_binaries, r.binaries) << kind_name(r.k);
    EXPECT_EQ(p.p.dyn_vertex, r.dyn_vertex) << kind_name(r.k);
    EXPECT_EQ(p.p.gpl, r.gpl) << kind_name(r.k);
  }
  // A listed extension without its feature.
  vk_device_facts f = facts(ANV);
  // Leaves the extension listed and takes away its feature, which gives a third reason text beside
  // the missing extension and the older Intel driver.
  f.vertex_input.vertexInputDynamicState = VK_FALSE;
  plan_of p(f, {});
  EXPECT_EQ(lines_with(p.p.lines, "[vk] vertex input"),
            "[vk] vertex input: in each pipeline (vertexInputDynamicState not supported)\n");
  // A plan that chose dynamic vertex input writes no line about it, as the NVIDIA row shows. These
  // two texts come from a separate function that takes the outcome as a bool, where false means
  // the entry point vkCmdSetVertexInputEXT was not found.
  EXPECT_EQ(vk_line_vertex_input(true), "[vk] vertex input: dynamic (VK_EXT_vertex_input_dynamic_state)\n");
  EXPECT_EQ(vk_line_vertex_input(false), "[vk] vertex input: in each pipeline (vkCmdSetVertexInputEXT missing)\n");
}

// Separates a missing extension from one whose features are off. RADV_APU lists extended dynamic
// state 3 and prints six zeros, while AMDVLK does not list it and prints "no extension".
TEST(DeviceDecisions, DriverLine) {
  const struct {
    kind k;
    const char *line;
  } rows[] = {
      {NVIDIA,
       "[vk] driver NVIDIA 550.54.14; graphics pipeline library: yes (fast linking yes, independent interpolation "
       "decoration no); vertex input dynamic state: yes; extended dynamic state 3: polygon mode 1, samples 0, alpha "
       "to coverage 0, blend enable 0, blend equation 0, write mask 1\n"},
      {AMDVLK,
       "[vk] driver AMD open-source driver 2024.Q4.1; graphics pipeline library: no extension; vertex input dynamic "
       "state: yes; extended dynamic state 3: no extension\n"},
      {RADV_APU,
       "[vk] driver radv Mesa 24.2.8; graphics pipeline library: no extension; vertex input dynamic state: yes; "
       "extended dynamic state 3: polygon mode 0, samples 0, alpha to coverage 0, blend enable 0, blend equation 0, "
       "write mask 0\n"},
      {PANVK,
       "[vk] driver panvk Mesa 25.0.0; graphics pipeline library: no extension; vertex input dynamic state: no "
       "extension; extended dynamic state 3: no extension\n"},
      {LAVAPIPE,
       "[vk] driver llvmpipe Mesa 22.3.6 (LLVM 15.0.6); graphics pipeline library: yes (fast linking yes, "
       "independent interpolation decoration yes); vertex input dynamic state: yes; extended dynamic state 3: "
       "polygon mode 1, samples 1, alpha to coverage 1, blend enable 1, blend equation 1, write mask 1\n"},
  };
  for (const auto &r : rows) {
    plan_of p(facts(r.k), {});
    EXPECT_EQ(lines_with(p.p.lines, "[vk] driver"), r.line) << kind_name(r.k);
  }
  // A driver that fills its name to the last byte is not read past.
  vk_device_facts f = facts(LAVAPIPE);
  // Fills the whole array and so leaves no terminating zero. In Vulkan's structure driverInfo
  // follows driverName directly, so reading on would run into the text "Mesa ..." without a space
  // between them.
  memset(f.driver.driverName, 'x', sizeof f.driver.driverName);
  plan_of p(f, {});
  // The prefix "[vk] driver " is 12 characters long, so the name must start at index 12. The
  // search text is exactly VK_MAX_DRIVER_NAME_SIZE letters and then " Mesa", which matches there
  // only if the name was cut at the array's end.
  EXPECT_EQ(lines_with(p.p.lines, "[vk] driver").find(std::string(VK_MAX_DRIVER_NAME_SIZE, 'x') + " Mesa"), 12u);
}

// Features that are missing are written as OFF in capitals so that they stand out from the
// lower-case "on". NVIDIA's 4095 MB is what a 32-bit byte count gives when it is cut to whole
// megabytes: 4294967295 / 1048576 is just under 4096.
TEST(DeviceDecisions, DeviceAndFeatureLines) {
  const struct {
    kind k;
    const char *lines;
  } rows[] = {
      {LAVAPIPE,
       "[vk] gpu: vendor 0x10005 device 0, CPU, api 1.3.230, driver version 0x1\n"
       "[vk] features: BC textures on, 64-bit integers on, geometry shaders on, storage image writes without format "
       "on, vertex/fragment stores on, robust buffers on, custom border colours on, instance divisors on, host "
       "memory import on, dual-source blending on, line fill on, anisotropy on, mirror clamp on, cube arrays on; max "
       "storage buffer 128 MB, push constants 128 bytes\n"},
      {MALI,
       "[vk] gpu: vendor 0x13b5 device 0x1234, integrated, api 1.3.247, driver version 0x2000\n"
       "[vk] features: BC textures OFF, 64-bit integers on, geometry shaders OFF, storage image writes without "
       "format on, vertex/fragment stores on, robust buffers on, custom border colours on, instance divisors on, "
       "host memory import on, dual-source blending OFF, line fill on, anisotropy on, mirror clamp on, cube arrays "
       "on; max storage buffer 128 MB, push constants 128 bytes\n"},
      {ADRENO,
       "[vk] warning: no shaderInt64 (64-bit address math in shaders)\n"
       "[vk] gpu: vendor 0x5143 device 0x1234, integrated, api 1.3.128, driver version 0x2000\n"
       "[vk] features: BC textures on, 64-bit integers OFF, geometry shaders OFF, storage image writes without "
       "format on, vertex/fragment stores on, robust buffers on, custom border colours on, instance divisors on, "
       "host memory import OFF, dual-source blending on, line fill on, anisotropy on, mirror clamp on, cube arrays "
       "on; max storage buffer 128 MB, push constants 128 bytes\n"},
      {NVIDIA,
       "[vk] gpu: vendor 0x10de device 0x1234, discrete, api 1.3.277, driver version 0x2000\n"
       "[vk] features: BC textures on, 64-bit integers on, geometry shaders on, storage image writes without format "
       "on, vertex/fragment stores on, robust buffers on, custom border colours on, instance divisors on, host "
       "memory import on, dual-source blending on, line fill on, anisotropy on, mirror clamp on, cube arrays on; max "
       "storage buffer 4095 MB, push constants 256 bytes\n"},
  };
  for (const auto &r : rows) {
    plan_of p(facts(r.k), {});
    // Collects the three kinds in a fixed order, whatever order the plan wrote them in. A GPU that
    // should have no warning is covered too, because an unexpected one would appear in front of
    // its expected text.
    EXPECT_EQ(lines_with(p.p.lines, "[vk] warning") + lines_with(p.p.lines, "[vk] gpu:") +
                  lines_with(p.p.lines, "[vk] features"),
              r.lines)
        << kind_name(r.k);
  }
}

// Every line of one device, in the order the runtime writes them.
TEST(DeviceDecisions, AllLinesOfLavapipeInOrder) {
  plan_of p(facts(LAVAPIPE), {});
  std::string all;
  for (const std::string &l : p.p.lines) all += l;
  EXPECT_EQ(all,
            "[vk] lean usage off, SMAA stencil off, per-frame target clears on (not an integrated GPU)\n"
            "[vk] driver llvmpipe Mesa 22.3.6 (LLVM 15.0.6); graphics pipeline library: yes (fast linking yes, "
            "independent interpolation decoration yes); vertex input dynamic state: yes; extended dynamic state 3: "
            "polygon mode 1, samples 1, alpha to coverage 1, blend enable 1, blend equation 1, write mask 1\n"
            "[vk] ASTC as the driver lists it (default for this GPU)\n"
            "[vk] gpu: vendor 0x10005 device 0, CPU, api 1.3.230, driver version 0x1\n"
            "[vk] features: BC textures on, 64-bit integers on, geometry shaders on, storage image writes without "
            "format on, vertex/fragment stores on, robust buffers on, custom border colours on, instance divisors "
            "on, host memory import on, dual-source blending on, line fill on, anisotropy on, mirror clamp on, cube "
            "arrays on; max storage buffer 128 MB, push constants 128 bytes\n");
}

// ---- executor defaults ------------------------------------------------------

TEST(ExecutorDefaults, ByGpu) {
  const struct {
    kind k;
    vk_env env;
    // stack_vars is the opposite of its switch stack_arrays: "0" on NVIDIA gives 1, and "1" on ANV
    // gives 0. quad follows from subgroup support in fragment shaders, which is bit 0x10 of the
    // stage mask: MALI's 0x20 lacks it and gets derivatives, LAVAPIPE's 0x30 has it and gets
    // shuffles. The quad_deriv switch wins over both.
    uint8_t timer, stack_vars, structured, push, quad, tint, minmax;
    // nullptr means that the row checks the flags alone. Where text is given it is the full log of
    // the executor plan, including the lines for values left at their default.
    const char *lines;
  } rows[] = {
      {NVIDIA, {}, 1, 0, 0, 0, 0, 0, 0,
       "[vk] shader branch stacks as arrays (default for this GPU)\n"
       "[vk] structured shaders off (default for this GPU)\n"
       "[vk] constant-buffer push constants off (default for this GPU)\n"
       "[vk] fragment quad shuffles as subgroup shuffles (the driver has them in fragment shaders; subgroup stages "
       "0x3f, operations 0xff)\n"
       "[vk] recolour variants off (default for this GPU)\n"
       "[vk] fast min / max off (default here)\n"},
      {AMDVLK, {}, 1, 0, 0, 0, 0, 0, 0, nullptr},
      {RADV_APU, {}, 1, 0, 0, 0, 0, 0, 0, nullptr},
      {ANV, {}, 1, 1, 0, 0, 0, 0, 0,
       "[vk] shader branch stacks as variables (default for this GPU)\n"
       "[vk] structured shaders off (default for this GPU)\n"
       "[vk] constant-buffer push constants off (default for this GPU)\n"
       "[vk] fragment quad shuffles as subgroup shuffles (the driver has them in fragment shaders; subgroup stages "
       "0x3f, operations 0xff)\n"
       "[vk] recolour variants off (default for this GPU)\n"
       "[vk] fast min / max off (default here)\n"},
      {INTEL_OLD, {}, 1, 1, 0, 0, 0, 0, 0, nullptr},
      // Arm without any switch: structured shaders, push constants and
      // recolour variants on, branch stacks as arrays.
      {MALI, {}, 1, 0, 1, 1, 1, 1, 0,
       "[vk] shader branch stacks as arrays (default for this GPU)\n"
       "[vk] structured shaders on (default for this GPU)\n"
       "[vk] constant-buffer push constants on (default for this GPU)\n"
       "[vk] fragment quad shuffles through derivatives (the driver has no subgroups in fragment shaders; subgroup "
       "stages 0x20, operations 0xff)\n"
       "[vk] recolour variants on (default for this GPU)\n"
       "[vk] fast min / max off (default here)\n"},
      {PANVK, {}, 1, 0, 1, 1, 0, 1, 0, nullptr},
      {ADRENO, {}, 1, 0, 1, 1, 0, 1, 0, nullptr},
      {LAVAPIPE, {}, 1, 0, 0, 0, 0, 0, 0,
       "[vk] shader branch stacks as arrays (default for this GPU)\n"
       "[vk] structured shaders off (default for this GPU)\n"
       "[vk] constant-buffer push constants off (default for this GPU)\n"
       "[vk] fragment quad shuffles as subgroup shuffles (the driver has them in fragment shaders; subgroup stages "
       "0x30, operations 0xbf)\n"
       "[vk] recolour variants off (default for this GPU)\n"
       "[vk] fast min / max off (default here)\n"},
      {MOLTENVK, {}, 1, 0, 0, 0, 0, 0, 0, nullptr},
      // Switches.
      {NVIDIA, {.stack_arrays = "0"}, 1, 1, 0, 0, 0, 0, 0, nullptr},
      {ANV, {.stack_arrays = "1"}, 1, 0, 0, 0, 0, 0, 0, nullptr},
      {NVIDIA, {.gpu_timer = "0"}, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {NVIDIA, {.gpu_timer = ""}, 1, 0, 0, 0, 0, 0, 0, nullptr},
      {MALI, {.structure = "0", .push_cb = "0", .tint_branch = "0"}, 1, 0, 0, 0, 1, 0, 0,
       "[vk] shader branch stacks as arrays (default for this GPU)\n"
       "[vk] structured shaders off (CORVHOST_VK_STRUCTURE)\n"
       "[vk] constant-buffer push constants off (CORVHOST_VK_PUSH_CB)\n"
       "[vk] fragment quad shuffles through derivatives (the driver has no subgroups in fragment shaders; subgroup "
       "stages 0x20, operations 0xff)\n"
       "[vk] recolour variants off (CORVHOST_VK_TINT_BRANCH)\n"
       "[vk] fast min / max off (default here)\n"},
      {LAVAPIPE, {.quad_deriv = "1", .fast_minmax = "1"}, 1, 0, 0, 0, 1, 0, 1,
       "[vk] shader branch stacks as arrays (default for this GPU)\n"
       "[vk] structured shaders off (default for this GPU)\n"
       "[vk] constant-buffer push constants off (default for this GPU)\n"
       "[vk] fragment quad shuffles through derivatives (CORVHOST_VK_QUAD_DERIV; subgroup stages 0x30, operations "
       "0xbf)\n"
       "[vk] recolour variants off (default for this GPU)\n"
       "[vk] fast min / max on (CORVHOST_VK_FAST_MINMAX)\n"},
      {MALI, {.quad_deriv = "0"}, 1, 0, 1, 1, 0, 1, 0, nullptr},
  };
  for (const auto &r : rows) {
    const vk_exec_plan p = vk_plan_exec(facts(r.k), r.env);
    EXPECT_EQ(p.gpu_timer_wanted, r.timer) << kind_name(r.k);
    EXPECT_EQ(p.stack_vars, r.stack_vars) << kind_name(r.k);
    EXPECT_EQ(p.structured, r.structured) << kind_name(r.k);
    EXPECT_EQ(p.push_cb, r.push) << kind_name(r.k);
    EXPECT_EQ(p.quad_deriv, r.quad) << kind_name(r.k);
    EXPECT_EQ(p.tint_branch, r.tint) << kind_name(r.k);
    EXPECT_EQ(p.fast_minmax, r.minmax) << kind_name(r.k);
    // The guard is needed because comparing a std::string with a null char pointer is undefined.
    if (r.lines) {
      std::string all;
      for (const std::string &l : p.lines) all += l;
      EXPECT_EQ(all, r.lines) << kind_name(r.k);
    }
  }
}

// From the LAVAPIPE facts, which give a timer in the table above, each copy loses one requirement.
// Losing any one of them must be enough to turn the timer off.
TEST(ExecutorDefaults, GpuTimerNeedsTimestampsEverywhere) {
  vk_device_facts no_bits = facts(LAVAPIPE);
  // Zero valid bits means in Vulkan that the queue family cannot write timestamps.
  no_bits.ts_bits = 0;
  vk_device_facts graphics_only = facts(LAVAPIPE);
  // Without this limit Vulkan does not promise timestamps on all graphics and compute queues, so
  // having bits on one family is not enough.
  graphics_only.props.limits.timestampComputeAndGraphics = VK_FALSE;
  vk_device_facts no_period = facts(LAVAPIPE);
  // The period is the number of nanoseconds per tick. With 0, any difference between two
  // timestamps would come out as no time at all.
  no_period.props.limits.timestampPeriod = 0;
  for (const vk_device_facts &f : {no_bits, graphics_only, no_period})
    EXPECT_FALSE(vk_plan_exec(f, {}).gpu_timer_wanted);
  EXPECT_FALSE(vk_plan_exec(facts(LAVAPIPE), {.gpu_timer = "0"}).gpu_timer_wanted);
  // The switch is read as a number and not compared with "1", so "2" counts as on.
  EXPECT_TRUE(vk_plan_exec(facts(LAVAPIPE), {.gpu_timer = "2"}).gpu_timer_wanted);
  // The text takes a bool and not the plan, whose field says only that a timer is wanted. The log
  // can so state what was really set up.
  EXPECT_EQ(vk_line_gpu_timer(true), "[vk] GPU timer on (dynamic resolution goes by GPU time)\n");
  EXPECT_EQ(vk_line_gpu_timer(false), "[vk] GPU timer off (dynamic resolution goes by frame times)\n");
  EXPECT_TRUE(vk_plan_exec(facts(LAVAPIPE), {.prof = "1"}).prof);
  EXPECT_FALSE(vk_plan_exec(facts(LAVAPIPE), {.prof = ""}).prof);
}

// ---- device and queue family choice -----------------------------------------

TEST(DeviceChoice, ScoresAndOrder) {
  const uint32_t v12 = VK_MAKE_API_VERSION(0, 1, 2, 0), v13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
  const auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
  const struct {
    const char *name;
    std::vector<vk_gpu_candidate> gpus;
    vk_env env;
    // The index into gpus, or -1 when no candidate is eligible. A switch that names an ineligible
    // device does not cause a failure: with gpu "0" naming a 1.2 device, the normal choice runs
    // and returns 1.
    int want;
  } rows[] = {
      {"only the second is 1.3", {{"a", v12, discrete}, {"b", v13, integrated}}, {}, 1},
      {"discrete over integrated", {{"a", v13, integrated}, {"b", v13, discrete}}, {}, 1},
      {"integrated over CPU", {{"a", v13, cpu}, {"b", v13, integrated}}, {}, 1},
      {"CORVHOST_GPU picks an integrated 1.3 device", {{"a", v13, integrated}, {"b", v13, discrete}}, {.gpu = "0"}, 0},
      {"CORVHOST_GPU naming a 1.2 device is ignored", {{"a", v12, discrete}, {"b", v13, integrated}}, {.gpu = "0"}, 1},
      {"CORVHOST_GPU empty is unset", {{"a", v13, discrete}, {"b", v13, integrated}}, {.gpu = ""}, 0},
      {"equal scores: the first", {{"a", v13, discrete}, {"b", v13, discrete}}, {}, 0},
      {"no 1.3 device", {{"a", v12, discrete}}, {}, -1},
      {"no device", {}, {}, -1},
  };
  for (const auto &r : rows) {
    std::vector<std::string> lines;
    // The row without devices passes a count of 0 along with data() of an empty vector, which may
    // be null, so the function must not read the array in that case.
    EXPECT_EQ(vk_choose_gpu(r.gpus.data(), (uint32_t)r.gpus.size(), r.env, lines), r.want) << r.name;
    // One line for each candidate, including those that are too old to be chosen, so the log shows
    // what was there to choose from.
    EXPECT_EQ(lines.size(), r.gpus.size()) << r.name;
  }
  std::vector<std::string> lines;
  const vk_gpu_candidate two[] = {{"Old GPU", VK_MAKE_API_VERSION(0, 1, 2, 198), discrete},
                                  {"llvmpipe", VK_MAKE_API_VERSION(0, 1, 3, 230), cpu}};
  // The returned index is not looked at, as this call is made for the text. The 1.2 device must be
  // listed with its index and its full version, patch number included: 1.2.198.
  vk_choose_gpu(two, 2, {}, lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[vk] gpu 0: Old GPU (api 1.2.198)\n");
  EXPECT_EQ(lines[1], "[vk] gpu 1: llvmpipe (api 1.3.230)\n");
}

// One family has to do graphics, compute and present together, and the first that does is taken.
// Extra abilities do no harm: in the first row family 0 lacks compute and family 1, which also has
// transfer, is chosen.
TEST(DeviceChoice, QueueFamilyNeedsGraphicsComputeAndPresent) {
  const VkQueueFlags g = VK_QUEUE_GRAPHICS_BIT, c = VK_QUEUE_COMPUTE_BIT, t = VK_QUEUE_TRANSFER_BIT;
  const struct {
    const char *name;
    std::vector<vk_family_candidate> families;
    // The index of the family, or -1 when the abilities exist only spread over several families,
    // as in the last row.
    int want;
  } rows[] = {
      {"graphics without compute is skipped though it presents", {{g, true}, {g | c | t, true}}, 1},
      {"no present", {{g | c, false}, {g | c, true}}, 1},
      {"the first that fits", {{c, true}, {g | c, true}, {g | c, true}}, 1},
      {"none", {{g, true}, {c, true}, {g | c, false}}, -1},
  };
  for (const auto &r : rows)
    EXPECT_EQ(vk_choose_family(r.families.data(), (uint32_t)r.families.size()), r.want) << r.name;
}

// ---- instance -----------------------------------------------------------------

TEST(InstancePlan, ExtensionsAndValidation) {
  // One array serves all rows, and window_count says how much of it is passed. The first two names
  // are distinct and the other fourteen are the same filler. With a count of 16 the plan keeps 14
  // entries, so the limit counts entries and does not merge duplicates.
  const char *window[16] = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
  for (int i = 2; i < 16; i++) window[i] = "VK_KHR_extra";
  const struct {
    const char *name;
    uint32_t window_count;
    bool loader_debug_utils;
    vk_env env;
    // Window extensions plus one for debug utils when it is enabled. Two window names with the
    // loader's debug utils give 3, and no window names with required validation give 1.
    size_t count;
    // validation_stop alone sets both validation and required, so it need not be combined with the
    // validation switch. Validation in turn enables debug utils even when the loader does not list
    // the extension.
    bool debug_utils, validation, required;
  } rows[] = {
      {"the loader's debug utils", 2, true, {}, 3, true, false, false},
      {"no debug utils", 2, false, {}, 2, false, false, false},
      {"validation asks for them", 2, false, {.validation = "1"}, 3, true, true, false},
      {"required validation", 0, false, {.validation_stop = "1"}, 1, true, true, true},
      {"an empty switch is unset", 0, false, {.validation = ""}, 0, false, false, false},
      {"at most 14 window extensions", 16, false, {}, 14, false, false, false},
  };
  for (const auto &r : rows) {
    const vk_instance_plan p = vk_plan_instance(window, r.window_count, r.loader_debug_utils, r.env);
    EXPECT_EQ(p.extensions.size(), r.count) << r.name;
    EXPECT_EQ(p.debug_utils, r.debug_utils) << r.name;
    // Debug utils must come last exactly when its flag is set. The test for an empty list has to
    // come first, because back() on an empty vector is undefined and one row expects no extensions
    // at all.
    EXPECT_EQ(!p.extensions.empty() && p.extensions.back() == "VK_EXT_debug_utils", r.debug_utils) << r.name;
    EXPECT_EQ(p.validation, r.validation) << r.name;
    EXPECT_EQ(p.required, r.required) << r.name;
  }
  // Without the layer the extension stays only when the loader lists it.
  const vk_instance_plan asked = vk_plan_instance(window, 2, false, {.validation = "1"});
  // The second argument says whether the loader itself lists debug utils. In asked the extension
  // was there only for validation, so with false it has to go along with the layer, leaving the
  // two window extensions. It returns a new plan and leaves asked as it was.
  const vk_instance_plan dropped = vk_plan_instance_without_layer(asked, false);
  EXPECT_FALSE(dropped.validation);
  EXPECT_EQ(dropped.extensions, std::vector<std::string>({"VK_KHR_surface", "VK_KHR_xlib_surface"}));
  // The same step with the loader listing the extension: dropping validation must not take away
  // debug utils, which works without the layer.
  const vk_instance_plan kept = vk_plan_instance_without_layer(vk_plan_instance(window, 2, true, {.validation = "1"}), true);
  EXPECT_EQ(kept.extensions.back(), "VK_EXT_debug_utils");
}

// Two questions that must not be mixed up. vk_env_set asks whether the user gave a value,
// vk_env_on whether that value is a number other than 0. For "0" the first is true and the second
// false, which is how a switch can force a default off instead of leaving it alone.
TEST(Switches, SetMeansPresentAndNotEmpty) {
  EXPECT_FALSE(vk_env_set(nullptr));
  EXPECT_FALSE(vk_env_set(""));
  EXPECT_TRUE(vk_env_set("0"));
  EXPECT_FALSE(vk_env_on("0"));
  EXPECT_FALSE(vk_env_on("yes"));  // a plain decimal parse: no number is 0
  EXPECT_TRUE(vk_env_on("2"));
  // Leading spaces are skipped before the number is read.
  EXPECT_TRUE(vk_env_on(" 1"));
  EXPECT_EQ(vk_ext_find("VK_EXT_device_fault"), VKX_DEVICE_FAULT);
  // Only the complete name matches, so one extra letter at the end gives -1. As -1 is no valid
  // extension index, a caller has to check for it before turning the result into a mask bit.
  EXPECT_EQ(vk_ext_find("VK_EXT_device_faults"), -1);
  EXPECT_EQ(vk_ext_find(nullptr), -1);
}

}  // namespace
