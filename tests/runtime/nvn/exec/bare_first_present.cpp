// The least a program does to put one image in a window with SDL and
// Vulkan: window, instance, surface, device, swapchain, one cleared image
// presented, then exit. The first-frame benchmark's reference; it checks
// every step and exits non-zero naming the step that failed. Once its
// present call has returned it writes "[frame] 1 shown" to standard error,
// the line the runtime writes for its first frame with CORVHOST_FRAME_LOG,
// so that the benchmark stops both clocks at the same event.
//   bare_first_present [--draw] [--capture <file.png>]
// With --capture the presented image is also copied back and written as a
// PNG file with the runtime's own writer, the work the runtime's window
// capture does to tell the benchmark that its first present happened. With
// --draw a triangle is drawn over the cleared image with a pipeline of two
// small shaders made at the start (their SPIR-V built in): what any program
// that draws pays the driver before its first present, which with an empty
// driver cache is the compile of its shaders.
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "bare_triangle.frag.h"
#include "bare_triangle.vert.h"
#include "core/data/rt_png.h"

namespace {

// Ends the process with status 1 after naming the step, with no teardown, so callers need no path
// for going on after a failure. The text in brackets is whatever SDL last stored as its error.
// [[noreturn]] lets the code below a call rely on the tested condition.
[[noreturn]] void fail(const char *step) {
  fprintf(stderr, "bare_first_present: %s failed (%s)\n", step, SDL_GetError());
  exit(1);
}
// Takes nothing but VK_SUCCESS. The positive status codes end the program too, so a swapchain
// reported as VK_SUBOPTIMAL_KHR at acquire or present counts as a failed step.
void check(VkResult r, const char *step) {
  if (r != VK_SUCCESS) fail(step);
}

}  // namespace

// A pipeline that draws the triangle into `format` attachments, in its own
// render pass: the shaders, the layout, the pass and the pipeline, as any
// program that draws makes them.
struct triangle {
  // These stay null unless make_triangle fills them. main holds a triangle in every run but uses
  // and destroys its handles only with --draw.
  VkRenderPass pass = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};
// Builds the pass first, then the shader modules, the layout and finally the pipeline, which
// refers to all of them. `format` has to be the one the swapchain images and their view use, or
// the framebuffer made in main would not match the pass. The caller owns the three returned
// handles and destroys them once the queue is idle.
triangle make_triangle(VkDevice device, VkFormat format) {
  triangle t;
  VkAttachmentDescription a{};
  a.format = format;
  a.samples = VK_SAMPLE_COUNT_1_BIT;
  // Loading keeps the colour that main cleared the image to; the triangle then covers only part of
  // it. VK_ATTACHMENT_LOAD_OP_CLEAR or DONT_CARE here would lose that clear.
  a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The pass starts and ends in the same layout, so it makes no transition of its own. main's
  // barriers bring the image into this layout before the pass and take it out afterwards; a change
  // here must be matched there.
  a.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  const VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  VkRenderPassCreateInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = 1;
  rp.pAttachments = &a;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  check(vkCreateRenderPass(device, &rp, nullptr, &t.pass), "vkCreateRenderPass");
  VkShaderModule modules[2];
  // codeSize is counted in bytes, which sizeof gives only because the SPIR-V names are arrays;
  // through a pointer it would give the pointer's size. Index 0 is the vertex shader and 1 the
  // fragment shader, the order in which the stages below pick up their modules.
  const std::pair<const uint32_t *, size_t> code[2] = {{bare_triangle_vert, sizeof bare_triangle_vert},
                                                       {bare_triangle_frag, sizeof bare_triangle_frag}};
  for (int i = 0; i < 2; i++) {
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = code[i].second;
    mi.pCode = code[i].first;
    check(vkCreateShaderModule(device, &mi, nullptr, &modules[i]), "vkCreateShaderModule");
  }
  VkPipelineShaderStageCreateInfo stages[2]{{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = modules[0];
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = modules[1];
  stages[1].pName = "main";
  // Left empty: no vertex buffers or attributes are described, and main binds none, so the vertex
  // shader has to produce its three positions without input data.
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here. The rectangles are dynamic state, so the pipeline does not
  // depend on the window's size and can be made before the swapchain.
  vp.viewportCount = vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  // All four channels, red, green, blue and alpha. The zero that the braces leave would mask out
  // every write and the triangle would not show. Blending itself stays off, so the shader's colour
  // replaces the cleared one.
  blend.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dyn;
  // An empty layout, with no descriptor sets or push constants. The pipeline needs a layout handle
  // all the same.
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  check(vkCreatePipelineLayout(device, &li, nullptr, &t.layout), "vkCreatePipelineLayout");
  VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vi;
  pi.pInputAssemblyState = &ia;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &rs;
  pi.pMultisampleState = &ms;
  pi.pColorBlendState = &cb;
  pi.pDynamicState = &ds;
  pi.layout = t.layout;
  pi.renderPass = t.pass;
  // No pipeline cache is passed, so any reuse of compiled shaders comes from the driver's own
  // cache.
  check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pi, nullptr, &t.pipeline), "vkCreateGraphicsPipelines");
  // Modules are needed only while the pipeline is being created, so they can go now, though the
  // pipeline lives on.
  for (VkShaderModule m : modules) vkDestroyShaderModule(device, m, nullptr);
  return t;
}

// Runs straight through once, with no event loop. Each stage uses handles from the one before, and
// the command buffer is recorded only after the acquire, because its commands name the acquired
// image. Teardown at the end is reached only on success.
int main(int argc, char **argv) {
  bool draw = false;
  const char *capture = nullptr;
  // A --capture without a file name after it falls through to the failure, as does any unknown
  // word. When --capture is repeated, the last path wins.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--draw") == 0)
      draw = true;
    else if (strcmp(argv[i], "--capture") == 0 && i + 1 < argc)
      capture = argv[++i];
    else
      fail("reading the arguments");
  }
  // As the runtime does: with an X display named and no Wayland one, the
  // window is an X11 one, without SDL's probe for a Wayland compositor
  // first (which would make the reference pay what the runtime does not).
  const auto set = [](const char *name) {
    // A variable that is set but empty counts as not set.
    const char *v = getenv(name);
    return v && *v;
  };
  // An explicit SDL_VIDEO_DRIVER is left to decide for itself. The hint has to come before
  // SDL_Init, which is where the video driver is chosen.
  if (!set("SDL_VIDEO_DRIVER") && !set("WAYLAND_DISPLAY") && set("DISPLAY")) SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  if (!SDL_Init(SDL_INIT_VIDEO)) fail("SDL_Init");
  // The Vulkan flag makes SDL load the Vulkan library with the window, which the extension query
  // and the surface creation below depend on.
  SDL_Window *window = SDL_CreateWindow("first present", 640, 360, SDL_WINDOW_VULKAN);
  if (!window) fail("SDL_CreateWindow");

  Uint32 ext_count = 0;
  // The surface extensions that this window system needs; without them enabled in the instance, no
  // surface could be made. The array belongs to SDL and must not be freed.
  const char *const *exts = SDL_Vulkan_GetInstanceExtensions(&ext_count);
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = ext_count;
  ici.ppEnabledExtensionNames = exts;
  VkInstance instance;
  check(vkCreateInstance(&ici, nullptr, &instance), "vkCreateInstance");
  VkSurfaceKHR surface;
  if (!SDL_Vulkan_CreateSurface(window, instance, nullptr, &surface)) fail("SDL_Vulkan_CreateSurface");

  // One counter serves the devices, queue families, surface formats and swapchain images in turn.
  // Each query is made twice, first for the count and then to fill a vector of that size, so
  // finish with one list's count before starting the next query.
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> gpus(n);
  vkEnumeratePhysicalDevices(instance, &n, gpus.data());
  if (n == 0) fail("vkEnumeratePhysicalDevices");
  VkPhysicalDevice gpu = gpus[0];
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, families.data());
  // UINT32_MAX stands for "none found yet" and also ends the loop at the first match. Asking one
  // family for both graphics and present lets a single queue do everything, so the images never
  // change owner between families.
  uint32_t family = UINT32_MAX;
  for (uint32_t i = 0; i < n && family == UINT32_MAX; i++) {
    VkBool32 present = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface, &present);
    if (present && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) family = i;
  }
  if (family == UINT32_MAX) fail("a queue family that presents");

  const float priority = 1;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  const char *dev_ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = 1;
  dci.ppEnabledExtensionNames = &dev_ext;
  VkDevice device;
  check(vkCreateDevice(gpu, &dci, nullptr, &device), "vkCreateDevice");
  VkQueue queue;
  vkGetDeviceQueue(device, family, 0, &queue);

  VkSurfaceCapabilitiesKHR caps;
  check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, &caps), "surface capabilities");
  vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &n, formats.data());
  if (n == 0) fail("surface formats");
  VkSwapchainCreateInfoKHR sci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  sci.surface = surface;
  // One image above the minimum, held to the maximum, where 0 means no limit. A minimum of 2 with
  // a maximum of 3 or 0 gives 3; a minimum and maximum of 2 give 3, then cut back to 2.
  sci.minImageCount = caps.minImageCount + 1;
  if (caps.maxImageCount && sci.minImageCount > caps.maxImageCount) sci.minImageCount = caps.maxImageCount;
  sci.imageFormat = formats[0].format;
  sci.imageColorSpace = formats[0].colorSpace;
  // A width of UINT32_MAX means that the surface takes its size from the swapchain, as on Wayland,
  // so the size the window was created with is used. Otherwise the extent has to follow the
  // surface.
  sci.imageExtent = caps.currentExtent.width != UINT32_MAX ? caps.currentExtent : VkExtent2D{640, 360};
  sci.imageArrayLayers = 1;
  // The clear is a transfer write and needs the first flag; the view and framebuffer of --draw
  // need the second, which is asked for in every run.
  sci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  triangle tri;
  // Needs the surface format but not the swapchain, so the shaders are compiled before any image
  // is acquired.
  if (draw) tri = make_triangle(device, formats[0].format);
  if (capture) {
    // Surfaces need not allow copies from their images, so the capability is tested first, and
    // only when a capture was asked for.
    if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) fail("a swapchain that can be copied from");
    sci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  }
  sci.preTransform = caps.currentTransform;
  sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // FIFO is the one mode that every implementation must support, so there is no list of modes to
  // query.
  sci.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  sci.clipped = VK_TRUE;
  VkSwapchainKHR swapchain;
  check(vkCreateSwapchainKHR(device, &sci, nullptr, &swapchain), "vkCreateSwapchainKHR");
  // The driver may create more images than minImageCount, so the count is asked for again. The
  // images belong to the swapchain and are not destroyed one by one.
  vkGetSwapchainImagesKHR(device, swapchain, &n, nullptr);
  std::vector<VkImage> images(n);
  vkGetSwapchainImagesKHR(device, swapchain, &n, images.data());

  // The capture's host-visible buffer, 4 bytes a texel.
  const VkExtent2D extent = sci.imageExtent;
  // The width is widened to 64 bits before multiplying. At 640 by 360 this is 921600 bytes.
  const VkDeviceSize bytes = VkDeviceSize(extent.width) * extent.height * 4;
  VkBuffer readback = VK_NULL_HANDLE;
  VkDeviceMemory readback_memory = VK_NULL_HANDLE;
  if (capture) {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = bytes;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    check(vkCreateBuffer(device, &bci, nullptr, &readback), "vkCreateBuffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, readback, &req);
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(gpu, &mp);
    // Coherent memory lets the CPU read after mapping without a vkInvalidateMappedMemoryRanges
    // call. Dropping that flag would make the call necessary.
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    // UINT32_MAX again marks "not found". Bit i of memoryTypeBits says whether type i can back the
    // buffer: with bits 1010, only types 1 and 3 are considered, and the lower one having both
    // wanted properties is taken.
    mai.memoryTypeIndex = UINT32_MAX;
    for (uint32_t i = 0; i < mp.memoryTypeCount && mai.memoryTypeIndex == UINT32_MAX; i++)
      if ((req.memoryTypeBits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) mai.memoryTypeIndex = i;
    if (mai.memoryTypeIndex == UINT32_MAX) fail("host-visible memory");
    check(vkAllocateMemory(device, &mai, nullptr, &readback_memory), "vkAllocateMemory");
    check(vkBindBufferMemory(device, readback, readback_memory, 0), "vkBindBufferMemory");
  }

  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pci.queueFamilyIndex = family;
  VkCommandPool pool;
  check(vkCreateCommandPool(device, &pci, nullptr, &pool), "vkCreateCommandPool");
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cb;
  check(vkAllocateCommandBuffers(device, &cai, &cb), "vkAllocateCommandBuffers");
  VkSemaphoreCreateInfo semi{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  // `acquired` holds the commands back until the image is available, and `drawn` holds the present
  // back until the commands are done.
  VkSemaphore acquired, drawn;
  check(vkCreateSemaphore(device, &semi, nullptr, &acquired), "vkCreateSemaphore");
  check(vkCreateSemaphore(device, &semi, nullptr, &drawn), "vkCreateSemaphore");

  uint32_t index = 0;
  // Waits without a time limit. `index` tells which swapchain image this frame may touch; the
  // barriers, the view and the present all use it.
  check(vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index),
        "vkAcquireNextImageKHR");
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check(vkBeginCommandBuffer(cb, &bi), "vkBeginCommandBuffer");
  // One barrier structure is reused for each layout change. The image and range stay as set here,
  // while oldLayout must name the layout the previous step left, so each branch below updates it
  // when it moves the image on.
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = images[index];
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // UNDEFINED lets the old contents be discarded, which costs nothing as the clear overwrites the
  // whole image.
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // The source stage is the same transfer stage at which the submit waits for `acquired`. That
  // chains the layout change behind the semaphore; with TOP_OF_PIPE it could start before the
  // image was released to us.
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                       1, &b);
  const VkClearColorValue color = {{0.1f, 0.2f, 0.3f, 1}};
  vkCmdClearColorImage(cb, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &b.subresourceRange);
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  VkImageView view = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (draw) {
    b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear's write has to be visible to the attachment read as well as the write, because the
    // pass loads the existing colour.
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = images[index];
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = sci.imageFormat;
    vci.subresourceRange = b.subresourceRange;
    check(vkCreateImageView(device, &vci, nullptr, &view), "vkCreateImageView");
    VkFramebufferCreateInfo fci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fci.renderPass = tri.pass;
    fci.attachmentCount = 1;
    fci.pAttachments = &view;
    fci.width = extent.width;
    fci.height = extent.height;
    fci.layers = 1;
    check(vkCreateFramebuffer(device, &fci, nullptr, &framebuffer), "vkCreateFramebuffer");
    VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rbi.renderPass = tri.pass;
    rbi.framebuffer = framebuffer;
    rbi.renderArea = {{0, 0}, extent};
    vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, tri.pipeline);
    const VkViewport v{0, 0, float(extent.width), float(extent.height), 0, 1};
    const VkRect2D r{{0, 0}, extent};
    // The pipeline declared both as dynamic, so they have to be set before the draw.
    vkCmdSetViewport(cb, 0, 1, &v);
    vkCmdSetScissor(cb, 0, 1, &r);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    // The layout the pass ends in, so the next barrier starts from there.
    b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  }
  // The access and stage that last wrote the image: the triangle's attachment output, or the
  // clear's transfer. Whichever barrier comes next, for the copy or for the present, waits on
  // these.
  const VkAccessFlags written = draw ? VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT : VK_ACCESS_TRANSFER_WRITE_BIT;
  const VkPipelineStageFlags writer =
      draw ? VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT;
  if (capture) {
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.srcAccessMask = written;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cb, writer, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
    // A zero row length and offset mean tightly packed rows from the start of the buffer. At a
    // width of 640, texel (10, 2) lies at (2 * 640 + 10) * 4 = 5160.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {extent.width, extent.height, 1};
    vkCmdCopyImageToBuffer(cb, images[index], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
    // Waiting for the queue to finish does not by itself make the copied bytes visible to the CPU;
    // this barrier to the host stage does.
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr,
                         0, nullptr);
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  }
  b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  // After a capture the last use of the image was a read, and its writes were already made
  // available by the barrier before the copy, so only the order matters: the layout change must
  // wait for the copy. The destination access is 0 because the `drawn` semaphore covers the
  // presentation engine.
  b.srcAccessMask = capture ? 0 : written;
  b.dstAccessMask = 0;
  vkCmdPipelineBarrier(cb, capture ? VK_PIPELINE_STAGE_TRANSFER_BIT : writer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0,
                       0, nullptr, 0, nullptr, 1, &b);
  check(vkEndCommandBuffer(cb), "vkEndCommandBuffer");
  // Must stay in step with the source stage of the first barrier, which relies on the wait
  // happening here.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &acquired;
  si.pWaitDstStageMask = &wait_stage;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  si.signalSemaphoreCount = 1;
  si.pSignalSemaphores = &drawn;
  // No fence is given; the later vkQueueWaitIdle is what tells the CPU that the work has ended.
  check(vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE), "vkQueueSubmit");
  VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &drawn;
  pi.swapchainCount = 1;
  pi.pSwapchains = &swapchain;
  pi.pImageIndices = &index;
  check(vkQueuePresentKHR(queue, &pi), "vkQueuePresentKHR");
  // Written ahead of the idle wait, the mapping and the PNG file, so their time falls after the
  // line.
  fputs("[frame] 1 shown\n", stderr);
  // Needed in both modes: the readback buffer is complete only after this, and the objects
  // destroyed below must no longer be in use by the queue.
  check(vkQueueWaitIdle(queue), "vkQueueWaitIdle");
  if (capture) {
    void *mapped = nullptr;
    check(vkMapMemory(device, readback_memory, 0, bytes, 0, &mapped), "vkMapMemory");
    // The runtime's capture writes RGBA whatever the swapchain's order.
    const bool bgra = sci.imageFormat == VK_FORMAT_B8G8R8A8_UNORM || sci.imageFormat == VK_FORMAT_B8G8R8A8_SRGB;
    // Working on a copy leaves the mapped memory untouched and lets it be unmapped before the file
    // is written.
    std::vector<uint8_t> rgba(static_cast<const uint8_t *>(mapped), static_cast<const uint8_t *>(mapped) + bytes);
    // Exchanges the first and third byte of each texel, so 30, 20, 10, 255 becomes 10, 20, 30,
    // 255. Other formats are passed on as they were copied.
    if (bgra)
      for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    vkUnmapMemory(device, readback_memory);
    if (!rt_png_save(capture, rgba.data(), int(extent.width), int(extent.height))) fail("writing the capture");
    vkDestroyBuffer(device, readback, nullptr);
    vkFreeMemory(device, readback_memory, nullptr);
  }

  // Same condition as the creation above. The framebuffer goes before the view it refers to.
  if (draw) {
    vkDestroyFramebuffer(device, framebuffer, nullptr);
    vkDestroyImageView(device, view, nullptr);
    vkDestroyPipeline(device, tri.pipeline, nullptr);
    vkDestroyPipelineLayout(device, tri.layout, nullptr);
    vkDestroyRenderPass(device, tri.pass, nullptr);
  }
  vkDestroySemaphore(device, drawn, nullptr);
  vkDestroySemaphore(device, acquired, nullptr);
  // Frees the command buffer along with the pool.
  vkDestroyCommandPool(device, pool, nullptr);
  // Children go before their parents: the swapchain before its device and surface, the surface
  // before the instance, and the window last, since the surface was made from it.
  vkDestroySwapchainKHR(device, swapchain, nullptr);
  vkDestroyDevice(device, nullptr);
  SDL_Vulkan_DestroySurface(instance, surface, nullptr);
  vkDestroyInstance(instance, nullptr);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
