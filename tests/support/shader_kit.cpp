// Harnesses of the shader test kit (see shader_kit.h).
#include "support/shader_kit.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>

#include "support/child_run.h"
#include "support/shader_gate.h"
#include "support/vkh_pipeline.h"

namespace {

// The binding map, written from its table.
uint32_t own_set(int stage) { return stage == 1 ? 1 : stage == 2 ? 3 : 0; }
// Graphics stages share chunk set 2, so the vertex and fragment programs ask for the same heap
// bindings and kit_binder::add_stage merges them. Compute (stage 5) keeps its own bindings in set
// 0 and has its chunks in set 1.
uint32_t chunk_set(int stage) { return stage == 5 ? 1 : 2; }
// Stage numbers follow the kit's own scheme: 0 vertex, 1 fragment, 2 geometry. Other numbers fall
// through to compute, which this kit passes as 5.
VkShaderStageFlags stage_flag(int stage) {
  switch (stage) {
    case 0:
      return VK_SHADER_STAGE_VERTEX_BIT;
    case 1:
      return VK_SHADER_STAGE_FRAGMENT_BIT;
    case 2:
      return VK_SHADER_STAGE_GEOMETRY_BIT;
    default:
      return VK_SHADER_STAGE_COMPUTE_BIT;
  }
}
// Lazy mode means something only when the heap is split into chunks, so a shift of 0 turns it off
// whatever the flag says.
bool lazy_chunked() { return maxwell_gmem_chunk_shift != 0 && maxwell_gmem_lazy; }
// Rounds up, so a partly filled last chunk still counts: a shift of 20 and a heap of 2.5 MiB give
// 3 chunks. Callers reach this only with a non-zero shift.
uint64_t chunk_count() {
  const uint64_t chunk = 1ull << maxwell_gmem_chunk_shift;
  return (maxwell_gmem_size + chunk - 1) / chunk;
}
// Stages other than fragment have the miss buffer in lazy mode. A fragment program goes without it
// in one case: maxwell_gmem_fs_miss is off, it does not write the heap, and it uses discard or
// writes depth.
bool declares_miss(const maxwell_result &r) {
  if (r.stage != 1) return true;
  const bool early = !maxwell_gmem_fs_miss && !r.uses_discard && !r.writes_depth && !r.gmem_write;
  return maxwell_gmem_fs_miss || r.gmem_write || early;
}
bool declares_gfindw(const maxwell_result &r) { return r.gmem_write && !maxwell_gmem_mirror; }

// Size in bytes to give constant buffer n. The used size is rounded down to whole 16-byte vectors,
// then raised to the static size, then to 65536 when the buffer is indexed dynamically, with a
// floor of 16. For example, 40 used bytes give 32, a static size of 48 raises that to 48, and the
// dynamic bit makes it 65536.
uint32_t cb_declared_bytes(const maxwell_result &r, int n) {
  uint32_t b = r.cb_bytes[n] / 16 * 16;
  if (r.cb_static_bytes[n] > b) b = r.cb_static_bytes[n];
  if ((r.cb_dynamic_mask & (1u << n)) && b < 65536) b = 65536;
  return b < 16 ? 16 : b;
}

// Runs the cleanups in reverse order when leaving scope.
struct cleanup_list {
  // Pass the list by reference: a copy would run its cleanups a second time.
  std::vector<std::function<void()>> fns;
  void add(std::function<void()> f) { fns.push_back(std::move(f)); }
  // Runs on the early error returns too, so a half-built harness is torn down the same way as a
  // finished one. Reverse order puts a user before what it uses, such as a view before its image
  // and the pipeline before its layout.
  ~cleanup_list() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

// On failure the message holds the text of the call and the numeric VkResult; on success error is
// left untouched.
bool vk_ok(VkResult r, const char *what, std::string &error) {
  if (r == VK_SUCCESS) return true;
  error = std::string(what) + " failed: " + std::to_string(int(r));
  return false;
}
// Usable only in a function that returns bool and has a std::string named error in scope. The
// stringized call becomes the failure text, and the enclosing function returns false at once.
#define SHK_CHECK(call)                                \
  do {                                                 \
    if (!vk_ok((call), #call, error)) return false;    \
  } while (0)

// Creates a buffer, registers its destruction, zeroes it and copies the initial data in. The
// cleanup is added only after creation succeeded, and it holds vk by reference, so the context
// must outlive the cleanup list.
bool make_buffer(vkh_context &vk, cleanup_list &cl, VkDeviceSize size, VkBufferUsageFlags usage, vkh_buffer &out,
                 std::string &error, const void *data = nullptr, size_t data_bytes = 0) {
  if (!vkh_buffer_create(vk, size, usage, out, error)) return false;
  // The handles, not the caller's record: records may be gone by cleanup time.
  cl.add([&vk, copy = out]() mutable { vkh_buffer_destroy(vk, copy); });
  // Zeroing comes first, so bytes past the supplied data read as 0. Data longer than the buffer is
  // cut at size.
  memset(out.mapped, 0, size_t(size));
  if (data && data_bytes) memcpy(out.mapped, data, data_bytes < size ? data_bytes : size_t(size));
  return true;
}

// One image of a texture slot.
struct kit_image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  // These start at 1 because they are multiplied into byte counts. Array layers and cube faces are
  // counted in layers, the slices of a 3D image in depth; make_image leaves the other one at 1.
  uint32_t width = 1, height = 1, layers = 1, depth = 1;
  VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
};

// Upload and readback sizes are computed from this. The default of 4 covers the RGBA8, D32 and R32
// formats that make_image picks itself; a format of another size needs its own case, or the
// staging buffers get the wrong length.
uint32_t texel_bytes(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
      return 16;
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
      return 8;
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16_SFLOAT:
      return 2;
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8_UNORM:
      return 1;
    default:
      return 4;
  }
}

// Builds the image for texture slot k in three steps: settle the type and format, create image,
// memory and view, then upload the texels through a staging buffer. The image ends in GENERAL
// layout, which the descriptors in fill_stage and the copy in read_image both name.
bool make_image(vkh_context &vk, cleanup_list &cl, const maxwell_tex_slot &slot, const shader_key *key, int k,
                const shk_texture &want, kit_image &out, std::string &error) {
  // Type values past the last known one are treated as plain 2D.
  int type = slot.type > MAXWELL_TEX_1D_ARRAY ? MAXWELL_TEX_2D : slot.type;
  VkFormat format = want.format;
  // A format set by the test wins. Otherwise a storage image gets four floats, a shadow slot gets
  // depth, and the key's bit for the slot selects an integer format: with bit 5 of tex_uint set,
  // slot 5 becomes R32_UINT. The k < 64 test bounds the shift, and higher slots get RGBA8.
  if (format == VK_FORMAT_UNDEFINED) {
    if (slot.image)
      format = VK_FORMAT_R32G32B32A32_SFLOAT;
    else if (slot.shadow)
      format = VK_FORMAT_D32_SFLOAT;
    else if (key && k < 64 && ((key->tex_uint >> k) & 1))
      format = VK_FORMAT_R32_UINT;
    else if (key && k < 64 && ((key->tex_sint >> k) & 1))
      format = VK_FORMAT_R32_SINT;
    else
      format = VK_FORMAT_R8G8B8A8_UNORM;
  }
  out.format = format;
  // D32_SFLOAT is the one format treated as depth here; the view, the barriers and the copies all
  // reuse this aspect.
  out.aspect = format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  out.width = want.width;
  out.height = type == MAXWELL_TEX_1D || type == MAXWELL_TEX_1D_ARRAY ? 1 : want.height;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.extent = {out.width, out.height, 1};
  ci.arrayLayers = 1;
  switch (type) {
    case MAXWELL_TEX_1D:
      ci.imageType = VK_IMAGE_TYPE_1D;
      out.view_type = VK_IMAGE_VIEW_TYPE_1D;
      break;
    case MAXWELL_TEX_1D_ARRAY:
      ci.imageType = VK_IMAGE_TYPE_1D;
      out.view_type = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
      ci.arrayLayers = want.layers;
      break;
    // A 3D image has no array layers, so the requested layers become its depth and arrayLayers
    // stays 1.
    case MAXWELL_TEX_3D:
      ci.imageType = VK_IMAGE_TYPE_3D;
      out.view_type = VK_IMAGE_VIEW_TYPE_3D;
      ci.extent.depth = want.layers;
      out.depth = want.layers;
      break;
    // A cube has exactly six faces, which must be square, so the requested height is replaced by
    // the width and the requested layer count is not used.
    case MAXWELL_TEX_CUBE:
      out.view_type = VK_IMAGE_VIEW_TYPE_CUBE;
      ci.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
      ci.arrayLayers = 6;
      ci.extent.height = ci.extent.width;
      out.height = out.width;
      break;
    // Here the requested layers count whole cubes: 2 becomes 12 array layers, and 0 is taken as
    // one cube, giving 6.
    case MAXWELL_TEX_CUBE_ARRAY:
      out.view_type = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
      ci.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
      ci.arrayLayers = 6 * (want.layers ? want.layers : 1);
      ci.extent.height = ci.extent.width;
      out.height = out.width;
      break;
    case MAXWELL_TEX_2D_ARRAY:
      out.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
      ci.arrayLayers = want.layers;
      break;
    default:
      break;
  }
  out.layers = ci.arrayLayers;
  ci.format = format;
  ci.mipLevels = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The transfer bits serve the upload below and the later copy in read_image. Storage and sampled
  // use exclude each other here, matching the descriptor type that shk_bindings chooses for the
  // slot.
  ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
             (slot.image ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const VkDevice dev = vk.device;
  SHK_CHECK(vkCreateImage(dev, &ci, nullptr, &out.image));
  cl.add([dev, image = out.image] { vkDestroyImage(dev, image, nullptr); });
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(vk.device, out.image, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  // Takes the first memory type the image allows. No host-visible property is needed, because
  // texels go in and out through staging buffers.
  for (uint32_t i = 0; i < vk.memory.memoryTypeCount; i++) {
    if (req.memoryTypeBits & (1u << i)) {
      mai.memoryTypeIndex = i;
      break;
    }
  }
  SHK_CHECK(vkAllocateMemory(dev, &mai, nullptr, &out.memory));
  cl.add([dev, memory = out.memory] { vkFreeMemory(dev, memory, nullptr); });
  SHK_CHECK(vkBindImageMemory(dev, out.image, out.memory, 0));
  VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vci.image = out.image;
  vci.viewType = out.view_type;
  vci.format = format;
  // The view spans every layer, so a cube view gets its six faces and a cube array a multiple of
  // six.
  vci.subresourceRange = {out.aspect, 0, 1, 0, out.layers};
  SHK_CHECK(vkCreateImageView(dev, &vci, nullptr, &out.view));
  cl.add([dev, view = out.view] { vkDestroyImageView(dev, view, nullptr); });

  // GENERAL layout, and the texels (or zeros) in level 0: as many whole
  // layers as the texels hold, at least layer 0.
  const size_t layer_bytes = size_t(out.width) * out.height * out.depth * texel_bytes(format);
  // One layer's bytes include its full depth. A 4x4 RGBA8 layer is 64 bytes, so 160 bytes of
  // texels upload 2 layers, and 40 bytes give 0, which is raised to 1 with the rest of that layer
  // zero from make_buffer. The count never exceeds the layers the image has.
  uint32_t upload_layers = uint32_t(want.texels.size() / layer_bytes);
  if (upload_layers < 1) upload_layers = 1;
  if (upload_layers > out.layers) upload_layers = out.layers;
  const size_t bytes = layer_bytes * upload_layers;
  vkh_buffer staging;
  if (!make_buffer(vk, cl, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, error, want.texels.data(),
                   want.texels.size()))
    return false;
  kit_image img = out;
  return vkh_submit(
      vk,
      [&](VkCommandBuffer cb) {
        // Moving from UNDEFINED discards old contents, which is fine for a new image. The barrier
        // covers all layers, not just the uploaded ones, because the view exposes them all and the
        // descriptor promises GENERAL for each.
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = img.image;
        b.subresourceRange = {img.aspect, 0, 1, 0, img.layers};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
        // The zeroed row length and image height mean tightly packed texels, which is the packing
        // layer_bytes assumes.
        VkBufferImageCopy region{};
        region.imageSubresource = {img.aspect, 0, 0, upload_layers};
        region.imageExtent = {img.width, img.height, img.depth};
        vkCmdCopyBufferToImage(cb, staging.buffer, img.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        // Makes the copied texels visible to later shader reads, and orders the copy before shader
        // writes to storage images.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
      },
      error);
}

// Copies mip 0 of array layer 0 into out, replacing its contents; for a 3D image that includes all
// depth slices. The image must still be in GENERAL layout, as make_image leaves it.
bool read_image(vkh_context &vk, cleanup_list &cl, const kit_image &img, std::vector<uint8_t> &out,
                std::string &error) {
  const size_t bytes = size_t(img.width) * img.height * img.depth * texel_bytes(img.format);
  vkh_buffer staging;
  if (!make_buffer(vk, cl, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, staging, error)) return false;
  if (!vkh_submit(
          vk,
          [&](VkCommandBuffer cb) {
            VkBufferImageCopy region{};
            region.imageSubresource = {img.aspect, 0, 0, 1};
            region.imageExtent = {img.width, img.height, img.depth};
            vkCmdCopyImageToBuffer(cb, img.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &region);
            // Without this barrier the copied bytes need not be visible to the host when
            // staging.mapped is read below.
            VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr,
                                 0, nullptr);
          },
          error))
    return false;
  out.assign(static_cast<uint8_t *>(staging.mapped), static_cast<uint8_t *>(staging.mapped) + bytes);
  return true;
}

// Everything bound for one pipeline: set layouts, descriptor sets, push
// ranges and data, and the buffers to read back.
struct kit_binder {
  // The binder holds references to the context, the cleanup list and the error string, so all
  // three must outlive it. Vulkan objects it creates are freed by the list, not by the binder.
  // Call add_stage for each program first, then make_layout, then the fill methods, then
  // vkUpdateDescriptorSets, and read_heap after the work is done.
  vkh_context &vk;
  cleanup_list &cl;
  std::string &error;
  VkSampler sampler = VK_NULL_HANDLE, shadow_sampler = VK_NULL_HANDLE;
  std::vector<shk_binding> bindings;  // merged over the stages
  std::vector<shk_push_block> blocks;
  std::vector<VkPushConstantRange> ranges;
  // Indexed by absolute push constant offset, so a block at offset 64 starts at byte 64.
  // make_layout sizes it to the highest block end.
  std::vector<uint8_t> push_data;
  std::vector<VkDescriptorSetLayout> set_layouts;
  // Indexed by set number; set numbers that no binding uses still have an entry with an empty
  // layout.
  std::vector<VkDescriptorSet> sets;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  // Heap buffers to read back.
  vkh_buffer gmem;
  // Kept in heap order, since read_heap copies entry c back to word c times the chunk size. Both
  // chunked forms in fill_heap append in that order.
  std::deque<vkh_buffer> chunks;
  vkh_buffer gfast, gmiss;
  vkh_buffer windows[4];
  // A key looks like "5:t3", for slot 3 of the compute stage. shk_run_compute builds the same
  // string to find images for readback.
  std::map<std::string, kit_image> images;  // by stage:slot
  std::map<std::string, vkh_buffer> buffers;
  std::vector<VkWriteDescriptorSet> writes;
  // A deque keeps its elements in place as it grows. A vector would move them and leave the
  // pointers in writes dangling.
  std::deque<VkDescriptorBufferInfo> buffer_infos;  // writes point into these
  std::deque<VkDescriptorImageInfo> image_infos;

  kit_binder(vkh_context &v, cleanup_list &c, std::string &e) : vk(v), cl(c), error(e) {}

  // Adds one program's bindings and push blocks. Bindings with the same set and number become one
  // entry with both stage flags, such as GChunks at set 2 binding 0 for vertex and fragment; if
  // type or name differ, the call fails with both names. make_layout reads the merged list, so
  // stages added after it would be missing from the layout.
  bool add_stage(const maxwell_result &r) {
    for (const shk_binding &b : shk_bindings(r)) {
      bool merged = false;
      for (shk_binding &m : bindings) {
        if (m.set == b.set && m.binding == b.binding) {
          if (m.type != b.type || m.what != b.what) {
            error = "two stages want set " + std::to_string(b.set) + " binding " + std::to_string(b.binding) +
                    " as " + m.what + " and " + b.what;
            return false;
          }
          m.stages |= b.stages;
          merged = true;
        }
      }
      if (!merged) bindings.push_back(b);
    }
    // GDirect has the same offset in each stage and is shared. A PC block stays separate, as each
    // stage has its own base and contents.
    for (const shk_push_block &p : shk_push_blocks(r)) {
      bool merged = false;
      for (shk_push_block &m : blocks) {
        if (m.what == "GDirect" && p.what == "GDirect") {
          m.stages |= p.stages;
          merged = true;
        }
      }
      if (!merged) blocks.push_back(p);
    }
    return true;
  }

  bool make_layout() {
    // Nearest filtering with clamped edges returns stored texels unblended, so results can be
    // compared with the values a test supplied.
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    SHK_CHECK(vkCreateSampler(vk.device, &sci, nullptr, &sampler));
    // The second sampler reuses the same settings and adds depth comparison: a lookup yields 1
    // where the reference is less than or equal to the stored depth.
    sci.compareEnable = VK_TRUE;
    sci.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    SHK_CHECK(vkCreateSampler(vk.device, &sci, nullptr, &shadow_sampler));
    VkSampler s1 = sampler, s2 = shadow_sampler;
    VkDevice dev = vk.device;
    cl.add([dev, s1, s2] {
      vkDestroySampler(dev, s1, nullptr);
      vkDestroySampler(dev, s2, nullptr);
    });
    uint32_t nsets = 0;
    // The highest set number plus one. A pipeline layout finds its sets by position, so gaps need
    // an empty layout: bindings in sets 0 and 2 alone still create three.
    for (const shk_binding &b : bindings) nsets = b.set + 1 > nsets ? b.set + 1 : nsets;
    std::map<VkDescriptorType, uint32_t> counts;
    for (uint32_t s = 0; s < nsets; s++) {
      std::vector<VkDescriptorSetLayoutBinding> lb;
      for (const shk_binding &b : bindings) {
        if (b.set != s) continue;
        VkDescriptorSetLayoutBinding x{};
        x.binding = b.binding;
        x.descriptorType = b.type;
        x.descriptorCount = 1;
        x.stageFlags = b.stages;
        lb.push_back(x);
        // Counted per descriptor type, so the pool below holds exactly what the sets need.
        counts[b.type]++;
      }
      VkDescriptorSetLayoutCreateInfo dl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
      dl.bindingCount = uint32_t(lb.size());
      dl.pBindings = lb.data();
      VkDescriptorSetLayout l;
      SHK_CHECK(vkCreateDescriptorSetLayout(vk.device, &dl, nullptr, &l));
      cl.add([dev, l] { vkDestroyDescriptorSetLayout(dev, l, nullptr); });
      set_layouts.push_back(l);
    }
    // One range per stage over the blocks it declares.
    std::map<VkShaderStageFlags, std::pair<uint32_t, uint32_t>> per_stage;
    for (const shk_push_block &p : blocks) {
      // Vulkan allows a stage in only one push constant range of a layout, so a stage's blocks are
      // joined into one span. With GDirect at 0 to 64 and a PC block of 8 bytes at 64, the stage
      // gets one range from 0 to 72. A block shared by two stages contributes to both spans.
      for (VkShaderStageFlags bit = 1; bit <= VK_SHADER_STAGE_COMPUTE_BIT; bit <<= 1) {
        if (!(p.stages & bit)) continue;
        auto it = per_stage.find(bit);
        if (it == per_stage.end()) {
          per_stage[bit] = {p.offset, p.offset + p.size};
        } else {
          it->second.first = std::min(it->second.first, p.offset);
          it->second.second = std::max(it->second.second, p.offset + p.size);
        }
      }
    }
    uint32_t push_end = 0;
    for (auto &[bit, span] : per_stage) {
      ranges.push_back({bit, span.first, span.second - span.first});
      push_end = std::max(push_end, span.second);
    }
    // Starts as zeros, so bytes that fill_push does not write are pushed as 0.
    push_data.assign(push_end, 0);
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = uint32_t(set_layouts.size());
    pl.pSetLayouts = set_layouts.data();
    pl.pushConstantRangeCount = uint32_t(ranges.size());
    pl.pPushConstantRanges = ranges.data();
    SHK_CHECK(vkCreatePipelineLayout(vk.device, &pl, nullptr, &layout));
    VkPipelineLayout lay = layout;
    cl.add([dev, lay] { vkDestroyPipelineLayout(dev, lay, nullptr); });
    // With no bindings there is no pool and sets stays empty, which record_bind checks before
    // binding.
    if (nsets) {
      std::vector<VkDescriptorPoolSize> sizes;
      for (auto &[t, n] : counts) sizes.push_back({t, n});
      if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1});
      VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      dp.maxSets = nsets;
      dp.poolSizeCount = uint32_t(sizes.size());
      dp.pPoolSizes = sizes.data();
      SHK_CHECK(vkCreateDescriptorPool(vk.device, &dp, nullptr, &pool));
      VkDescriptorPool p = pool;
      cl.add([dev, p] { vkDestroyDescriptorPool(dev, p, nullptr); });
      sets.resize(nsets);
      VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      da.descriptorPool = pool;
      da.descriptorSetCount = nsets;
      da.pSetLayouts = set_layouts.data();
      SHK_CHECK(vkAllocateDescriptorSets(vk.device, &da, sets.data()));
    }
    return true;
  }

  // Queues a write covering the whole buffer; nothing reaches the device until the harness calls
  // vkUpdateDescriptorSets. It needs the sets that make_layout allocated.
  void write_buffer(const shk_binding &b, const vkh_buffer &buf) {
    buffer_infos.push_back({buf.buffer, 0, VK_WHOLE_SIZE});
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = sets[b.set];
    w.dstBinding = b.binding;
    w.descriptorCount = 1;
    w.descriptorType = b.type;
    w.pBufferInfo = &buffer_infos.back();
    writes.push_back(w);
  }

  // Creates the buffer for a binding and queues its descriptor write. The usage flag follows the
  // descriptor type. Sizes under 16 bytes are raised to 16, because Vulkan rejects empty buffers
  // and a test may leave a heap part empty.
  bool buffer_for(const shk_binding &b, VkDeviceSize size, const void *data, size_t bytes, vkh_buffer &out) {
    const VkBufferUsageFlags usage = b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
                                                                                 : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (!make_buffer(vk, cl, size < 16 ? 16 : size, usage, out, error, data, bytes)) return false;
    write_buffer(b, out);
    return true;
  }

  // The descriptors of one stage's own bindings (shared heap bindings are
  // filled once, by fill_heap).
  bool fill_stage(const shk_stage &st, int stage) {
    const maxwell_result &r = *st.result;
    // Bindings are told apart by name. Heap names such as GMem or GFast match no branch here and
    // are left to fill_heap.
    for (const shk_binding &b : shk_bindings(r)) {
      const std::string key = std::to_string(stage) + ":" + b.what;
      if (b.what.compare(0, 2, "CB") == 0) {
        const auto &words = st.cb[b.index];
        vkh_buffer &buf = buffers[key];
        // The buffer is as large as the greater of the declared size and the test's words, so a
        // test may supply just the first few words and the shader reads zeros for the rest.
        if (!buffer_for(b, std::max<size_t>(cb_declared_bytes(r, b.index), words.size() * 4), words.data(),
                        words.size() * 4, buf))
          return false;
      } else if (b.what == "RScale") {
        std::vector<float> rs = st.rscale;
        // With no values from the test, the table defaults to a scale of one: entry 0 is (1, 1, 0,
        // 0), entries 1 to 64 are all ones and entry 65 is all zeros. That is 66 vectors of 16
        // bytes, or 1056 bytes.
        if (rs.empty()) {
          rs.assign(66 * 4, 1.0f);
          rs[2] = rs[3] = 0.0f;
          for (int i = 0; i < 4; i++) rs[65 * 4 + i] = 0.0f;
        }
        if (!buffer_for(b, 66 * 16, rs.data(), rs.size() * 4, buffers[key])) return false;
      } else if (b.what == "Tint") {
        if (!buffer_for(b, 64, st.tint.data(), st.tint.size() * 4, buffers[key])) return false;
      } else if (b.what.compare(0, 1, "t") == 0) {
        const int k = b.index;
        shk_texture want;
        // A slot the test does not describe still gets an image built from a default shk_texture,
        // so the descriptor the layout declares is always filled.
        auto it = st.textures.find(k);
        if (it != st.textures.end()) want = it->second;
        kit_image &img = images[key];
        if (!make_image(vk, cl, r.tex[k], st.key, k, want, img, error)) return false;
        // A storage image takes no sampler. A shadow slot needs the comparing sampler, the others
        // the plain one.
        image_infos.push_back({r.tex[k].image ? VK_NULL_HANDLE : (r.tex[k].shadow ? shadow_sampler : sampler),
                               img.view, VK_IMAGE_LAYOUT_GENERAL});
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = sets[b.set];
        w.dstBinding = b.binding;
        w.descriptorCount = 1;
        w.descriptorType = b.type;
        w.pImageInfo = &image_infos.back();
        writes.push_back(w);
      }
    }
    return true;
  }

  bool filled(const std::string &what) {
    for (auto &w : writes)
      for (const shk_binding &b : bindings)
        if (b.what == what && w.dstSet == sets[b.set] && w.dstBinding == b.binding) return true;
    return false;
  }

  // Walks the merged bindings, so a heap buffer shared by two stages is created once and both see
  // the same memory. Run it after make_layout, and set gfast_marks before it.
  bool fill_heap(shk_heap &heap) {
    for (const shk_binding &b : bindings) {
      if (b.what == "GMem") {
        if (!buffer_for(b, heap.words.size() * 4, heap.words.data(), heap.words.size() * 4, gmem)) return false;
      } else if (b.what.compare(0, 4, "GMem") == 0 && b.index >= 0) {
        // Binding c starts at word c times the chunk size. With a shift of 16 a chunk is 16384
        // words, so GMem2 starts at word 32768, and a heap of 40000 words leaves it 7232. A chunk
        // beyond the heap's words has n = 0 and gets the 16-byte zero buffer from buffer_for.
        const uint64_t chunk_words = (1ull << maxwell_gmem_chunk_shift) / 4;
        const uint64_t first = uint64_t(b.index) * chunk_words;
        size_t n = 0;
        if (first < heap.words.size()) n = size_t(std::min<uint64_t>(chunk_words, heap.words.size() - first));
        chunks.emplace_back();
        if (!buffer_for(b, n * 4, n ? heap.words.data() + first : nullptr, n * 4, chunks.back())) return false;
      } else if (b.what == "GChunks") {
        // One chunk buffer per chunk that holds heap words.
        const uint64_t chunk_words = (1ull << maxwell_gmem_chunk_shift) / 4;
        // The table has 256 entries of four words: low half of the address, high half, length in
        // words, and 0. Chunks that hold no heap words keep an all-zero entry, so their length
        // reads as 0.
        std::vector<uint32_t> table(256 * 4, 0);
        for (uint64_t c = 0; c < chunk_count() && c < 256 && c * chunk_words < heap.words.size(); c++) {
          const size_t n = size_t(std::min<uint64_t>(chunk_words, heap.words.size() - c * chunk_words));
          chunks.emplace_back();
          // These buffers have no descriptor of their own. The shader reaches them through the
          // addresses in the table, which is why they need the device address usage bit.
          if (!make_buffer(vk, cl, n * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                           chunks.back(), error, heap.words.data() + c * chunk_words, n * 4))
            return false;
          VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
          ai.buffer = chunks.back().buffer;
          const VkDeviceAddress a = vkGetBufferDeviceAddress(vk.device, &ai);
          table[c * 4 + 0] = uint32_t(a);
          table[c * 4 + 1] = uint32_t(a >> 32);
          table[c * 4 + 2] = uint32_t(n);
        }
        if (!buffer_for(b, table.size() * 4, table.data(), table.size() * 4, buffers["GChunks"])) return false;
      } else if (b.what == "GMiss") {
        // The first 256 words start at zero and the last 256 with all bits set. read_heap hands
        // all 512 back in heap.miss.
        std::vector<uint32_t> init(512, 0);
        for (int i = 256; i < 512; i++) init[i] = 0xFFFFFFFFu;
        if (!buffer_for(b, init.size() * 4, init.data(), init.size() * 4, gmiss)) return false;
      } else if (b.what.compare(0, 4, "GDir") == 0) {
        auto &w = heap.windows[b.index];
        if (!buffer_for(b, w.size() * 4, w.data(), w.size() * 4, windows[b.index])) return false;
      } else if (b.what == "GMap") {
        std::vector<uint32_t> m = heap.gmap;
        // Always 17 vectors of four words: a shorter map is padded with zeros, a longer one is
        // cut.
        m.resize(17 * 4, 0);
        if (!buffer_for(b, m.size() * 4, m.data(), m.size() * 4, buffers["GMap"])) return false;
      } else if (b.what == "GFast") {
        // With marks on, the buffer grows to at least 8388560 words, which is 33554240 bytes, so
        // the far entries fall inside it.
        size_t words = heap.gfast.size();
        // gfindw marks written entries far into the buffer.
        if (gfast_marks && words < 0x7FFFC0 + 16) words = 0x7FFFC0 + 16;
        // Only the test's own words are copied in. read_heap likewise copies back just that many,
        // so the enlarged tail does not show up in heap.gfast.
        if (!buffer_for(b, words * 4, heap.gfast.data(), heap.gfast.size() * 4, gfast)) return false;
      }
    }
    return true;
  }

  // Set by the harness when a program writes the heap with the mirror off; fill_heap reads it to
  // size GFast.
  bool gfast_marks = false;

  // Fills push_data, which make_layout has sized. Null entries and stages without a result are
  // skipped, so the compute harness can pass its stage first and leave the other two null.
  void fill_push(const shk_stage *const stages[3], const shk_heap &heap) {
    for (int s = 0; s < 3; s++) {
      if (!stages[s] || !stages[s]->result) continue;
      const maxwell_result &r = *stages[s]->result;
      for (int k = 0; k < r.push_count; k++) {
        const auto &cb = stages[s]->cb[r.push_buf[k]];
        // push_off is a byte offset into the constant buffer: 20 picks word 5. An offset past the
        // words the test gave pushes 0, just as the zero-filled buffer would read.
        const uint32_t w = r.push_off[k] / 4 < cb.size() ? cb[r.push_off[k] / 4] : 0u;
        memcpy(push_data.data() + r.push_base + 4 * k, &w, 4);
      }
    }
    for (const shk_push_block &p : blocks) {
      if (p.what != "GDirect") continue;
      // The block is 16 words, 64 bytes, so the test's list is padded or cut to that length before
      // the copy.
      std::vector<uint32_t> gd = heap.gdirect;
      gd.resize(16, 0);
      memcpy(push_data.data() + p.offset, gd.data(), 64);
    }
  }

  // Binds the sets from number 0 upwards and pushes each block from its own offset in push_data.
  // The layout used here must be the one the pipeline was created with.
  void record_bind(VkCommandBuffer cb, VkPipelineBindPoint point) {
    if (!sets.empty())
      vkCmdBindDescriptorSets(cb, point, layout, 0, uint32_t(sets.size()), sets.data(), 0, nullptr);
    // GDirect once for every stage that declares it; PC with its own stage.
    for (const shk_push_block &p : blocks)
      vkCmdPushConstants(cb, layout, p.stages, p.offset, p.size, push_data.data() + p.offset);
  }

  // Copies shader results back into the test's heap. Vectors keep their length, so a test sees
  // exactly as many words as it supplied; empty vectors and buffers without a mapping are skipped.
  void read_heap(shk_heap &heap) {
    auto back = [](std::vector<uint32_t> &to, const vkh_buffer &from) {
      if (from.mapped && !to.empty()) memcpy(to.data(), from.mapped, to.size() * 4);
    };
    back(heap.words, gmem);
    // Serves both chunked forms. The last chunk copies just the words left in the heap, the same
    // count fill_heap uploaded.
    if (!chunks.empty() && !heap.words.empty()) {
      const uint64_t chunk_words = (1ull << maxwell_gmem_chunk_shift) / 4;
      size_t c = 0;
      for (uint64_t first = 0; first < heap.words.size() && c < chunks.size(); first += chunk_words, c++) {
        const size_t n = size_t(std::min<uint64_t>(chunk_words, heap.words.size() - first));
        memcpy(heap.words.data() + first, chunks[c].mapped, n * 4);
      }
    }
    back(heap.gfast, gfast);
    for (int k = 0; k < 4; k++) back(heap.windows[k], windows[k]);
    // Replaces heap.miss with all 512 words, whatever length it had before.
    if (gmiss.mapped) heap.miss.assign(static_cast<uint32_t *>(gmiss.mapped), static_cast<uint32_t *>(gmiss.mapped) + 512);
  }
};

// Takes SPIR-V as 32-bit words, while Vulkan wants the code size in bytes, hence the factor 4.
bool make_module(vkh_context &vk, cleanup_list &cl, const std::vector<uint32_t> &spirv, VkShaderModule &out,
                 std::string &error) {
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = spirv.size() * 4;
  ci.pCode = spirv.data();
  SHK_CHECK(vkCreateShaderModule(vk.device, &ci, nullptr, &out));
  VkShaderModule m = out;
  VkDevice dev = vk.device;
  cl.add([dev, m] { vkDestroyShaderModule(dev, m, nullptr); });
  return true;
}

// A created pipeline goes on the cleanup list; it is run only when it was
// made and no message other than a tolerated one arrived since `seen`.
bool keep_pipeline(vkh_context &vk, cleanup_list &cl, VkResult made, VkPipeline pipeline, size_t seen,
                   std::string &error) {
  // Registered before the checks, so a pipeline that was created but then rejected for its
  // messages is still destroyed.
  if (pipeline) cl.add([dev = vk.device, pipeline] { vkDestroyPipeline(dev, pipeline, nullptr); });
  if (!vk_ok(made, "pipeline creation", error)) return false;
  // The caller records the message count just before creating the pipeline, so older messages are
  // not blamed on it. A message is tolerated when it contains one of the strings in vk.tolerated.
  for (size_t i = seen; i < vk.messages.size(); i++) {
    bool tolerated = false;
    for (const std::string &t : vk.tolerated) tolerated = tolerated || vk.messages[i].find(t) != std::string::npos;
    if (!tolerated) {
      error = "the validation layer rejected the pipeline: " + vk.messages[i];
      return false;
    }
  }
  return true;
}

// Text supplied by the test replaces the translated text. The stage needs a result when its own
// text is empty.
std::string stage_text(const shk_stage &st) { return !st.glsl.empty() ? st.glsl : st.result->glsl; }

// Writes a vertex program that needs no vertex input. Indices 0, 1 and 2 give the positions (-1,
// -1), (3, -1) and (-1, 3), one triangle that covers the whole viewport. Each varying has the same
// value at all three corners, so the fragment program sees a constant.
std::string kit_vertex_glsl(const shk_graphics &g) {
  std::string s = "#version 460\n";
  char line[256];
  for (auto &[loc, v] : g.varyings) {
    snprintf(line, sizeof line, "layout(location = %d) %sout vec4 v%d;\n", loc,
             (g.flat_varyings >> loc) & 1 ? "flat " : "", loc);
    s += line;
  }
  s += "void main() {\n  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
       "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n";
  for (auto &[loc, v] : g.varyings) {
    // The values are given as raw bits and converted with uintBitsToFloat, so a test can pass
    // integers or special floats without going through decimal text.
    snprintf(line, sizeof line, "  v%d = uintBitsToFloat(uvec4(%uu, %uu, %uu, %uu));\n", loc, v[0], v[1], v[2], v[3]);
    s += line;
  }
  s += "}\n";
  return s;
}

// All three formats are four 32-bit components. The 16-byte vertex stride and the four words per
// pixel read back from targets rely on that.
VkFormat class_format(uint8_t cls) {
  return cls == MAXWELL_CLASS_SINT   ? VK_FORMAT_R32G32B32A32_SINT
         : cls == MAXWELL_CLASS_UINT ? VK_FORMAT_R32G32B32A32_UINT
                                     : VK_FORMAT_R32G32B32A32_SFLOAT;
}

}  // namespace

// Derives the descriptors a program declares from its result record and the global heap settings.
// The layout, the fills and the merging all use this list, so it must match the shader text: a
// binding missing here would be missing from the pipeline layout too.
std::vector<shk_binding> shk_bindings(const maxwell_result &r) {
  std::vector<shk_binding> out;
  const int stage = r.stage;
  const VkShaderStageFlags flag = stage_flag(stage);
  const uint32_t s = own_set(stage);
  for (int n = 0; n < MAXWELL_CBUFS; n++)
    if (r.cb_mask & (1u << n))
      out.push_back({s, uint32_t(n), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, flag, "CB" + std::to_string(n), n});
  if (r.gmem_access) {
    // The heap takes one of three forms: a single buffer at binding 17 when the shift is 0, one
    // buffer per chunk when not lazy, or a table of chunk addresses with helper buffers when lazy.
    if (maxwell_gmem_chunk_shift == 0) {
      out.push_back({s, 17, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, flag, "GMem", -1});
    } else if (!maxwell_gmem_lazy) {
      for (uint64_t c = 0; c < chunk_count(); c++)
        out.push_back({chunk_set(stage), uint32_t(c), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, flag,
                       "GMem" + std::to_string(c), int(c)});
    } else {
      out.push_back({chunk_set(stage), 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, flag, "GChunks", -1});
      if (declares_miss(r)) out.push_back({chunk_set(stage), 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, flag, "GMiss", -1});
      // The literal set 2 equals chunk_set for these two stages, so the windows sit at bindings 2
      // to 5 beside the table and the miss buffer. Geometry and compute have none.
      if (stage == 0 || stage == 1)
        for (int k = 0; k < 4; k++)
          out.push_back({2, uint32_t(2 + k), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, flag, "GDir" + std::to_string(k), k});
    }
  }
  if (r.gmem_fast) {
    out.push_back({s, 20, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, flag, "GMap", -1});
    out.push_back({s, 21, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, flag, "GFast", -1});
  }
  if (r.uses_rscale) out.push_back({s, 18, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, flag, "RScale", -1});
  // Tint is placed in set 1 whatever the stage, unlike RScale, which follows the stage's own set.
  if (r.uses_tint) out.push_back({1, 19, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, flag, "Tint", -1});
  // Textures start at binding 32, above the fixed numbers used here; slot 3 is binding 35. The
  // count is clamped to the size of the slot table.
  for (int k = 0; k < r.tex_count && k < MAXWELL_TEX_SLOTS; k++)
    out.push_back({s, uint32_t(32 + k),
                   r.tex[k].image ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, flag,
                   "t" + std::to_string(k), k});
  return out;
}

// PC holds one 32-bit word per pushed constant, starting at push_base. GDirect is a fixed 64 bytes
// at offset 0 and exists only in lazy chunked mode, for vertex and fragment programs that access
// the heap.
std::vector<shk_push_block> shk_push_blocks(const maxwell_result &r) {
  std::vector<shk_push_block> out;
  const VkShaderStageFlags flag = stage_flag(r.stage);
  if (r.push_count) out.push_back({flag, r.push_base, 4u * r.push_count, "PC"});
  if (r.gmem_access && lazy_chunked() && (r.stage == 0 || r.stage == 1)) out.push_back({flag, 0, 64, "GDirect"});
  return out;
}

// Adds code to the end of main that stores the listed registers in a buffer, one row per
// invocation. It works on exact text: main must open with this line and its closing brace must be
// the last one in the source. If either is not found, the text comes back unchanged.
std::string shk_capture_glsl(const std::string &glsl, const std::vector<int> &regs) {
  std::string out = glsl;
  const size_t main_at = out.find("void main() {\n");
  const size_t end = out.rfind("}\n");
  if (main_at == std::string::npos || end == std::string::npos || end < main_at) return out;
  // Flattens the invocation id over the whole dispatch, x fastest. With 2 groups of 4 in x, the id
  // (3, 1, 0) gives 3 + 8 * 1 = 11, and with two registers the second one lands in word 11 * 2 + 1
  // = 23.
  std::string tail =
      "  uint shk_i = gl_GlobalInvocationID.x + gl_NumWorkGroups.x * gl_WorkGroupSize.x * (gl_GlobalInvocationID.y + "
      "gl_NumWorkGroups.y * gl_WorkGroupSize.y * gl_GlobalInvocationID.z);\n";
  for (size_t j = 0; j < regs.size(); j++) {
    char decl[32];
    // A register counts as declared only if this exact line is in the text. For others a 0 is
    // stored, since naming an undeclared variable would not compile, and the row keeps its width.
    snprintf(decl, sizeof decl, "  uint r%d = 0u;\n", regs[j]);
    const bool declared = out.find(decl) != std::string::npos;
    char line[160];
    if (declared)
      snprintf(line, sizeof line, "  shk_out[shk_i * %zuu + %zuu] = r%d;\n", regs.size(), j, regs[j]);
    else
      snprintf(line, sizeof line, "  shk_out[shk_i * %zuu + %zuu] = 0u;\n", regs.size(), j);
    tail += line;
  }
  // The tail goes in first because it lies later in the text; inserting the buffer declaration
  // first would shift end.
  out.insert(end, tail);
  out.insert(main_at, "layout(std430, set = 0, binding = 31) buffer ShkOut { uint shk_out[]; };\n");
  return out;
}

// Runs one dispatch and writes the results back into c: captured registers, heap words and storage
// image texels. A false return leaves the reason in error, and the cleanup list frees whatever was
// created up to then.
bool shk_run_compute(vkh_context &vk, shk_compute &c, std::string &error) {
  if (!c.cs.result || !(c.cs.result->glsl || !c.cs.glsl.empty())) {
    error = "no compute program";
    return false;
  }
  cleanup_list cl;
  kit_binder kb(vk, cl, error);
  if (!kb.add_stage(*c.cs.result)) return false;
  // Total invocations are local size times group count in each axis. This sizes the capture buffer
  // and matches the range of shk_i in the added code.
  const uint32_t invocations =
      c.local[0] * c.local[1] * c.local[2] * c.groups[0] * c.groups[1] * c.groups[2];
  std::string text = stage_text(c.cs);
  if (!c.capture.empty()) {
    text = shk_capture_glsl(text, c.capture);
    // The capture buffer is not in the result record, so its binding is added by hand, and before
    // make_layout so that the layout includes it. Number 31 lies just below the textures.
    kb.bindings.push_back({0, 31, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT, "ShkOut", -1});
  }
  kb.gfast_marks = declares_gfindw(*c.cs.result);
  std::vector<uint32_t> spirv;
  if (!shader_gate_compile(text, 5, spirv, error)) return false;
  if (!kb.make_layout()) return false;
  if (!kb.fill_stage(c.cs, 5) || !kb.fill_heap(c.heap)) return false;
  vkh_buffer out;
  if (!c.capture.empty()) {
    if (!make_buffer(vk, cl, size_t(invocations) * c.capture.size() * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out,
                     error))
      return false;
    // Neither fill_stage nor fill_heap knows the name ShkOut, so its descriptor is written here.
    for (const shk_binding &b : kb.bindings)
      if (b.what == "ShkOut") kb.write_buffer(b, out);
  }
  vkUpdateDescriptorSets(vk.device, uint32_t(kb.writes.size()), kb.writes.data(), 0, nullptr);
  // Compute uses the first slot and the other two stay null, which fill_push skips.
  const shk_stage *const stages[3] = {&c.cs, nullptr, nullptr};
  kb.fill_push(stages, c.heap);

  VkShaderModule module;
  if (!make_module(vk, cl, spirv, module, error)) return false;
  // Specialization constants 0, 1 and 2 take local[0], local[1] and local[2], at byte offsets 0, 4
  // and 8.
  VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
  VkSpecializationInfo spec{3, entries, sizeof c.local, c.local};
  VkComputePipelineCreateInfo cp{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  cp.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  cp.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cp.stage.module = module;
  cp.stage.pName = "main";
  cp.stage.pSpecializationInfo = &spec;
  cp.layout = kb.layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const size_t seen = vk.messages.size();
  const VkResult made = vkCreateComputePipelines(vk.device, VK_NULL_HANDLE, 1, &cp, nullptr, &pipeline);
  if (!keep_pipeline(vk, cl, made, pipeline, seen, error)) return false;
  if (!vkh_submit(
          vk,
          [&](VkCommandBuffer cb) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            kb.record_bind(cb, VK_PIPELINE_BIND_POINT_COMPUTE);
            vkCmdDispatch(cb, c.groups[0], c.groups[1], c.groups[2]);
            // Makes the shader's buffer writes visible to the host, which reads mapped memory
            // directly for the captures and in read_heap.
            VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                                 nullptr, 0, nullptr);
          },
          error))
    return false;
  if (!c.capture.empty())
    c.captured.assign(static_cast<uint32_t *>(out.mapped),
                      static_cast<uint32_t *>(out.mapped) + size_t(invocations) * c.capture.size());
  kb.read_heap(c.heap);
  // Only slots listed in the test's textures and used as storage images are read back, each into
  // its readback vector. Sampled textures cannot change, so they are skipped.
  for (auto &[slot, tex] : c.cs.textures) {
    auto it = kb.images.find("5:t" + std::to_string(slot));
    if (it != kb.images.end() && c.cs.result->tex[slot].image && !read_image(vk, cl, it->second, tex.readback, error))
      return false;
  }
  return true;
}

namespace {

// lavapipe's SPIR-V reader warns that it ignores Invariant on members of the
// gl_PerVertex block, which "invariant gl_Position;" puts there; the text is
// valid (the compiler and the SPIR-V validator take it) and other drivers
// honour it.
const char kInvariantWarning[] = "Decoration not allowed on struct members: SpvDecorationInvariant";

bool run_graphics(vkh_context &vk, shk_graphics &g, std::string &error);

}  // namespace

bool shk_run_graphics(vkh_context &vk, shk_graphics &g, std::string &error) {
  // The warning is tolerated only while this run lasts. The pop afterwards happens on failure too,
  // so other runs with the same context stay strict; it removes the last entry, so run_graphics
  // must leave the list balanced.
  vk.tolerated.push_back(kInvariantWarning);
  const bool ok = run_graphics(vk, g, error);
  vk.tolerated.pop_back();
  return ok;
}

namespace {

// Draws one triangle with the given programs and reads back the colour targets and the heap. The
// steps follow the compute harness: merge the stages, compile, lay out, fill, update the
// descriptors, then create the pipeline, draw and copy out.
bool run_graphics(vkh_context &vk, shk_graphics &g, std::string &error) {
  if (!g.fs.result) {
    error = "no fragment program";
    return false;
  }
  cleanup_list cl;
  kit_binder kb(vk, cl, error);
  // The kit's own vertex program steps in only when the test gives neither a result nor text. A
  // vertex stage with text alone is compiled as given but adds no bindings and no vertex input.
  const bool own_vs = !g.vs.result && g.vs.glsl.empty();
  if (g.vs.result && !kb.add_stage(*g.vs.result)) return false;
  if (g.use_gs && g.gs.result && !kb.add_stage(*g.gs.result)) return false;
  if (!kb.add_stage(*g.fs.result)) return false;
  kb.gfast_marks = (g.vs.result && declares_gfindw(*g.vs.result)) || declares_gfindw(*g.fs.result);

  std::vector<uint32_t> vs_spv, fs_spv, gs_spv;
  if (!shader_gate_compile(own_vs ? kit_vertex_glsl(g) : stage_text(g.vs), 0, vs_spv, error)) return false;
  if (!shader_gate_compile(stage_text(g.fs), 1, fs_spv, error)) return false;
  if (g.use_gs && !shader_gate_compile(stage_text(g.gs), 2, gs_spv, error)) return false;
  if (!kb.make_layout()) return false;
  if (g.vs.result && !kb.fill_stage(g.vs, 0)) return false;
  if (g.use_gs && g.gs.result && !kb.fill_stage(g.gs, 2)) return false;
  if (!kb.fill_stage(g.fs, 1) || !kb.fill_heap(g.heap)) return false;
  vkUpdateDescriptorSets(vk.device, uint32_t(kb.writes.size()), kb.writes.data(), 0, nullptr);
  // Indexed by stage number: 0 vertex, 1 fragment, 2 geometry.
  const shk_stage *const stages[3] = {g.vs.result ? &g.vs : nullptr, &g.fs, g.use_gs ? &g.gs : nullptr};
  kb.fill_push(stages, g.heap);

  // Colour targets: every target of the fragment program's mask.
  const uint32_t mask = g.fs.result->out_mask;
  std::vector<VkFormat> formats;
  vkh_image targets[8];
  for (int t = 0; t < 8; t++) {
    // Four mask bits belong to each target, and one set bit is enough to create it. A mask of
    // 0x0F0F gives targets 0 and 2; formats then has three entries, with UNDEFINED at index 1 to
    // keep the positions right.
    if (!((mask >> (4 * t)) & 15)) continue;
    formats.resize(size_t(t) + 1, VK_FORMAT_UNDEFINED);
    formats[t] = class_format(g.fs.key ? g.fs.key->target_class[t] : 0);
    if (!vkh_image_create(vk, formats[t], g.width, g.height,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, targets[t], error))
      return false;
    cl.add([&vk, copy = targets[t]]() mutable { vkh_image_destroy(vk, copy); });
  }

  // Vertex input: one buffer per attribute location the vertex program reads.
  std::vector<VkVertexInputBindingDescription> vbind;
  std::vector<VkVertexInputAttributeDescription> vattr;
  std::vector<vkh_buffer> vbufs(32);
  std::vector<VkBuffer> vbuf_handles;
  std::vector<VkDeviceSize> voffsets;
  if (g.vs.result) {
    for (int loc = 0; loc < 32; loc++) {
      if (!((g.vs.result->in_mask >> loc) & 1)) continue;
      // Three vertices of four words each. A location the program reads but the test does not
      // supply is fed zeros.
      uint32_t data[12] = {};
      auto it = g.attributes.find(loc);
      if (it != g.attributes.end())
        for (int v = 0; v < 3; v++)
          for (int c = 0; c < 4; c++) data[v * 4 + c] = it->second[v][c];
      if (!make_buffer(vk, cl, sizeof data, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vbufs[loc], error, data, sizeof data))
        return false;
      // Bindings are numbered densely while locations keep their own numbers: inputs at locations
      // 0 and 5 use bindings 0 and 1. This matches the order of vbuf_handles, which are bound from
      // 0.
      const uint32_t b = uint32_t(vbind.size());
      vbind.push_back({b, 16, VK_VERTEX_INPUT_RATE_VERTEX});
      vattr.push_back({uint32_t(loc), b, class_format(g.vs.key ? g.vs.key->attr_class[loc] : 0), 0});
      vbuf_handles.push_back(vbufs[loc].buffer);
      voffsets.push_back(0);
    }
  }

  VkShaderModule vsm, fsm, gsm = VK_NULL_HANDLE;
  if (!make_module(vk, cl, vs_spv, vsm, error) || !make_module(vk, cl, fs_spv, fsm, error)) return false;
  if (g.use_gs && !make_module(vk, cl, gs_spv, gsm, error)) return false;
  // Specialization constant 100 of the fragment program takes the four bytes of g.recolour.
  VkSpecializationMapEntry recolour_entry{100, 0, 4};
  VkSpecializationInfo fs_spec{1, &recolour_entry, 4, &g.recolour};
  const VkRect2D scissor{{0, 0}, {g.width, g.height}};
  vkh_pipeline_info pi;
  pi.vertex = vsm;
  pi.geometry = gsm;
  pi.fragment = fsm;
  pi.fragment_specialization = &fs_spec;
  pi.layout = kb.layout;
  pi.vertex_bindings = vbind;
  pi.vertex_attributes = vattr;
  pi.colors = formats;
  // No state is left dynamic: viewport and scissor are fixed in the pipeline, so the command
  // buffer below does not set them.
  pi.dynamic.clear();
  pi.viewport = {0, 0, float(g.width), float(g.height), 0, 1};
  pi.scissor = scissor;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const size_t seen = vk.messages.size();
  const VkResult made = vkh_graphics_pipeline(vk.device, pi, pipeline);
  if (!keep_pipeline(vk, cl, made, pipeline, seen, error)) return false;

  // Attachment positions must match the pipeline's colour formats, so an unused target keeps its
  // place with a null view. The clear value is left zeroed, which means pixels the program does
  // not write read back as 0.
  std::vector<VkRenderingAttachmentInfo> attachments(formats.size());
  for (size_t t = 0; t < formats.size(); t++) {
    attachments[t] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachments[t].imageView = formats[t] ? targets[t].view : VK_NULL_HANDLE;
    attachments[t].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    attachments[t].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[t].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  if (!vkh_submit(
          vk,
          [&](VkCommandBuffer cmd) {
            VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
            ri.renderArea = scissor;
            ri.layerCount = 1;
            ri.colorAttachmentCount = uint32_t(attachments.size());
            ri.pColorAttachments = attachments.data();
            vkCmdBeginRendering(cmd, &ri);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            kb.record_bind(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS);
            if (!vbuf_handles.empty())
              vkCmdBindVertexBuffers(cmd, 0, uint32_t(vbuf_handles.size()), vbuf_handles.data(), voffsets.data());
            vkCmdDraw(cmd, 3, 1, 0, 0);
            vkCmdEndRendering(cmd);
            // Placed after the rendering has ended. It makes target writes visible to the copy
            // that downloads them, and shader writes to buffers visible to the host for read_heap.
            VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            mb.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(cmd,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                     VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr,
                                 0, nullptr);
          },
          error))
    return false;
  // A target holds four 32-bit words per pixel in any class, so a 4x4 target gives 64 words. Gaps
  // in the target list are left as the caller had them.
  for (size_t t = 0; t < formats.size(); t++) {
    if (!formats[t]) continue;
    g.targets[t].assign(size_t(g.width) * g.height * 4, 0);
    if (!vkh_image_download(vk, targets[t], g.targets[t].data(), g.targets[t].size() * 4, error)) return false;
  }
  kb.read_heap(g.heap);
  return true;
}

}  // namespace

// Reflects a module by writing it to a temporary directory, running spirv-cross on it and parsing
// the JSON it prints. Results are appended to both output vectors, so entries already there
// remain.
bool shk_reflect(const std::vector<uint32_t> &spirv, std::vector<shk_reflected> &descriptors,
                 std::vector<std::string> &push_blocks, std::string &error) {
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp then replaces the X characters in place,
  // so dir holds the real name afterwards.
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/shk-reflect-XXXXXX";
  if (!mkdtemp(dir.data())) {
    error = "mkdtemp failed";
    return false;
  }
  const std::string path = dir + "/module.spv";
  {
    // The stream lives in its own block so that the file is flushed and closed before the child
    // process reads it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(spirv.data()), std::streamsize(spirv.size() * 4));
  }
  testsupport::child_result cr = testsupport::run_child("/usr/bin/spirv-cross", {path, "--reflect", "json"}, {}, dir, dir, 60);
  // The files are removed before the exit code is looked at, so a failed run leaves nothing behind
  // either. rmdir works only on an empty directory, hence the unlink calls for the child's output
  // files.
  unlink(path.c_str());
  unlink((dir + "/child-stdout.txt").c_str());
  unlink((dir + "/child-stderr.txt").c_str());
  rmdir(dir.c_str());
  if (cr.code != 0) {
    error = "spirv-cross --reflect failed: " + cr.err;
    return false;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(cr.out);
  } catch (const std::exception &e) {
    error = std::string("reflection is not JSON: ") + e.what();
    return false;
  }
  // Maps the section names in the JSON to the kind strings returned to the caller; sections absent
  // from the output are skipped.
  static const std::pair<const char *, const char *> kinds[] = {
      {"ubos", "ubo"}, {"ssbos", "ssbo"}, {"textures", "texture"}, {"images", "image"}};
  for (auto &[key, kind] : kinds) {
    if (!j.contains(key)) continue;
    for (auto &e : j[key]) {
      // When the entry's type is listed under types, the type's name replaces the entry's own, so
      // a block is reported by its block name. A texture type that is not listed there keeps the
      // variable name.
      std::string name = e.value("name", "");
      if (e.contains("type") && j.contains("types") && j["types"].contains(e["type"].get<std::string>()))
        name = j["types"][e["type"].get<std::string>()].value("name", name);
      descriptors.push_back({kind, name, e.value("set", 0u), e.value("binding", 0u)});
    }
  }
  if (j.contains("push_constants"))
    for (auto &e : j["push_constants"]) {
      // Uses the same naming rule as the descriptors, so the push blocks are also reported by
      // block name where one is known.
      std::string name = e.value("name", "");
      if (e.contains("type") && j.contains("types") && j["types"].contains(e["type"].get<std::string>()))
        name = j["types"][e["type"].get<std::string>()].value("name", name);
      push_blocks.push_back(name);
    }
  return true;
}
