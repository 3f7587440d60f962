// PNG files written by rt_png_save, read back by libpng (which checks every
// chunk's CRC and, through zlib, the stream's Adler-32 and every code) and by
// rt_png_load: the same pixels for images that compress in different ways —
// noise that stays literals, runs far longer than one match, rows that
// repeat just inside and just outside the 32 KiB window, sizes down to one
// pixel.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/data/rt_png.h"
#include "support/test_tmp.h"

namespace {

struct png_case {
  const char *name;
  int width, height;
  // Fills width * height RGBA pixels.
  void (*fill)(std::vector<uint8_t> &px, int width, int height);
};

void noise(std::vector<uint8_t> &px, int, int) {
  std::mt19937 rng(7);
  for (uint8_t &b : px) b = uint8_t(rng());
}

void flat(std::vector<uint8_t> &px, int, int) {
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 30;
    px[i + 1] = 90;
    px[i + 2] = 200;
    px[i + 3] = 255;
  }
}

// A frame: a cleared background with a smooth triangle over it.
void triangle(std::vector<uint8_t> &px, int w, int h) {
  flat(px, w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      if (x < w / 4 + (h - y) / 4 || x > 3 * w / 4 - (h - y) / 4 || y < h / 8) continue;
      uint8_t *p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x + y) & 0xff);
    }
}

// Three random rows over and over: once filtered, the same bytes come back
// every three rows, at a distance of three filtered rows (4 * width + 1
// bytes each) — inside the 32 KiB window for a width of 2730, beyond it for
// 2731, where a stale match would copy the wrong bytes.
void three_rows(std::vector<uint8_t> &px, int w, int h) {
  std::mt19937 rng(11);
  std::vector<uint8_t> rows(size_t(w) * 4 * 3);
  for (uint8_t &b : rows) b = uint8_t(rng());
  for (int y = 0; y < h; y++)
    std::copy_n(rows.begin() + ptrdiff_t(size_t(y % 3) * size_t(w) * 4), size_t(w) * 4,
                px.begin() + ptrdiff_t(size_t(y) * size_t(w) * 4));
}

const png_case k_cases[] = {
    {"one_pixel", 1, 1, noise},
    {"odd_noise", 7, 5, noise},
    {"noise", 640, 360, noise},
    {"flat", 640, 360, flat},
    {"frame", 640, 360, triangle},
    {"tall_flat", 1, 2000, flat},
    {"window_inside", 2730, 9, three_rows},
    {"window_outside", 2731, 9, three_rows},
};

void PrintTo(const png_case &c, std::ostream *os) { *os << c.name; }

bool libpng_read(const std::string &path, std::vector<uint8_t> &px, int &w, int &h, std::string &why) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path.c_str())) {
    why = im.message;
    return false;
  }
  im.format = PNG_FORMAT_RGBA;
  px.assign(PNG_IMAGE_SIZE(im), 0);
  const bool ok = png_image_finish_read(&im, nullptr, px.data(), 0, nullptr) != 0;
  if (!ok) why = im.message;
  png_image_free(&im);
  w = int(im.width);
  h = int(im.height);
  return ok;
}

class RtPng : public ::testing::TestWithParam<png_case> {
 protected:
  void SetUp() override { dir = test_tmp_make("rt-png-"); }
  void TearDown() override {
    if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
  }
  std::string dir;
};

TEST_P(RtPng, SavedPixelsReadBackTheSame) {
  const png_case &c = GetParam();
  ASSERT_FALSE(dir.empty());
  std::vector<uint8_t> px(size_t(c.width) * size_t(c.height) * 4);
  c.fill(px, c.width, c.height);
  const std::string path = dir + "/" + c.name + ".png";
  ASSERT_TRUE(rt_png_save(path.c_str(), px.data(), c.width, c.height));

  std::vector<uint8_t> strict;
  int w = 0, h = 0;
  std::string why;
  ASSERT_TRUE(libpng_read(path, strict, w, h, why)) << why;
  EXPECT_EQ(w, c.width);
  EXPECT_EQ(h, c.height);
  EXPECT_TRUE(strict == px) << "libpng reads other pixels";

  std::vector<uint8_t> ours;
  ASSERT_TRUE(rt_png_load(path.c_str(), ours, w, h));
  EXPECT_TRUE(ours == px) << "rt_png_load reads other pixels";
}

INSTANTIATE_TEST_SUITE_P(Images, RtPng, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<png_case> &i) { return std::string(i.param.name); });

// A frame of flat colour and gradients, the capture's usual content,
// compresses: a writer that only stored its bytes would pass the test above.
TEST(RtPngSize, FrameCompresses) {
  const std::string dir = test_tmp_make("rt-png-size-");
  ASSERT_FALSE(dir.empty());
  std::vector<uint8_t> px(640 * 360 * 4);
  triangle(px, 640, 360);
  const std::string path = dir + "/frame.png";
  ASSERT_TRUE(rt_png_save(path.c_str(), px.data(), 640, 360));
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  EXPECT_LT(size, long(px.size() / 10));
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
