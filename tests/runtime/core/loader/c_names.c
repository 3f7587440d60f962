/* A tool written in C: it declares the runtime functions meant for tools by
 * their plain names, without any runtime header. Linking this file is the
 * check that those names exist; the calls show they are the real ones. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct game_version_row;
struct service_object;
const struct game_version_row *game_version_by_build_id(const uint8_t *bytes20);
const struct game_version_row *game_version_by_build_prefix(const char *text);
const char *romfs_file_at(uint64_t offset);
struct service_object *service_lookup(const char *name);
bool rt_data_root_early(char *out, size_t size);
const char *settings_language_name(void);
size_t rt_lz4_decompress(const void *src, size_t src_len, void *dst, size_t dst_cap);
uint8_t movie_opening_playing(void);

int c_names_prefix_known(const char *text) { return game_version_by_build_prefix(text) != NULL; }
int c_names_id_known(const uint8_t *bytes20) { return game_version_by_build_id(bytes20) != NULL; }
const char *c_names_file_at(uint64_t offset) { return romfs_file_at(offset); }
int c_names_service(const char *name) { return service_lookup(name) != NULL; }
int c_names_data_root(char *out, size_t size) { return rt_data_root_early(out, size); }
const char *c_names_language(void) { return settings_language_name(); }
int c_names_opening_playing(void) { return movie_opening_playing(); }

/* A literal-only block: token 0x50 (five literals, no match) and "hello". */
int c_names_lz4_hello(void) {
  static const uint8_t block[] = {0x50, 'h', 'e', 'l', 'l', 'o'};
  char out[8] = {0};
  return rt_lz4_decompress(block, sizeof block, out, sizeof out) == 5 && memcmp(out, "hello", 5) == 0;
}
