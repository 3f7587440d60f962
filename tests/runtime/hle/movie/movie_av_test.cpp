// The first-use FFmpeg loader: the libraries the headers describe load and
// their functions work through the table; a library that does not load,
// reports another major version or lacks a function is refused with one
// sentence naming the library and the function, and the table stays as it
// was. A movie decoder that was never configured is freed without FFmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hle/movie/movie_av.h"
#include "hle/movie/movie_decode.h"

namespace {

struct movie_av_lib_list {
  movie_av_lib libs[MOVIE_AV_LIBS];
};

movie_av_lib_list shipped() {
  movie_av_lib_list l;
  memcpy(l.libs, g_movie_av_libs, sizeof l.libs);
  return l;
}

TEST(MovieAv, TheShippedLibrariesLoadAndTheirFunctionsWork) {
  EXPECT_STREQ(g_movie_av_libs[MOVIE_AV_CODEC].soname, "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
  movie_av_fns fns{};
  std::string error;
  ASSERT_TRUE(movie_av_load(g_movie_av_libs, &fns, &error)) << error;
  EXPECT_EQ(error, "");
  // The table's functions are FFmpeg's own: the Opus decoder opens through them.
  const AVCodec *opus = fns.avcodec_find_decoder(AV_CODEC_ID_OPUS);
  ASSERT_NE(opus, nullptr);
  AVCodecContext *ctx = fns.avcodec_alloc_context3(opus);
  ASSERT_NE(ctx, nullptr);
  fns.av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->sample_rate = 48000;
  EXPECT_EQ(fns.avcodec_open2(ctx, opus, nullptr), 0);
  fns.avcodec_free_context(&ctx);
  EXPECT_EQ(ctx, nullptr);
}

TEST(MovieAv, ARefusalNamesTheLibraryAndTheFunctionAndLeavesTheTableAlone) {
  struct refusal {
    const char *what;
    int slot;
    movie_av_lib lib;
    std::string error;
  };
  const std::string util = g_movie_av_libs[MOVIE_AV_UTIL].soname;
  const unsigned util_major = g_movie_av_libs[MOVIE_AV_UTIL].major;
  const movie_av_lib format = g_movie_av_libs[MOVIE_AV_FORMAT];
  const refusal cases[] = {
      {"a library that is not there", MOVIE_AV_CODEC, {"libavcodec.so.0", "avcodec_version", 0},
       "cannot load libavcodec.so.0: libavcodec.so.0: cannot open shared object file"},
      {"another major version", MOVIE_AV_FORMAT, {format.soname, format.version_fn, format.major - 1},
       std::string(format.soname) + " is major version " + std::to_string(format.major) + ", the runtime needs " +
           std::to_string(format.major - 1)},
      {"no version function", MOVIE_AV_SWSCALE, {util.c_str(), "swscale_version", util_major},
       util + " has no function swscale_version"},
      // libavutil stands in for libavformat: it passes the version check and
      // lacks the first libavformat function the runtime resolves.
      {"a missing function", MOVIE_AV_FORMAT, {util.c_str(), "avutil_version", util_major},
       util + " has no function av_find_best_stream"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    movie_av_lib_list l = shipped();
    l.libs[c.slot] = c.lib;
    movie_av_fns fns;
    memset(&fns, 0x5a, sizeof fns);
    movie_av_fns before = fns;
    std::string error;
    EXPECT_FALSE(movie_av_load(l.libs, &fns, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(memcmp(&fns, &before, sizeof fns), 0);
  }
}

TEST(MovieAv, ADecoderNeverConfiguredIsFreedWithoutFfmpeg) {
  if (g_movie_av.avcodec_free_context) GTEST_SKIP() << "FFmpeg was loaded by an earlier test in this process";
  auto d = std::make_unique<movie_decoder>();
  movie_dec_init(d.get());
  movie_dec_destroy(d.get());
  EXPECT_EQ(g_movie_av.avcodec_free_context, nullptr);
}

}  // namespace
