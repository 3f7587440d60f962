// The runtime functions meant for tools are reachable from C by their plain
// names (see c_names.c: it would not link otherwise) and are the real ones.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

extern "C" {
int c_names_prefix_known(const char *text);
int c_names_id_known(const uint8_t *bytes20);
const char *c_names_file_at(uint64_t offset);
int c_names_service(const char *name);
int c_names_data_root(char *out, size_t size);
const char *c_names_language(void);
int c_names_lz4_hello(void);
int c_names_opening_playing(void);
}

TEST(CNames, ToolFunctionsAnswerThroughTheirPlainNames) {
  // The test game's release: 16 characters of its build ID are enough, 15 are not.
  const std::string id = "3C51E0A9B7724D16F08E2A95C4D7310BE6A2F958";
  EXPECT_TRUE(c_names_prefix_known(id.substr(0, 16).c_str()));
  EXPECT_FALSE(c_names_prefix_known(id.substr(0, 15).c_str()));
  uint8_t bytes[20];
  for (int i = 0; i < 20; i++) bytes[i] = uint8_t(std::stoul(id.substr(2 * i, 2), nullptr, 16));
  EXPECT_TRUE(c_names_id_known(bytes));
  EXPECT_EQ(c_names_file_at(0), nullptr) << "no RomFS is open";
  EXPECT_TRUE(c_names_service("lm"));
  setenv("CORVHOST_DATA_ROOT", "/some/root", 1);
  char root[64];
  ASSERT_TRUE(c_names_data_root(root, sizeof root));
  EXPECT_STREQ(root, "/some/root");
  EXPECT_STREQ(c_names_language(), "English");
  EXPECT_TRUE(c_names_lz4_hello());
  EXPECT_EQ(c_names_opening_playing(), 0) << "no movie is open";
}
