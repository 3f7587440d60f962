// Device decisions over one facts record; see vk_facts.h. Every text here is
// a log line the runtime writes as it stands.
#include "nvn/vulkan/device/vk_facts.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// PCI vendor numbers, the form in which Vulkan reports them in vendorID.
constexpr uint32_t k_vendor_amd = 0x1002;
constexpr uint32_t k_vendor_intel = 0x8086;
constexpr uint32_t k_vendor_arm = 0x13B5;
constexpr uint32_t k_vendor_qualcomm = 0x5143;

// The guest heap is 0xD0000000 bytes; a whole import of it needs 3584 MB.
constexpr uint64_t k_guest_heap_size = 0xD0000000ull;
// One byte under 0xE0000000, which is 3584 MB, so "at most this" means "less than 3584 MB". That
// is 256 MB more than the 3328 MB of the guest heap.
constexpr uint64_t k_whole_import_limit = 0xDFFFFFFFull;
// Used only in the log line, and has to be kept in step with the limit above.
constexpr uint64_t k_whole_import_mb = 3584;
constexpr uint64_t k_large_heap = 6979321856ull;  // 6.5 GiB

// Indexed by vk_ext_id, so the order must match the enum: vk_ext_find returns the index as the id.
// The ids must stay below 32, because vk_facts_gather shifts 1u by them. The strings live as long
// as the process, which lets a plan's extension list hold bare pointers to them.
const char *const k_ext_names[VKX_COUNT] = {
    "VK_KHR_swapchain",
    "VK_EXT_custom_border_color",
    "VK_EXT_vertex_attribute_divisor",
    "VK_EXT_external_memory_host",
    "VK_EXT_device_fault",
    "VK_EXT_device_address_binding_report",
    "VK_EXT_memory_budget",
    "VK_KHR_maintenance5",
    "VK_KHR_pipeline_binary",
    "VK_EXT_vertex_input_dynamic_state",
    "VK_KHR_pipeline_library",
    "VK_EXT_graphics_pipeline_library",
    "VK_KHR_pipeline_executable_properties",
    "VK_EXT_extended_dynamic_state3",
};

// Formats one line and appends it to out. Text that does not fit the stack buffer is formatted a
// second time into a string of the right size, so no line is cut short. The attribute has the
// compiler check the arguments against the format. A formatting error adds nothing.
__attribute__((format(printf, 2, 3))) void addf(std::vector<std::string> &out, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // n does not count the terminating zero, so 1023 characters still fit the buffer and 1024 do
  // not.
  if ((size_t)n < sizeof buf) {
    out.emplace_back(buf, (size_t)n);
    return;
  }
  std::string big((size_t)n, '\0');
  // The first vsnprintf used up ap, so the argument list has to be started again.
  va_start(ap, fmt);
  // A std::string keeps room for a terminator after its n characters, and that is where vsnprintf
  // puts its zero.
  vsnprintf(big.data(), big.size() + 1, fmt, ap);
  va_end(ap);
  out.push_back(std::move(big));
}

const char *on_off(bool v) { return v ? "on" : "off"; }
// Differs from on_off only in its capitals, which end up in the log as they stand, so the two
// cannot be swapped freely.
const char *on_OFF(bool v) { return v ? "on" : "OFF"; }
const char *yes_no(bool v) { return v ? "yes" : "no"; }

// Driver names are fixed-size arrays filled by the driver; never read past them.
bool name_has(const char (&name)[VK_MAX_DRIVER_NAME_SIZE], const char *needle) {
  // One byte longer than the array, so that a name filling all of it without a terminator still
  // ends inside the copy and strstr stops there.
  char copy[VK_MAX_DRIVER_NAME_SIZE + 1];
  memcpy(copy, name, sizeof name);
  copy[sizeof name] = 0;
  return strstr(copy, needle) != nullptr;
}
bool device_name_has(const vk_device_facts &f, const char *needle) {
  char copy[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE + 1];
  memcpy(copy, f.props.deviceName, sizeof f.props.deviceName);
  copy[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE] = 0;
  return strstr(copy, needle) != nullptr;
}

// RADV names itself "radv" and puts "RADV" into the device name.
bool is_radv(const vk_device_facts &f) {
  // strstr minds upper and lower case, so a driver that calls itself "radv" is recognised by its
  // ID or by the device name. Any one of the three tests is enough.
  return f.driver.driverID == VK_DRIVER_ID_MESA_RADV || name_has(f.driver.driverName, "RADV") ||
         device_name_has(f, "RADV");
}
// Serves as the default for decoding ASTC on the processor in vk_plan_device.
bool is_moltenvk(const vk_device_facts &f) {
  return f.driver.driverID == VK_DRIVER_ID_MOLTENVK || name_has(f.driver.driverName, "MoltenVK");
}

// The names follow the values 0 to 4 of VkPhysicalDeviceType. The unsigned cast turns a negative
// value into a large one, so that it gives "?" too.
const char *type_name(VkPhysicalDeviceType t) {
  static const char *const names[] = {"other", "integrated", "discrete", "virtual", "CPU"};
  return (uint32_t)t < 5 ? names[t] : "?";
}

// A heap has a host-visible memory type.
bool heap_host_visible(const VkPhysicalDeviceMemoryProperties &m, uint32_t heap) {
  // The second bound is the array's fixed size, so a count that is too large cannot lead the loop
  // past the end.
  for (uint32_t i = 0; i < m.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++)
    if (m.memoryTypes[i].heapIndex == heap && (m.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
      return true;
  return false;
}

// The guest-heap strategy: lazily imported chunks, one whole import, or
// neither (the shaders then see copies).
void decide_guest_heap(const vk_device_facts &f, const vk_env &env, vk_device_plan &p) {
  // Both false stands for the copies. At most one of the two becomes true in the branches below.
  bool lazy = false, whole = false;
  const bool radv = is_radv(f);
  // CORVHOST_VK_GMEM_LAZY decides alone when it is set: 1 gives chunks and 0 gives copies, without
  // a look at limits or heaps. CORVHOST_VK_NO_GMEM comes next and leaves both flags false whatever
  // its value, even "0".
  if (vk_env_set(env.gmem_lazy)) {
    lazy = vk_env_on(env.gmem_lazy);
  } else if (vk_env_set(env.no_gmem)) {
  } else if (f.props.limits.maxStorageBufferRange < k_guest_heap_size ||
             (f.integrated() && f.props.vendorID == k_vendor_amd)) {
    // A range limit under 0xD0000000, say 128 MB, means that one storage buffer cannot cover the
    // guest heap, so it has to be split. AMD's integrated GPUs take the same way whatever their
    // limit.
    lazy = true;
  } else {
    const VkPhysicalDeviceMemoryProperties &m = f.memory;
    const uint32_t heaps = m.memoryHeapCount < VK_MAX_MEMORY_HEAPS ? m.memoryHeapCount : VK_MAX_MEMORY_HEAPS;
    int best = -1;
    // The first pass looks only at host-visible heaps outside device memory. The second runs when
    // that found none and accepts any host-visible heap, as on a GPU whose memory is all
    // device-local. The largest heap wins, and of equal ones the first.
    for (int pass = 0; pass < 2 && best < 0; pass++) {
      for (uint32_t h = 0; h < heaps; h++) {
        if (!heap_host_visible(m, h)) continue;
        if (pass == 0 && (m.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        if (best < 0 || m.memoryHeaps[h].size > m.memoryHeaps[best].size) best = (int)h;
      }
    }
    uint64_t avail = 0;
    if (best >= 0) {
      const uint64_t size = m.memoryHeaps[best].size, budget = f.heap_budget[best];
      // A budget of 0 means unknown, and one at or above the size adds nothing, so the size counts
      // in both cases. A heap of 8192 MB with a budget of 3000 MB gives 3000 MB, which is under
      // the 3584 MB needed and leads to chunks.
      avail = budget && budget < size ? budget : size;
      if (avail <= k_whole_import_limit) {
        addf(p.lines,
             "[vk] guest heap: memory heap %d holds %llu MB (size %llu, budget %llu), one import needs %llu MB: "
             "imported in chunks as the game binds them\n",
             best, (unsigned long long)(avail >> 20), (unsigned long long)(size >> 20),
             (unsigned long long)(budget >> 20), (unsigned long long)k_whole_import_mb);
        lazy = true;
      }
    }
    if (!lazy) {
      // From 3584 MB to just under 6.5 GiB the whole import is chosen. At 6.5 GiB and above, or
      // with no host-visible heap, it is chosen only if CORVHOST_VK_SIM_HEAP_OOM is on. RADV gets
      // chunks in either case.
      if (best >= 0 && avail < k_large_heap) {
        if (radv)
          lazy = true;
        else
          whole = true;
      } else {
        if (radv)
          lazy = true;
        else
          whole = vk_env_on(env.sim_heap_oom);
      }
    }
  }
  const bool bda = f.v12.bufferDeviceAddress;
  // Records the choice before host import and device addresses are taken into account, so it can
  // be 1 while gmem_one_import is 0.
  p.gmem_whole_tried = whole;
  p.gmem_lazy = lazy;
  p.gmem_one_import = whole && !lazy && p.host_import && bda;
  // This also decides whether bufferDeviceAddress is enabled on the device: it stays off when the
  // shaders work on copies.
  p.gmem_bda = (p.gmem_one_import || p.gmem_lazy) && bda;
}

}  // namespace

// An id at or past VKX_COUNT gives "?" instead of a read beyond the table.
const char *vk_ext_name(vk_ext_id id) { return id < VKX_COUNT ? k_ext_names[id] : "?"; }

// Compares whole names, case included. Null and unknown names give -1, so callers must test the
// result before using it as an id.
int vk_ext_find(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < VKX_COUNT; i++)
    if (strcmp(name, k_ext_names[i]) == 0) return i;
  return -1;
}

void vk_facts_init(vk_device_facts &f) {
  // Clears the record as raw bytes, so it has to remain a plain struct without members that own
  // memory.
  memset(&f, 0, sizeof f);
  // Vulkan identifies a chained record by its sType alone. The types are set here once, so
  // vk_facts_gather can link the records without filling in anything more.
  f.driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  f.subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
  f.gpl_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT;
  f.binary_props.sType = VK_STYPE_PIPELINE_BINARY_PROPERTIES;
  f.v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
  f.v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  f.v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  f.border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
  f.divisor.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT;
  f.fault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
  f.binding_report.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT;
  f.vertex_input.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT;
  f.gpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT;
  f.eds3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
  f.binary.sType = VK_STYPE_PIPELINE_BINARY_FEATURES;
  f.maintenance5.sType = VK_STYPE_MAINTENANCE5_FEATURES;
  f.exec_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR;
}

// A variable that is present but empty counts as not set, so it leaves the default in place.
bool vk_env_set(const char *v) { return v && *v; }
// atoi reads a leading number only: "1" is on, "0" is off, and a word such as "yes" reads as 0 and
// is off too. Callers that use vk_env_set alone treat even "0" as a request.
bool vk_env_on(const char *v) { return vk_env_set(v) && atoi(v) != 0; }

// getenv returns null for a missing variable and otherwise a pointer to the environment's own
// text. The record holds no copies, so the environment must not be changed while one is in use.
vk_env vk_env_read(void) {
  vk_env e;
  e.gpu = getenv("CORVHOST_GPU");
  e.validation = getenv("CORVHOST_VK_VALIDATION");
  e.validation_stop = getenv("CORVHOST_VK_VALIDATION_STOP");
  e.lean_usage = getenv("CORVHOST_VK_LEAN_USAGE");
  e.smaa_stencil = getenv("CORVHOST_VK_SMAA_STENCIL");
  e.no_frame_clear = getenv("CORVHOST_NO_FRAME_CLEAR");
  e.no_host_import = getenv("CORVHOST_VK_NO_HOST_IMPORT");
  e.gpl_probe = getenv("CORVHOST_VK_GPL_PROBE");
  e.shader_stats = getenv("CORVHOST_VK_SHADER_STATS");
  e.cb_release = getenv("CORVHOST_VK_CB_RELEASE");
  e.cb_early_reset = getenv("CORVHOST_VK_CB_EARLY_RESET");
  e.cpu_astc = getenv("CORVHOST_VK_CPU_ASTC");
  e.pipeline_binary = getenv("CORVHOST_VK_PIPELINE_BINARY");
  e.dyn_vertex = getenv("CORVHOST_VK_DYN_VERTEX");
  e.gmem_lazy = getenv("CORVHOST_VK_GMEM_LAZY");
  e.no_gmem = getenv("CORVHOST_VK_NO_GMEM");
  e.sim_heap_oom = getenv("CORVHOST_VK_SIM_HEAP_OOM");
  e.prof = getenv("CORVHOST_VK_PROF");
  e.gpu_timer = getenv("CORVHOST_VK_GPU_TIMER");
  e.stack_arrays = getenv("CORVHOST_VK_STACK_ARRAYS");
  e.structure = getenv("CORVHOST_VK_STRUCTURE");
  e.push_cb = getenv("CORVHOST_VK_PUSH_CB");
  e.quad_deriv = getenv("CORVHOST_VK_QUAD_DERIV");
  e.tint_branch = getenv("CORVHOST_VK_TINT_BRANCH");
  e.fast_minmax = getenv("CORVHOST_VK_FAST_MINMAX");
  return e;
}

vk_instance_plan vk_plan_instance(const char *const *window_exts, uint32_t count, bool loader_debug_utils,
                                  const vk_env &env) {
  vk_instance_plan p;
  // CORVHOST_VK_VALIDATION_STOP turns validation on and makes it required, while
  // CORVHOST_VK_VALIDATION only asks for it. Both count by being set, so the value "0" turns
  // validation on as well.
  p.required = vk_env_set(env.validation_stop);
  p.validation = p.required || vk_env_set(env.validation);
  // Null entries are skipped but still use up one of the 14 places. With a count of 0 the array is
  // not touched and may be null, as it is for a headless start.
  for (uint32_t i = 0; i < count && i < 14; i++)
    if (window_exts[i]) p.extensions.emplace_back(window_exts[i]);
  // Validation asks for debug utils even if the loader did not list it, because the validation
  // layer brings the extension along.
  if (p.validation || loader_debug_utils) {
    bool present = false;
    // The window's own list may contain it already, and the name should not be passed twice.
    for (const std::string &e : p.extensions) present |= e == VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    if (!present) p.extensions.emplace_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    p.debug_utils = true;
  }
  return p;
}

vk_instance_plan vk_plan_instance_without_layer(const vk_instance_plan &in, bool loader_debug_utils) {
  vk_instance_plan p = in;
  p.validation = false;
  // With the layer gone the extension is available only if the loader has it. Otherwise its name
  // must be removed, or the second attempt would fail for a missing extension.
  if (!loader_debug_utils) {
    std::vector<std::string> kept;
    for (const std::string &e : p.extensions)
      if (e != VK_EXT_DEBUG_UTILS_EXTENSION_NAME) kept.push_back(e);
    p.extensions.swap(kept);
    p.debug_utils = false;
  }
  return p;
}

// Logs and scores each device and returns the index of the best, or -1 when none has Vulkan 1.3.
// With an integrated GPU at 0 (score 2) and a discrete one at 1 (score 3) the result is 1;
// CORVHOST_GPU=0 raises the first to 100 and makes it 0.
int vk_choose_gpu(const vk_gpu_candidate *gpus, uint32_t count, const vk_env &env, std::vector<std::string> &lines) {
  const bool named = vk_env_set(env.gpu);
  // The variable is an index into the list, not a name. Text that is not a number reads as 0 and
  // so means the first device.
  const long wanted = named ? atol(env.gpu) : -1;
  int best = -1, best_score = 0;
  for (uint32_t i = 0; i < count; i++) {
    const vk_gpu_candidate &g = gpus[i];
    // A driver's name array need not end inside the array.
    const char *name = g.name ? g.name : "?";
    addf(lines, "[vk] gpu %u: %.*s (api %u.%u.%u)\n", i, (int)strnlen(name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE), name,
         VK_API_VERSION_MAJOR(g.api), VK_API_VERSION_MINOR(g.api), VK_API_VERSION_PATCH(g.api));
    // An older device appears in the log but cannot be chosen, even when CORVHOST_GPU names it.
    if (g.api < VK_API_VERSION_1_3) continue;
    int score = g.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 3
                : g.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                   : 1;
    if (named && wanted == (long)i) score = 100;
    // Scores start at 1 and best_score at 0, so any device that gets here beats having none. The
    // strict comparison keeps the earlier of two equal devices.
    if (score > best_score) {
      best = (int)i;
      best_score = score;
    }
  }
  return best;
}

// Returns the first family that has graphics, compute and present together, because the runtime
// works with a single queue. Families that split these abilities between them do not qualify, and
// -1 is returned if no other is left.
int vk_choose_family(const vk_family_candidate *families, uint32_t count) {
  const VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  for (uint32_t i = 0; i < count; i++)
    if ((families[i].flags & need) == need && families[i].present) return (int)i;
  return -1;
}

// Makes no Vulkan call: the result depends only on the facts and the environment. Decisions come
// first, then the extension list and feature records built from them, so a new decision belongs
// above the code that reads it. The plan should be fresh, because lines and extensions are
// appended to what it holds.
void vk_plan_device(const vk_device_facts &f, const vk_env &env, vk_device_plan &p) {
  const bool integrated = f.integrated();
  const uint32_t vendor = f.props.vendorID;

  // Lean memory use, the SMAA stencil pass and per-frame clears: integrated
  // GPUs share memory and bandwidth with the processor.
  p.lean = vk_env_set(env.lean_usage) ? vk_env_on(env.lean_usage) : integrated;
  p.smaa_stencil = vk_env_set(env.smaa_stencil) ? vk_env_on(env.smaa_stencil) : integrated;
  p.no_frame_clear = vk_env_set(env.no_frame_clear) ? vk_env_on(env.no_frame_clear) : integrated;
  addf(p.lines, "[vk] lean usage %s, SMAA stencil %s, per-frame target clears %s (%s GPU)\n", on_off(p.lean),
       on_off(p.smaa_stencil), p.no_frame_clear ? "off" : "on", integrated ? "integrated" : "not an integrated");

  // Features of the optional extensions.
  p.border_color = f.has(VKX_CUSTOM_BORDER_COLOR) && f.border.customBorderColors &&
                   f.border.customBorderColorWithoutFormat;
  p.divisor = f.has(VKX_VERTEX_ATTRIBUTE_DIVISOR) && f.divisor.vertexAttributeInstanceRateDivisor;
  // CORVHOST_VK_NO_HOST_IMPORT counts by being set, so even "0" switches the import off.
  // decide_guest_heap reads this result.
  p.host_import = f.has(VKX_EXTERNAL_MEMORY_HOST) && !vk_env_set(env.no_host_import);
  p.fault_ext = f.has(VKX_DEVICE_FAULT) && f.fault.deviceFault;
  // The extension is worth enabling only with the fault extension beside it and a messenger to
  // receive its messages. Using the report further needs both features, which p.binding_report
  // adds.
  const bool binding_ext = f.has(VKX_ADDRESS_BINDING_REPORT) && f.has(VKX_DEVICE_FAULT) && f.va_messenger;
  p.binding_report = binding_ext && f.binding_report.reportAddressBinding && p.fault_ext;
  p.memory_budget = f.has(VKX_MEMORY_BUDGET);

  const bool gpl_probe = vk_env_on(env.gpl_probe);
  const bool gpl_exts = f.has(VKX_PIPELINE_LIBRARY) && f.has(VKX_GRAPHICS_PIPELINE_LIBRARY);
  // Driver support alone does not turn this on; CORVHOST_VK_GPL_PROBE has to be on as well.
  p.gpl = gpl_probe && gpl_exts && f.gpl.graphicsPipelineLibrary;
  if (gpl_probe && !p.gpl) addf(p.lines, "[gpl] probe: the driver has no graphics pipeline library; skipped\n");
  p.shader_stats = vk_env_on(env.shader_stats) && f.has(VKX_PIPELINE_EXECUTABLE_PROPERTIES);
  if (p.shader_stats)
    addf(p.lines,
         "[vk] shader statistics on (CORVHOST_VK_SHADER_STATS): one [stats] line per pipeline stage, pipelines "
         "not cached\n");

  // Driver-specific behaviour.
  if (vk_env_set(env.cb_release))
    p.cb_release = vk_env_on(env.cb_release);
  else
    p.cb_release = f.driver.driverID == VK_DRIVER_ID_ARM_PROPRIETARY;
  if (p.cb_release)
    addf(p.lines, "[vk] command buffers release their memory at each begin%s\n",
         vk_env_set(env.cb_release) ? " (CORVHOST_VK_CB_RELEASE)" : ": Arm's driver");
  // A set variable decides and is logged whether on or off. Without it only PanVK gets the early
  // reset, and for other drivers neither the field nor the log is touched.
  if (vk_env_set(env.cb_early_reset)) {
    p.cb_early_reset = vk_env_on(env.cb_early_reset);
    addf(p.lines, "[vk] command buffers reset once their submission completes: %s (CORVHOST_VK_CB_EARLY_RESET)\n",
         on_off(p.cb_early_reset));
  } else if (f.driver.driverID == VK_DRIVER_ID_MESA_PANVK) {
    p.cb_early_reset = 1;
    addf(p.lines,
         "[vk] command buffers reset once their submission completes: PanVK keeps a command buffer's shader "
         "scratch memory until its reset\n");
  }
  // Each text holds either the details or "no extension". snprintf cuts text that is too long
  // instead of writing past the buffer.
  char gpl_text[160], vi_text[32], eds3_text[200];
  if (f.has(VKX_GRAPHICS_PIPELINE_LIBRARY))
    snprintf(gpl_text, sizeof gpl_text, "%s (fast linking %s, independent interpolation decoration %s)",
             yes_no(f.gpl.graphicsPipelineLibrary), yes_no(f.gpl_props.graphicsPipelineLibraryFastLinking),
             yes_no(f.gpl_props.graphicsPipelineLibraryIndependentInterpolationDecoration));
  else
    snprintf(gpl_text, sizeof gpl_text, "no extension");
  snprintf(vi_text, sizeof vi_text, "%s",
           f.has(VKX_VERTEX_INPUT_DYNAMIC_STATE) ? yes_no(f.vertex_input.vertexInputDynamicState) : "no extension");
  if (f.has(VKX_EXTENDED_DYNAMIC_STATE3))
    snprintf(eds3_text, sizeof eds3_text,
             "polygon mode %d, samples %d, alpha to coverage %d, blend enable %d, blend equation %d, write mask %d",
             (int)f.eds3.extendedDynamicState3PolygonMode, (int)f.eds3.extendedDynamicState3RasterizationSamples,
             (int)f.eds3.extendedDynamicState3AlphaToCoverageEnable, (int)f.eds3.extendedDynamicState3ColorBlendEnable,
             (int)f.eds3.extendedDynamicState3ColorBlendEquation, (int)f.eds3.extendedDynamicState3ColorWriteMask);
  else
    snprintf(eds3_text, sizeof eds3_text, "no extension");
  // Copies with one extra byte for a terminator, for the same reason as in name_has.
  char drv_name[VK_MAX_DRIVER_NAME_SIZE + 1], drv_info[VK_MAX_DRIVER_INFO_SIZE + 1];
  memcpy(drv_name, f.driver.driverName, VK_MAX_DRIVER_NAME_SIZE);
  drv_name[VK_MAX_DRIVER_NAME_SIZE] = 0;
  memcpy(drv_info, f.driver.driverInfo, VK_MAX_DRIVER_INFO_SIZE);
  drv_info[VK_MAX_DRIVER_INFO_SIZE] = 0;
  addf(p.lines,
       "[vk] driver %s %s; graphics pipeline library: %s; vertex input dynamic state: %s; extended dynamic state "
       "3: %s\n",
       drv_name, drv_info, gpl_text, vi_text, eds3_text);
  const bool astc_env = vk_env_set(env.cpu_astc);
  // The variable wins in both directions: 0 keeps ASTC with the driver even on MoltenVK, and 1
  // decodes on the processor on any GPU.
  p.cpu_astc = astc_env ? vk_env_on(env.cpu_astc) : is_moltenvk(f);
  addf(p.lines, "[vk] ASTC %s (%s)\n", p.cpu_astc ? "decoded on the CPU" : "as the driver lists it",
       astc_env ? "CORVHOST_VK_CPU_ASTC" : "default for this GPU");

  // Stored pipeline binaries: AMD's drivers keep them better than a cache.
  const bool binary_exts = f.has(VKX_MAINTENANCE5) && f.has(VKX_PIPELINE_BINARY);
  // Both extensions and both features are needed, since pipeline binaries build on maintenance5.
  // CORVHOST_VK_PIPELINE_BINARY=1 can stand in for an AMD driver but not for missing support.
  const bool binary_possible = binary_exts && f.binary.pipelineBinaries && f.maintenance5.maintenance5;
  const bool binary_env = vk_env_set(env.pipeline_binary);
  const bool amd_driver = f.driver.driverID == VK_DRIVER_ID_AMD_PROPRIETARY ||
                          f.driver.driverID == VK_DRIVER_ID_AMD_OPEN_SOURCE;
  p.pipeline_binaries = binary_possible && (binary_env ? vk_env_on(env.pipeline_binary) : amd_driver);
  if (binary_exts) {
    // The first reason that applies is the one named. A driver that is not AMD's and also lacks
    // the feature is therefore logged as not supported.
    const char *outcome = p.pipeline_binaries           ? "stored by us (cache/vk_binaries)"
                          : !binary_possible             ? "pipeline cache (not supported)"
                          : binary_env                   ? "pipeline cache (CORVHOST_VK_PIPELINE_BINARY=0)"
                                                         : "pipeline cache (not an AMD driver)";
    const vk_pipeline_binary_properties &bp = f.binary_props;
    addf(p.lines,
         "[vk] pipeline binaries: feature %s, internal cache %d (control %d, prefers it %d, precompiled %d), "
         "compressed %d -> %s\n",
         yes_no(f.binary.pipelineBinaries), (int)bp.pipelineBinaryInternalCache,
         (int)bp.pipelineBinaryInternalCacheControl, (int)bp.pipelineBinaryPrefersInternalCache,
         (int)bp.pipelineBinaryPrecompiledInternalCache, (int)bp.pipelineBinaryCompressedData, outcome);
  } else if (vk_env_on(env.pipeline_binary)) {
    addf(p.lines, "[vk] pipeline binaries: no VK_KHR_pipeline_binary; pipeline cache\n");
  }

  // Dynamic vertex input. Intel's older driver accepted it and drew nothing.
  const char *vi_off = nullptr;
  // vi_off holds the first reason found against dynamic vertex input, and null means it is used. A
  // variable set to 1 skips the Intel test, but the extension and feature tests below still apply.
  if (vk_env_set(env.dyn_vertex)) {
    if (atoi(env.dyn_vertex) == 0) vi_off = "CORVHOST_VK_DYN_VERTEX=0";
  } else if (vendor == k_vendor_intel && f.props.apiVersion < VK_MAKE_API_VERSION(0, 1, 3, 216)) {
    // The versions are compared as packed numbers, so an Intel driver reporting 1.3.215 is turned
    // away and one reporting 1.3.216 is not.
    vi_off = "Intel's older Windows driver: drew nothing with it";
  }
  if (!vi_off && !f.has(VKX_VERTEX_INPUT_DYNAMIC_STATE)) vi_off = "no VK_EXT_vertex_input_dynamic_state";
  if (!vi_off && !f.vertex_input.vertexInputDynamicState) vi_off = "vertexInputDynamicState not supported";
  // This is the plan's view only: vk_device_create still clears its copy in g_vk when the driver
  // does not hand out the function.
  p.dyn_vertex = vi_off == nullptr;
  if (vi_off) addf(p.lines, "[vk] vertex input: in each pipeline (%s)\n", vi_off);

  // Has to stand after p.host_import, which it reads, and before p.v12, which takes p.gmem_bda
  // from it.
  decide_guest_heap(f, env, p);

  // Extensions, in the order they are enabled. A window always needs the
  // swapchain; a headless device must not ask for it, since it depends on
  // the instance's surface extension.
  if (f.surface) p.extensions.push_back(k_ext_names[VKX_SWAPCHAIN]);
  // Enabled whenever the device lists them, even if the decision above went against using them.
  // Their feature records are chained only when they are used.
  static const vk_ext_id listed_only[] = {VKX_CUSTOM_BORDER_COLOR, VKX_VERTEX_ATTRIBUTE_DIVISOR};
  for (vk_ext_id e : listed_only)
    if (f.has(e)) p.extensions.push_back(k_ext_names[e]);
  if (p.host_import) p.extensions.push_back(k_ext_names[VKX_EXTERNAL_MEMORY_HOST]);
  if (f.has(VKX_DEVICE_FAULT)) p.extensions.push_back(k_ext_names[VKX_DEVICE_FAULT]);
  if (binding_ext) p.extensions.push_back(k_ext_names[VKX_ADDRESS_BINDING_REPORT]);
  if (p.memory_budget) p.extensions.push_back(k_ext_names[VKX_MEMORY_BUDGET]);
  // The two go in together, because the second depends on the first.
  if (p.pipeline_binaries) {
    p.extensions.push_back(k_ext_names[VKX_MAINTENANCE5]);
    p.extensions.push_back(k_ext_names[VKX_PIPELINE_BINARY]);
  }
  if (p.dyn_vertex) p.extensions.push_back(k_ext_names[VKX_VERTEX_INPUT_DYNAMIC_STATE]);
  if (p.gpl) {
    p.extensions.push_back(k_ext_names[VKX_PIPELINE_LIBRARY]);
    p.extensions.push_back(k_ext_names[VKX_GRAPHICS_PIPELINE_LIBRARY]);
  }
  if (p.shader_stats) p.extensions.push_back(k_ext_names[VKX_PIPELINE_EXECUTABLE_PROPERTIES]);

  // Features: the 1.0 ones as the device reports them.
  p.features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceFeatures &c = p.features.features;
  const VkPhysicalDeviceFeatures &d = f.core;
  // Asking for a feature the device lacks makes vkCreateDevice fail, so each request repeats what
  // the device reported. Features not named here stay off even if the device has them.
  c.robustBufferAccess = d.robustBufferAccess;
  c.imageCubeArray = d.imageCubeArray;
  c.independentBlend = d.independentBlend;
  c.geometryShader = d.geometryShader;
  c.sampleRateShading = d.sampleRateShading;
  c.dualSrcBlend = d.dualSrcBlend;
  c.depthClamp = d.depthClamp;
  c.depthBiasClamp = d.depthBiasClamp;
  c.fillModeNonSolid = d.fillModeNonSolid;
  c.wideLines = d.wideLines;
  c.largePoints = d.largePoints;
  c.samplerAnisotropy = d.samplerAnisotropy;
  c.textureCompressionBC = d.textureCompressionBC;
  c.vertexPipelineStoresAndAtomics = d.vertexPipelineStoresAndAtomics;
  c.fragmentStoresAndAtomics = d.fragmentStoresAndAtomics;
  c.shaderStorageImageWriteWithoutFormat = d.shaderStorageImageWriteWithoutFormat;
  c.shaderClipDistance = d.shaderClipDistance;
  c.shaderInt64 = d.shaderInt64;
  p.anisotropy = d.samplerAnisotropy;
  p.geometry = d.geometryShader;
  // Needs all three: a device with robust buffers and fragment stores but no vertex stores gets 0.
  p.stores = d.robustBufferAccess && d.vertexPipelineStoresAndAtomics && d.fragmentStoresAndAtomics;
  // Only a warning; the plan goes on and the device is still created.
  if (!d.shaderInt64) addf(p.lines, "[vk] warning: no shaderInt64 (64-bit address math in shaders)\n");

  p.v11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  p.v11.storageBuffer16BitAccess = f.v11.storageBuffer16BitAccess;
  p.v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  p.v12.samplerMirrorClampToEdge = f.v12.samplerMirrorClampToEdge;
  p.v12.storageBuffer8BitAccess = f.v12.storageBuffer8BitAccess;
  p.v12.uniformAndStorageBuffer8BitAccess = f.v12.uniformAndStorageBuffer8BitAccess;
  p.v12.shaderInt8 = f.v12.shaderInt8;
  p.v12.scalarBlockLayout = f.v12.scalarBlockLayout;
  // Requested without a look at the facts, as Vulkan 1.3 requires it of every device. The
  // submission timeline made in vk_device_create depends on it.
  p.v12.timelineSemaphore = VK_TRUE;
  p.v12.bufferDeviceAddress = p.gmem_bda;
  p.mirror_clamp = f.v12.samplerMirrorClampToEdge;
  p.v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // These five are also mandatory in Vulkan 1.3, and vk_choose_gpu accepts nothing older, so no
  // fallback is planned.
  p.v13.shaderDemoteToHelperInvocation = VK_TRUE;
  p.v13.shaderTerminateInvocation = VK_TRUE;
  p.v13.synchronization2 = VK_TRUE;
  p.v13.dynamicRendering = VK_TRUE;
  p.v13.maintenance4 = VK_TRUE;

  // The extension records from here on are filled in whatever was decided. vk_plan_chain then
  // leaves out those whose decision is 0.
  p.fault = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
  p.fault.deviceFault = p.fault_ext;
  p.vertex_input = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
  p.vertex_input.vertexInputDynamicState = p.dyn_vertex;
  // The initialisers go by position: type, chain pointer, then the feature flag. Both records
  // follow the one decision.
  p.binary = {VK_STYPE_PIPELINE_BINARY_FEATURES, nullptr, (VkBool32)p.pipeline_binaries};
  p.maintenance5 = {VK_STYPE_MAINTENANCE5_FEATURES, nullptr, (VkBool32)p.pipeline_binaries};
  p.gpl_features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
  p.gpl_features.graphicsPipelineLibrary = p.gpl;
  p.binding_report_features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT};
  p.binding_report_features.reportAddressBinding = p.binding_report;
  p.border = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  p.border.customBorderColors = p.border_color;
  // One decision sets both flags, because p.border_color already required the device to have both.
  p.border.customBorderColorWithoutFormat = p.border_color;
  p.divisor_features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT};
  p.divisor_features.vertexAttributeInstanceRateDivisor = p.divisor;
  p.exec_props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR};
  p.exec_props.pipelineExecutableInfo = p.shader_stats;

  const uint32_t api = f.props.apiVersion;
  addf(p.lines, "[vk] gpu: vendor %#x device %#x, %s, api %u.%u.%u, driver version %#x\n", vendor,
       f.props.deviceID, type_name(f.props.deviceType), VK_API_VERSION_MAJOR(api), VK_API_VERSION_MINOR(api),
       VK_API_VERSION_PATCH(api), f.props.driverVersion);
  // Mixes decisions with plain device facts: host memory import, for example, reads OFF when the
  // variable disabled it, even if the driver has it. The buffer limit is shifted to whole
  // megabytes, so 0xD0000000 is printed as 3328.
  addf(p.lines,
       "[vk] features: BC textures %s, 64-bit integers %s, geometry shaders %s, storage image writes without "
       "format %s, vertex/fragment stores %s, robust buffers %s, custom border colours %s, instance divisors %s, "
       "host memory import %s, dual-source blending %s, line fill %s, anisotropy %s, mirror clamp %s, cube arrays "
       "%s; max storage buffer %llu MB, push constants %u bytes\n",
       on_OFF(d.textureCompressionBC), on_OFF(d.shaderInt64), on_OFF(d.geometryShader),
       on_OFF(d.shaderStorageImageWriteWithoutFormat), on_OFF(p.stores), on_OFF(d.robustBufferAccess),
       on_OFF(p.border_color), on_OFF(p.divisor), on_OFF(p.host_import), on_OFF(d.dualSrcBlend),
       on_OFF(d.fillModeNonSolid), on_OFF(p.anisotropy), on_OFF(p.mirror_clamp), on_OFF(d.imageCubeArray),
       (unsigned long long)(f.props.limits.maxStorageBufferRange >> 20), f.props.limits.maxPushConstantsSize);
}

// Links the plan's records and returns the head of the chain. The links are addresses inside p, so
// p must not be copied or moved before vkCreateDevice has read them; a copy would still point into
// the old plan.
VkPhysicalDeviceFeatures2 *vk_plan_chain(vk_device_plan &p) {
  void **next = &p.features.pNext;
  auto link = [&next](auto &rec) {
    // Clears whatever an earlier call left, so building the chain again gives the same result.
    rec.pNext = nullptr;
    *next = &rec;
    next = &rec.pNext;
  };
  link(p.v11);
  link(p.v12);
  link(p.v13);
  // Each record below belongs to an extension and is chained only when its decision is set.
  // vk_plan_device lists the extension in each of these cases, which keeps the features and the
  // enabled extensions in agreement.
  if (p.fault_ext) link(p.fault);
  if (p.dyn_vertex) link(p.vertex_input);
  if (p.pipeline_binaries) {
    link(p.binary);
    link(p.maintenance5);
  }
  if (p.gpl) link(p.gpl_features);
  if (p.binding_report) link(p.binding_report_features);
  if (p.border_color) link(p.border);
  if (p.divisor) link(p.divisor_features);
  if (p.shader_stats) link(p.exec_props);
  *next = nullptr;
  return &p.features;
}

std::string vk_line_vertex_input(bool found) {
  // addf appends to a list, so a list of one line serves as its target.
  std::vector<std::string> l;
  addf(l, "[vk] vertex input: %s\n",
       found ? "dynamic (VK_EXT_vertex_input_dynamic_state)" : "in each pipeline (vkCmdSetVertexInputEXT missing)");
  return l[0];
}

// Decides how shaders are generated and whether the GPU is to be timed. The shader choices share
// one pattern: a variable that is set decides, otherwise a default applies, and the log line names
// which of the two it was.
vk_exec_plan vk_plan_exec(const vk_device_facts &f, const vk_env &env) {
  vk_exec_plan p;
  const uint32_t vendor = f.props.vendorID;
  // Arm and Qualcomm GPUs render tile by tile. Here that sets the defaults of structured, push_cb
  // and tint_branch.
  const bool tiler = vendor == k_vendor_arm || vendor == k_vendor_qualcomm;
  // Counts by being set, whatever the value.
  p.prof = vk_env_set(env.prof);
  // All the conditions must hold: timestamps on the queue family, on the device, and a period
  // above 0. CORVHOST_VK_GPU_TIMER can turn the timer off but cannot force it on. f.ts_bits has to
  // be filled in beforehand, since vk_facts_gather leaves it 0.
  p.gpu_timer_wanted = f.ts_bits != 0 && f.props.limits.timestampComputeAndGraphics &&
                       f.props.limits.timestampPeriod > 0 && (!vk_env_set(env.gpu_timer) || vk_env_on(env.gpu_timer));

  const char *gpu_default = "default for this GPU";
  const bool stack_env = vk_env_set(env.stack_arrays);
  // The variable asks for arrays while the field means variables, hence the negation:
  // CORVHOST_VK_STACK_ARRAYS=1 gives stack_vars 0. By default only Intel gets variables.
  p.stack_vars = stack_env ? !vk_env_on(env.stack_arrays) : vendor == k_vendor_intel;
  addf(p.lines, "[vk] shader branch stacks as %s (%s)\n", p.stack_vars ? "variables" : "arrays",
       stack_env ? "CORVHOST_VK_STACK_ARRAYS" : gpu_default);

  const bool structure_env = vk_env_set(env.structure);
  p.structured = structure_env ? vk_env_on(env.structure) : tiler;
  addf(p.lines, "[vk] structured shaders %s (%s)\n", on_off(p.structured),
       structure_env ? "CORVHOST_VK_STRUCTURE" : gpu_default);

  const bool push_env = vk_env_set(env.push_cb);
  p.push_cb = push_env ? vk_env_on(env.push_cb) : tiler;
  addf(p.lines, "[vk] constant-buffer push constants %s (%s)\n", on_off(p.push_cb),
       push_env ? "CORVHOST_VK_PUSH_CB" : gpu_default);

  const uint32_t stages = f.subgroup.supportedStages, ops = f.subgroup.supportedOperations;
  // Stages and operations are reported apart, so both bits are needed. A driver with shuffles in
  // compute shaders only gives false here, and the quad shuffles then go through derivatives by
  // default.
  const bool fragment_shuffles =
      (stages & VK_SHADER_STAGE_FRAGMENT_BIT) && (ops & VK_SUBGROUP_FEATURE_SHUFFLE_BIT);
  const bool quad_env = vk_env_set(env.quad_deriv);
  p.quad_deriv = quad_env ? vk_env_on(env.quad_deriv) : !fragment_shuffles;
  addf(p.lines, "[vk] fragment quad shuffles %s (%s; subgroup stages %#x, operations %#x)\n",
       p.quad_deriv ? "through derivatives" : "as subgroup shuffles",
       quad_env             ? "CORVHOST_VK_QUAD_DERIV"
       : fragment_shuffles ? "the driver has them in fragment shaders"
                            : "the driver has no subgroups in fragment shaders",
       stages, ops);

  const bool tint_env = vk_env_set(env.tint_branch);
  p.tint_branch = tint_env ? vk_env_on(env.tint_branch) : tiler;
  addf(p.lines, "[vk] recolour variants %s (%s)\n", on_off(p.tint_branch),
       tint_env ? "CORVHOST_VK_TINT_BRANCH" : gpu_default);

  const bool minmax_env = vk_env_set(env.fast_minmax);
  // No GPU has this on by default; the variable must ask for it.
  p.fast_minmax = minmax_env && vk_env_on(env.fast_minmax);
  addf(p.lines, "[vk] fast min / max %s (%s)\n", on_off(p.fast_minmax),
       minmax_env ? "CORVHOST_VK_FAST_MINMAX" : "default here");
  return p;
}

std::string vk_line_gpu_timer(bool on) {
  // The outcome comes in as an argument, because vk_plan_exec records only in gpu_timer_wanted
  // that a timer is wanted.
  std::vector<std::string> l;
  addf(l, "[vk] GPU timer %s (dynamic resolution goes by %s)\n", on ? "on" : "off", on ? "GPU time" : "frame times");
  return l[0];
}
