// The MediaData store: a key keeps its place whatever type it is given
// next, lookups are by type, a 33rd key is dropped, copies own their
// strings, and emptying forgets the codec parameters.
#include <gtest/gtest.h>

#include <string>

#include "hle/movie/movie_store.h"

namespace {

TEST(MovieStore, AKeyTakesTheNewValueAndTypeInItsPlace) {
  md_store *s = md_store_new();
  md_set_int(s, "width", 96);
  md_set_string(s, "mime", "video/raw");
  md_set_string(s, "width", "wide");
  ASSERT_EQ(s->count, 2);
  EXPECT_STREQ(s->e[0].key, "width");
  int64_t v = 0;
  const char *str = nullptr;
  EXPECT_FALSE(md_find_int(s, "width", &v)) << "an integer lookup never finds a string";
  ASSERT_TRUE(md_find_string(s, "width", &str));
  EXPECT_STREQ(str, "wide");
  md_set_int(s, "width", -5);
  EXPECT_FALSE(md_find_string(s, "width", &str));
  ASSERT_TRUE(md_find_int(s, "width", &v));
  EXPECT_EQ(v, -5);
  EXPECT_FALSE(md_find_int(s, "height", &v));
  md_store_free(s);
}

TEST(MovieStore, TheThirtyThirdKeyIsDropped) {
  md_store *s = md_store_new();
  for (int i = 0; i < 33; i++) md_set_int(s, ("k" + std::to_string(i)).c_str(), i);
  EXPECT_EQ(s->count, 32);
  int64_t v = 0;
  EXPECT_TRUE(md_find_int(s, "k31", &v));
  EXPECT_EQ(v, 31);
  EXPECT_FALSE(md_find_int(s, "k32", &v));
  md_set_int(s, "k0", 100);  // a key already there still changes
  EXPECT_TRUE(md_find_int(s, "k0", &v));
  EXPECT_EQ(v, 100);
  md_store_free(s);
}

TEST(MovieStore, ACopyOwnsItsStringsAndSharesTheCodecParameters) {
  md_store *s = md_store_new();
  md_set_string(s, "mime", "audio/vorbis");
  md_set_int(s, "sample-rate", 48000);
  const auto *par = reinterpret_cast<const AVCodecParameters *>(&s);  // any address: never read here
  s->par = par;
  md_store *c = md_store_copy(s);
  ASSERT_EQ(c->count, 2);
  EXPECT_EQ(c->par, par);
  const char *a = nullptr, *b = nullptr;
  ASSERT_TRUE(md_find_string(s, "mime", &a));
  ASSERT_TRUE(md_find_string(c, "mime", &b));
  EXPECT_NE(a, b);
  md_set_string(s, "mime", "audio/raw");
  md_store_free(s);
  ASSERT_TRUE(md_find_string(c, "mime", &b));
  EXPECT_STREQ(b, "audio/vorbis");
  int64_t v = 0;
  EXPECT_TRUE(md_find_int(c, "sample-rate", &v));
  EXPECT_EQ(v, 48000);
  md_store_clear(c);
  EXPECT_EQ(c->count, 0);
  EXPECT_EQ(c->par, nullptr);
  EXPECT_FALSE(md_find_string(c, "mime", &b));
  md_store_free(c);
}

}  // namespace
