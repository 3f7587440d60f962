// Vulkan instance and device creation; see vk_device.h. The decisions come
// from vk_facts; this file gathers the facts, applies the decisions and makes
// the Vulkan calls.
#include "nvn/vulkan/device/vk_device.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/device/vk_mem.h"
#include "nvn/vulkan/exec/vk_counter.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/record/vk_host_alloc.h"
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "platform/plat_log.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(vlog, "[vk] ");
// Used for the lines planned in vk_facts, which already begin with their own "[vk] " or "[gpl] "
// tag and end in a newline. They are passed through "%s", so a percent sign in a driver's name is
// not read as a format.
RT_LOG_DEFINE(vline, "");

// Copied from the plan by vk_device_create and cleared again by vk_device_destroy.
uint8_t g_shader_stats = 0;

void (*g_vk_quit_hook)(void) = nullptr;

namespace {

// Filled by vk_device_create and zeroed by vk_device_destroy. vk_device_chosen_facts hands out a
// reference to this object, so whoever keeps it sees those changes.
vk_device_facts g_facts;
// Belongs to the instance, not the device: it survives vk_device_destroy and is destroyed in
// vk_instance_destroy before the instance itself.
VkDebugUtilsMessengerEXT g_va_messenger = VK_NULL_HANDLE;

// Goes up by one for each device made and is not lowered at teardown, so a first device has number
// 1 and its replacement number 2.
uint64_t g_serial = 0;
// Must outlive the command pool. Vulkan wants a pool that was created with allocation callbacks to
// be destroyed with compatible ones, so this is freed only after g_vk.pool is gone.
vk_host_alloc *g_pool_alloc = nullptr;  // the frame command pool's host memory

// Marked noreturn, so callers write no path for the failed case; rt_fatal_trace must therefore not
// come back.
[[noreturn]] void fatal(const char *msg) {
  rt_fatal_msg("%s", msg);
  rt_fatal_trace();
}

// Ends the process with `status`, keeping it whatever the reason for the exit.
void quick_exit_handler(int status, void *) {
  // The back end stops before the validation summary is made, so that messages raised by the
  // shutdown itself come ahead of it.
  if (g_vk_quit_hook) g_vk_quit_hook();
  if (vk_validating()) validation_exit(status);
  // Buffered output is written out by hand, because ending a process directly drops whatever stdio
  // still holds.
  fflush(stdout);
  fflush(stderr);
  plat_terminate(status);
}

// Tells whether the loader offers the instance extension without a layer being named. A failed
// query counts as not offered.
bool loader_lists(const char *name) {
  // Each call has the loader read the drivers' and layers' manifests again:
  // one call with room for the usual few dozen, a second only when there
  // are more.
  uint32_t n = 64;
  std::vector<VkExtensionProperties> exts(n);
  VkResult r = vkEnumerateInstanceExtensionProperties(nullptr, &n, exts.data());
  // VK_INCOMPLETE means that more than 64 exist. With 80 extensions the first call fills 64, the
  // second sets n to 80, and the third reads them all.
  if (r == VK_INCOMPLETE) {
    if (vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) != VK_SUCCESS) return false;
    exts.resize(n);
    r = vkEnumerateInstanceExtensionProperties(nullptr, &n, exts.data());
  }
  // Vulkan's errors are negative and VK_INCOMPLETE is positive, so a list that grew between the
  // last two calls is still searched as far as it was filled.
  if (r < 0) return false;
  // n is now the number of entries written, which can be smaller than exts.size(), so the loop
  // goes by n.
  for (uint32_t i = 0; i < n; i++)
    if (strcmp(exts[i].extensionName, name) == 0) return true;
  return false;
}

// Makes one attempt and returns the raw result, so that vk_instance_create can try again with a
// smaller plan. On success the handle is in g_vk.instance.
VkResult try_instance(const vk_instance_plan &p) {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "CorvHost";
  app.applicationVersion = 0;
  app.pEngineName = "CorvHost";
  app.engineVersion = 0;
  app.apiVersion = VK_API_VERSION_1_3;
  // These are pointers into p.extensions, so the plan must stay unchanged until vkCreateInstance
  // returns.
  std::vector<const char *> exts;
  for (const std::string &e : p.extensions) exts.push_back(e.c_str());
  const char *layer = "VK_LAYER_KHRONOS_validation";
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  // With a count of 0 Vulkan ignores the layer names, so the pointer below can be set in both
  // cases.
  ici.enabledLayerCount = p.validation ? 1 : 0;
  ici.ppEnabledLayerNames = &layer;
  ici.enabledExtensionCount = (uint32_t)exts.size();
  ici.ppEnabledExtensionNames = exts.data();
  return vkCreateInstance(&ici, nullptr, &g_vk.instance);
}

VkDebugUtilsMessengerCreateInfoEXT validation_messenger_info() {
  VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  // Info and verbose messages are left out here; the address-binding messenger in
  // vk_instance_create takes those severities through its own callback.
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  mi.pfnUserCallback = debug_cb;
  return mi;
}

}  // namespace

// Exit handlers run in reverse order of registration. Installed first, this one runs after those
// registered later, preload_join among them, and then ends the process.
void vk_exit_handler_install(void) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // on_exit hands the handler the status that exit() was given, so the
  // process ends with exactly that status.
  on_exit(quick_exit_handler, nullptr);
}

namespace {
// Never destroyed: a process that exits while the query runs must not end
// it as a joinable thread, and a forked child holds a copy of a thread that
// does not run in it.
std::thread *g_preload = nullptr;
// preload_join compares it with getpid(), so that a forked child returns at once instead of
// waiting for a thread it does not have.
pid_t g_preload_pid = 0;  // the process the thread runs in
// A thread may be joined only once. The lock makes vk_driver_preload_wait and the exit handler
// take turns, and the later one finds the thread no longer joinable.
std::mutex g_preload_lock;

void preload_join(void) {
  std::lock_guard<std::mutex> hold(g_preload_lock);
  if (g_preload && g_preload->joinable() && getpid() == g_preload_pid) g_preload->join();
}
}  // namespace

// Does nothing when a preload was already started or an instance exists, since by then the loader
// has been queried anyway.
void vk_driver_preload_start(void) {
  if (g_preload || g_vk.instance) return;
  g_preload_pid = getpid();
  g_preload = new std::thread([] {
    uint32_t n = 0;
    (void)vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
  });
  // An exit while the query runs (the game files missing, a fatal start)
  // waits for it before the loader's own teardown at exit frees what the
  // query is using.
  atexit(preload_join);
}

void vk_driver_preload_wait(void) { preload_join(); }

uint32_t vk_gpu_vendor(void) { return g_vk.phys ? g_vk.props.vendorID : 0; }

const vk_device_facts &vk_device_chosen_facts(void) { return g_facts; }

// Plans from the environment and tries the plan; if that fails and validation was merely asked
// for, it tries once more without the layer. The messengers follow once an instance exists.
// Required validation that cannot be had ends in exit(1), any other failure to get an instance in
// the fatal report.
void vk_instance_create(const char *const *window_exts, uint32_t count) {
  if (g_vk.instance) return;
  // Lets the preload's query finish before this thread makes its own loader calls.
  vk_driver_preload_wait();
  const vk_env env = vk_env_read();
  // Asked without naming the layer, so true means that the extension remains available when the
  // layer turns out to be missing.
  const bool loader_debug_utils = loader_lists(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  vk_instance_plan plan = vk_plan_instance(window_exts, count, loader_debug_utils, env);
  VkDebugUtilsMessengerCreateInfoEXT mi = validation_messenger_info();

  VkResult r = try_instance(plan);
  // A first failure is put down to the layer. If the driver is the real cause, the second attempt
  // fails as well and its own result is reported.
  if (r != VK_SUCCESS && plan.validation) {
    if (plan.required) {
      // Outside any Vulkan call, on the main thread: exit runs the exit
      // handler, which ends the process with this same status.
      vlog("cannot create an instance with required validation (%d)\n", (int)r);
      fflush(stderr);
      exit(1);
    }
    vlog("validation layer unavailable (%d); continuing without\n", (int)r);
    // Replaces the plan, so plan.validation is false from here on and the validation messenger
    // below is skipped.
    plan = vk_plan_instance_without_layer(plan, loader_debug_utils);
    r = try_instance(plan);
  }
  if (r != VK_SUCCESS) {
    g_vk.instance = VK_NULL_HANDLE;
    rt_fatal_msg("vkCreateInstance: %d (is a Vulkan 1.3 driver installed?)\n", (int)r);
    rt_fatal_trace();
  }

  if (plan.validation) {
    // The debug-utils functions have to be looked up on the instance. A null pointer is turned
    // into VK_ERROR_EXTENSION_NOT_PRESENT, so both ways of failing share one test.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(g_vk.instance, "vkCreateDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerEXT m = VK_NULL_HANDLE;
    VkResult mr = create ? create(g_vk.instance, &mi, nullptr, &m) : VK_ERROR_EXTENSION_NOT_PRESENT;
    // Required validation may not run without its callback, so the process ends; optional
    // validation carries on without one.
    if (mr != VK_SUCCESS) {
      if (plan.required) {
        vlog("required validation callback unavailable (%d)\n", (int)mr);
        fflush(stderr);
        exit(1);
      }
    } else {
      // From here the messenger is in the hands of the validation code; vk_instance_destroy calls
      // vk_validation_end while the instance still exists.
      vk_validation_begin(g_vk.instance, m);
      vlog("validation enabled%s\n", plan.required ? " (stop on error)" : "");
    }
  }

  // Independent of validation: this messenger is tried whenever the loader has the extension, and
  // it takes only device-address binding messages.
  if (loader_debug_utils) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(g_vk.instance, "vkCreateDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerCreateInfoEXT vi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    vi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
    vi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT;
    vi.pfnUserCallback = va_cb;
    // vk_device_create passes this on as va_messenger; when it is 0, vk_plan_device leaves the
    // address-binding extension out.
    g_va_report = create && create(g_vk.instance, &vi, nullptr, &g_va_messenger) == VK_SUCCESS;
  }
}

// The extension list has to be read first, because it decides which records are chained into the
// feature and property queries after it.
void vk_facts_gather(VkPhysicalDevice phys, vk_device_facts &f) {
  vk_facts_init(f);
  uint32_t n = 0;
  vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> exts(n);
  // When the query fails no bit is set, and the device counts as having none of the optional
  // extensions.
  if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, exts.data()) >= 0) {
    for (uint32_t i = 0; i < n; i++) {
      const int id = vk_ext_find(exts[i].extensionName);
      // One bit for each vk_ext_id, so id 3 sets the value 8. Names that are not in the table give
      // -1 and are skipped.
      if (id >= 0) f.exts |= 1u << id;
    }
  }

  // Each extension's record is chained only when the device lists it.
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  void **next = &features.pNext;
  // next is the address of the pNext field to fill. Each call stores the record there and moves on
  // to that record's own pNext, so the chain follows the order of the calls.
  auto link = [&next](auto &rec) {
    *next = &rec;
    next = &rec.pNext;
  };
  // Chained without a test, since these are core records in Vulkan 1.3, the lowest version
  // vk_choose_gpu accepts.
  link(f.v11);
  link(f.v12);
  link(f.v13);
  if (f.has(VKX_CUSTOM_BORDER_COLOR)) link(f.border);
  if (f.has(VKX_VERTEX_ATTRIBUTE_DIVISOR)) link(f.divisor);
  if (f.has(VKX_DEVICE_FAULT)) link(f.fault);
  if (f.has(VKX_ADDRESS_BINDING_REPORT)) link(f.binding_report);
  if (f.has(VKX_VERTEX_INPUT_DYNAMIC_STATE)) link(f.vertex_input);
  if (f.has(VKX_GRAPHICS_PIPELINE_LIBRARY)) link(f.gpl);
  if (f.has(VKX_EXTENDED_DYNAMIC_STATE3)) link(f.eds3);
  if (f.has(VKX_PIPELINE_BINARY)) link(f.binary);
  if (f.has(VKX_MAINTENANCE5)) link(f.maintenance5);
  *next = nullptr;
  // The driver writes straight into the records inside f and recognises them by the sType that
  // vk_facts_init gave them.
  vkGetPhysicalDeviceFeatures2(phys, &features);
  f.core = features.features;

  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // link captured next by reference, so pointing next at props is enough to start a second chain
  // with the same lambda.
  next = &props.pNext;
  link(f.driver);
  link(f.subgroup);
  if (f.has(VKX_GRAPHICS_PIPELINE_LIBRARY)) link(f.gpl_props);
  if (f.has(VKX_PIPELINE_BINARY)) link(f.binary_props);
  *next = nullptr;
  vkGetPhysicalDeviceProperties2(phys, &props);
  f.props = props.properties;

  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  VkPhysicalDeviceMemoryProperties2 mem{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
  // Without the extension f.heap_budget keeps its zeros, which decide_guest_heap takes to mean
  // that no budget is known.
  if (f.has(VKX_MEMORY_BUDGET)) mem.pNext = &budget;
  vkGetPhysicalDeviceMemoryProperties2(phys, &mem);
  f.memory = mem.memoryProperties;
  if (f.has(VKX_MEMORY_BUDGET))
    for (uint32_t i = 0; i < VK_MAX_MEMORY_HEAPS; i++) f.heap_budget[i] = budget.heapBudget[i];

  // The records are copies now: nothing may point into the chains above.
  auto unlink = [](auto &rec) { rec.pNext = nullptr; };
  unlink(f.v11), unlink(f.v12), unlink(f.v13), unlink(f.border), unlink(f.divisor), unlink(f.fault);
  unlink(f.binding_report), unlink(f.vertex_input), unlink(f.gpl), unlink(f.eds3), unlink(f.binary);
  unlink(f.maintenance5), unlink(f.driver), unlink(f.subgroup), unlink(f.gpl_props), unlink(f.binary_props);
}

// Chooses the GPU and queue family, gathers the facts, has vk_plan_device decide, copies the
// decisions into g_vk, and then creates the device and what lives on it. The order is fixed by
// what each step reads from the one before.
void vk_device_create(void) {
  if (g_vk.dev) return;
  if (!g_vk.instance) fatal("vk_device_create: no Vulkan instance\n");
  const vk_env env = vk_env_read();

  uint32_t n = 0;
  vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  if (n) vkEnumeratePhysicalDevices(g_vk.instance, &n, devices.data());
  if (n == 0) fatal("no Vulkan device\n");
  std::vector<VkPhysicalDeviceProperties> props(n);
  std::vector<vk_gpu_candidate> gpus(n);
  for (uint32_t i = 0; i < n; i++) {
    vkGetPhysicalDeviceProperties(devices[i], &props[i]);
    // The name is a pointer into props, so props must not be resized before vk_choose_gpu is done.
    gpus[i] = {props[i].deviceName, props[i].apiVersion, props[i].deviceType};
  }
  std::vector<std::string> lines;
  const int chosen = vk_choose_gpu(gpus.data(), n, env, lines);
  // Written before the result is tested, so the log lists the devices found even when none of them
  // will do.
  for (const std::string &l : lines) vline("%s", l.c_str());
  if (chosen < 0) fatal("no Vulkan 1.3 device\n");
  g_vk.phys = devices[chosen];
  g_vk.props = props[chosen];

  uint32_t qn = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &qn, nullptr);
  std::vector<VkQueueFamilyProperties> qprops(qn);
  vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &qn, qprops.data());
  std::vector<vk_family_candidate> families(qn);
  for (uint32_t i = 0; i < qn; i++) {
    // Without a surface a family counts as able to present, which lets a headless device pass
    // vk_choose_family. A query that fails counts as unable.
    VkBool32 present = VK_TRUE;
    if (g_vk.surface && vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.phys, i, g_vk.surface, &present) != VK_SUCCESS)
      present = VK_FALSE;
    families[i] = {qprops[i].queueFlags, present == VK_TRUE};
  }
  const int family = vk_choose_family(families.data(), qn);
  if (family < 0) fatal("no graphics+present queue\n");
  g_vk.family = (uint32_t)family;
  g_vk.ts_bits = qprops[family].timestampValidBits;
  vlog("using %s\n", g_vk.props.deviceName);

  const bool integrated = g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  // Needs the device type, so it cannot run before a GPU is chosen.
  settings_resolve_defaults(integrated);

  vk_facts_gather(g_vk.phys, g_facts);
  // These three are set by hand because vk_facts_gather sees only the physical device.
  // vk_plan_device reads va_messenger and surface, so they must be in place before it runs;
  // vk_plan_exec reads ts_bits.
  g_facts.ts_bits = g_vk.ts_bits;
  g_facts.va_messenger = g_va_report;
  g_facts.surface = g_vk.surface != VK_NULL_HANDLE;
  // Must stay alive and in place until vkCreateDevice returns: the feature chain and the extension
  // array handed over there point into it.
  vk_device_plan plan;
  vk_plan_device(g_facts, env, plan);
  for (const std::string &l : plan.lines) vline("%s", l.c_str());

  g_vk.border_color = plan.border_color;
  g_vk.divisor = plan.divisor;
  g_vk.host_import = plan.host_import;
  g_vk.anisotropy = plan.anisotropy;
  g_vk.mirror_clamp = plan.mirror_clamp;
  g_vk.dyn_vertex = plan.dyn_vertex;
  g_vk.gpl = plan.gpl;
  g_vk.cb_release = plan.cb_release;
  g_vk.cb_early_reset = plan.cb_early_reset;
  g_vk.stores = plan.stores;
  g_vk.geometry = plan.geometry;
  g_vk.gmem_lazy = plan.gmem_lazy;
  g_vk.gmem_bda = plan.gmem_bda;
  g_vk.gmem_one_import = plan.gmem_one_import;
  g_vk.lean = plan.lean;
  g_vk.smaa_stencil = plan.smaa_stencil;
  g_vk.no_frame_clear = plan.no_frame_clear;
  g_vk.cpu_astc = plan.cpu_astc;
  g_vk.pipeline_binaries = plan.pipeline_binaries;
  g_fault_ext = plan.fault_ext;
  g_shader_stats = plan.shader_stats;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = g_vk.family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The 1.0 features travel inside this chain, so pEnabledFeatures stays null; Vulkan does not
  // allow both.
  di.pNext = vk_plan_chain(plan);
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.enabledExtensionCount = (uint32_t)plan.extensions.size();
  di.ppEnabledExtensionNames = plan.extensions.data();
  VK_CHECK(vkCreateDevice(g_vk.phys, &di, NULL, &g_vk.dev));
  vkGetDeviceQueue(g_vk.dev, g_vk.family, 0, &g_vk.queue);

  if (g_vk.dyn_vertex) {
    g_vk.cmd_set_vertex_input =
        reinterpret_cast<PFN_vkCmdSetVertexInputEXT>(vkGetDeviceProcAddr(g_vk.dev, "vkCmdSetVertexInputEXT"));
    // The extension can be enabled and the function still be missing. Clearing dyn_vertex keeps
    // code that tests it from calling a null pointer.
    if (!g_vk.cmd_set_vertex_input) g_vk.dyn_vertex = 0;
    vline("%s", vk_line_vertex_input(g_vk.cmd_set_vertex_input != nullptr).c_str());
  }

  // The flag tells the allocator whether VK_EXT_memory_budget was enabled on this device.
  vk_mem_create(plan.memory_budget);
  vk_log_memory("start");

  VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  // A wait for value 0 is met at once, and every later signal must raise the value.
  ti.initialValue = 0;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &g_vk.timeline));
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets a single command buffer be reset; without the flag only the pool as a whole could be.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = g_vk.family;
  // The frame's command buffers come from this pool; the driver allocates a
  // block per recorded command, which our allocator serves far faster than
  // malloc.
  g_pool_alloc = vk_host_alloc_create();
  VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, vk_host_alloc_callbacks(g_pool_alloc), &g_vk.pool));

  vk_pipeline_cache_load();
  vk_pipeline_cache_saver_start();
  g_serial++;
}

uint64_t vk_device_serial(void) { return g_vk.dev ? g_serial : 0; }

// done_for holds the serial of the device last prepared. A second call for device 1 returns at
// once, while a device made after a teardown has serial 2 and is prepared again.
void vk_device_ready(void) {
  static uint64_t done_for = 0;
  if (!g_vk.dev || done_for == g_serial) return;
  done_for = g_serial;
  vk_exec_init();
  vk_shaders_init();
}

void vk_context_create_headless(void) {
  vk_instance_create(nullptr, 0);
  vk_device_create();
  vk_device_ready();
}

void vk_wait_idle(void) {
  if (g_vk.queue)
    vkQueueWaitIdle(g_vk.queue);
  else if (g_vk.dev)
    vkDeviceWaitIdle(g_vk.dev);
}

// Waits for the GPU first, because objects still in use may not be destroyed, and then works back
// from the users of the device to the device. Instance and surface are kept, so vk_device_create
// can run again afterwards.
void vk_device_destroy(void) {
  if (!g_vk.dev) return;
  vk_wait_idle();
  vk_shaders_shutdown();
  vk_gpu_timer_destroy();
  cq_destroy();
  gp_destroy();
  vk_readback_destroy();
  vk_transient_destroy();
  vk_pipeline_cache_destroy();
  if (g_vk.pool) vkDestroyCommandPool(g_vk.dev, g_vk.pool, vk_host_alloc_callbacks(g_pool_alloc));
  vk_host_alloc_destroy(g_pool_alloc);
  g_pool_alloc = nullptr;
  if (g_vk.timeline) vkDestroySemaphore(g_vk.dev, g_vk.timeline, nullptr);
  // Whatever holds device memory must be gone by now, while the device itself must still exist.
  vk_mem_destroy();
  vkDestroyDevice(g_vk.dev, nullptr);
  // Neither belongs to the device, so both handles are carried over the reset of g_vk below.
  const VkInstance instance = g_vk.instance;
  const VkSurfaceKHR surface = g_vk.surface;
  g_vk = vk_context{};
  g_vk.instance = instance;
  g_vk.surface = surface;
  g_facts = vk_device_facts{};
  g_fault_ext = 0;
  g_shader_stats = 0;
}

// The device goes first, since Vulkan requires an instance's children to be gone before it. The
// surface is such a child too: whoever made it must destroy it before this call, which only
// forgets the handle.
void vk_instance_destroy(void) {
  vk_device_destroy();
  if (!g_vk.instance) return;
  vk_validation_end();
  if (g_va_messenger) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(g_vk.instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(g_vk.instance, g_va_messenger, nullptr);
    g_va_messenger = VK_NULL_HANDLE;
  }
  vkDestroyInstance(g_vk.instance, nullptr);
  g_vk = vk_context{};
  // Cleared along with its messenger, so that a later instance without one does not plan the
  // binding report.
  g_va_report = 0;
}
