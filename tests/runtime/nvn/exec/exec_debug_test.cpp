// The pipeline-key comparison: identical keys, one field changed at a time
// (each names itself with both values), several at once (in key order), a
// difference outside the named fields (listed by byte), and texts too short
// for the whole answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "nvn/exec/exec_debug.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"

namespace {

// The tests share these two program records and pass keys by value, so each case edits its own
// copy and compares it through diff(), which returns the text and hands the count back by pointer.
// Keys hold the records' addresses, so expected texts that mention a program have to be built at
// run time.
program_rec g_ready{}, g_failed{};

// A key as a draw fills one: a ready program, two colour targets, depth,
// two attributes from one stream, blending on target 0.
pipeline_key base_key() {
  // Set on every call because the program case prints both states: the expected "ready 1/2" needs
  // REC_READY to be 1 and REC_FAILED to be 2.
  g_ready.state = REC_READY;
  g_failed.state = REC_FAILED;
  // Fields not assigned below start at zero, and the expected texts count on it, as in "color7
  // 0/9" or "stride16 0/4".
  pipeline_key k{};
  k.program = &g_ready;
  k.ncolor = 2;
  k.color_fmt[0] = VK_FORMAT_R8G8B8A8_UNORM;
  k.color_fmt[1] = VK_FORMAT_R16G16B16A16_SFLOAT;
  k.depth_fmt = VK_FORMAT_D32_SFLOAT_S8_UINT;
  k.stencil_fmt = VK_FORMAT_D32_SFLOAT_S8_UINT;
  k.samples = 1;
  k.attr_mask = 3;
  k.attr_fmt[0] = VK_FORMAT_R32G32_SFLOAT;
  k.attr_fmt[1] = VK_FORMAT_R8G8B8A8_UNORM;
  k.attr_off[1] = 8;
  k.binding_mask = 1;
  // Attribute 0 takes 8 bytes (two floats) and attribute 1 takes 4 at offset 8, so one vertex is
  // 12 bytes.
  k.stride[0] = 12;
  k.blend[0] = 0x0001010202010100ull;
  k.blend_mask = 1;
  k.topology = 2;
  k.polygon_fill = 1;
  k.write_mask[0] = 0xF;
  k.write_mask[1] = 0xF;
  return k;
}

std::string diff(const pipeline_key &a, const pipeline_key &b, int *n, size_t size = 1024) {
  std::string text(size, '#');  // the comparison must start the text itself
  *n = pk_diff(&a, &b, text.data(), size);
  // Going through c_str() cuts the result at the terminator; returning text itself would keep all
  // size characters, filler included.
  return text.c_str();
}

TEST(PipelineKeyDiff, IdenticalKeysGiveNoDifferenceAndAnEmptyText) {
  const pipeline_key a = base_key(), b = base_key();
  // Starts at -1 so that a count never written cannot pass for 0.
  int n = -1;
  EXPECT_EQ(diff(a, b, &n), "");
  EXPECT_EQ(n, 0);
  // A caller that wants only the count may pass no buffer with size 0.
  EXPECT_EQ(pk_diff(&a, &b, nullptr, 0), 0);
}

TEST(PipelineKeyDiff, OneChangedFieldIsNamedWithBothValues) {
  char programs[96];
  snprintf(programs, sizeof programs, " program %p/%p (ready 1/2);", static_cast<void *>(&g_ready),
           static_cast<void *>(&g_failed));
  char no_program[96];
  snprintf(no_program, sizeof no_program, " program %p/%p (ready 1/-1);", static_cast<void *>(&g_ready),
           static_cast<void *>(nullptr));
  // Indexed cases include high slots such as color7, attr31 and stride16. Formats appear as their
  // Vulkan numbers (97/44), masks in hex with a bare 0 for zero ("0/0x5"), and a blend word only
  // as "differs", without values.
  const struct {
    const char *what;
    std::function<void(pipeline_key &)> change;
    std::string want;
  } cases[] = {
      {"program", [](pipeline_key &k) { k.program = &g_failed; }, programs},
      {"no program", [](pipeline_key &k) { k.program = nullptr; }, no_program},
      {"colour targets", [](pipeline_key &k) { k.ncolor = 3; }, " ncolor 2/3;"},
      {"colour format 1", [](pipeline_key &k) { k.color_fmt[1] = VK_FORMAT_B8G8R8A8_UNORM; }, " color1 97/44;"},
      {"colour format 7", [](pipeline_key &k) { k.color_fmt[7] = VK_FORMAT_R8_UNORM; }, " color7 0/9;"},
      {"depth", [](pipeline_key &k) { k.depth_fmt = VK_FORMAT_D16_UNORM; }, " depth 130/124;"},
      {"stencil", [](pipeline_key &k) { k.stencil_fmt = 0; }, " stencil 130/0;"},
      {"samples", [](pipeline_key &k) { k.samples = 4; }, " samples 1/4;"},
      {"attribute mask", [](pipeline_key &k) { k.attr_mask = 0x80000003u; }, " attr_mask 0x3/0x80000003;"},
      {"attribute format", [](pipeline_key &k) { k.attr_fmt[31] = 106; }, " attr31 fmt 0/106;"},
      {"attribute offset", [](pipeline_key &k) { k.attr_off[1] = 16; }, " attr1 off 8/16;"},
      {"attribute binding", [](pipeline_key &k) { k.attr_binding[0] = 16; }, " attr0 bind 0/16;"},
      {"stream mask", [](pipeline_key &k) { k.binding_mask = 0x10001; }, " streams 0x1/0x10001;"},
      {"stride of the constant binding", [](pipeline_key &k) { k.stride[16] = 4; }, " stride16 0/4;"},
      {"divisor", [](pipeline_key &k) { k.divisor[3] = 2; }, " divisor3 0/2;"},
      {"blend state", [](pipeline_key &k) { k.blend[0] ^= 0xFF00; }, " blend0 differs;"},
      {"write mask", [](pipeline_key &k) { k.write_mask[7] = 0x5; }, " write_mask7 0/0x5;"},
      {"blend enables", [](pipeline_key &k) { k.blend_mask = 0x81; }, " blend_on 0x1/0x81;"},
      {"alpha to coverage", [](pipeline_key &k) { k.alpha_to_coverage = 1; }, " a2c 0/1;"},
      {"topology", [](pipeline_key &k) { k.topology = 0; }, " topo 2/0;"},
      {"fill", [](pipeline_key &k) { k.polygon_fill = 0; }, " fill 1/0;"},
  };
  for (const auto &c : cases) {
    const pipeline_key a = base_key();
    // A fresh key per case keeps the count at 1; a reused one would pile up the earlier changes.
    pipeline_key b = base_key();
    c.change(b);
    int n = -1;
    EXPECT_EQ(diff(a, b, &n), c.want) << c.what;
    EXPECT_EQ(n, 1) << c.what;
  }
}

TEST(PipelineKeyDiff, SeveralFieldsAreCountedAndListedInKeyOrder) {
  const pipeline_key a = base_key();
  pipeline_key b = base_key();
  // Assigned first but expected last: the order of the text comes from the key, not from the order
  // of these changes.
  b.polygon_fill = 0;
  b.samples = 2;
  b.stride[0] = 16;
  b.divisor[0] = 1;
  int n = -1;
  EXPECT_EQ(diff(a, b, &n), " samples 1/2; stride0 12/16; divisor0 0/1; fill 1/0;");
  EXPECT_EQ(n, 4);
}

TEST(PipelineKeyDiff, BytesOutsideTheNamedFieldsAreListedOnlyWhenNoFieldDiffers) {
  const pipeline_key a = base_key();
  pipeline_key b = base_key();
  b.recolour = 1;
  b.zero[2] = 0xAB;
  int n = -1;
  // The numbers are byte offsets within pipeline_key, so adding or resizing a field ahead of
  // recolour changes this text.
  EXPECT_EQ(diff(a, b, &n), " byte 652 00/01; byte 655 00/ab;");
  EXPECT_EQ(n, 2);
  // With a named field different as well, the bytes are not listed.
  b.topology = 1;
  EXPECT_EQ(diff(a, b, &n), " topo 2/1;");
  EXPECT_EQ(n, 1);
}

TEST(PipelineKeyDiff, AShortTextKeepsWhatFitsAndEveryDifferenceIsStillCounted) {
  const pipeline_key a = base_key();
  pipeline_key b = base_key();
  b.ncolor = 1;
  b.samples = 8;
  b.topology = 1;
  // The size includes the terminator. " ncolor 2/1;" is 12 characters, so 13 holds exactly that
  // entry, 14 adds the next entry's leading space, 5 cuts inside the name (" nco") and 1 leaves an
  // empty string.
  for (size_t size : {size_t(1), size_t(5), size_t(13), size_t(14)}) {
    int n = -1;
    const std::string full = " ncolor 2/1; samples 1/8; topo 2/1;";
    EXPECT_EQ(diff(a, b, &n, size), full.substr(0, size - 1)) << size;
    EXPECT_EQ(n, 3) << size;
  }
}

}  // namespace
