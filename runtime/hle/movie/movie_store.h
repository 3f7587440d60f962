// The key/value store behind the game's movie::MediaData objects: up to 32
// keys, each holding an integer or a string, plus the codec parameters of
// the track the store describes. The extractor writes a track's format into
// one, the decoder reads it to configure itself and writes its output
// format into another, and the game reads the keys back.
//
// A store belongs to the thread that uses its MediaData object; nothing
// here locks.
#pragma once

#include <cstdint>

struct AVCodecParameters;

enum { MD_STORE_KEYS = 32 };
enum : uint8_t { MD_INT = 0, MD_STRING = 1 };

struct md_entry {
  char *key;  // owned
  char *str;  // owned, or null
  int64_t i;
  uint8_t type;  // MD_INT or MD_STRING
};

struct md_store {
  md_entry e[MD_STORE_KEYS];
  int32_t count;
  // Borrowed from the extractor's open file; set by the track format, carried
  // by copies, cleared whenever the store is emptied.
  const AVCodecParameters *par;
};

// An empty store; null only when memory runs out.
md_store *md_store_new(void);
// A store with copies of every key and string of `src`, the same integers,
// types and count, and the same codec parameters.
md_store *md_store_copy(const md_store *src);
// Frees every key and string and the store itself.
void md_store_free(md_store *s);
// Frees every key and string; count 0, no codec parameters.
void md_store_clear(md_store *s);

// Writing a key: the first entry with an equal key (whatever its type)
// takes the new value and type; otherwise a new entry is appended while
// fewer than 32 exist; a 33rd key is dropped without a message.
void md_set_int(md_store *s, const char *key, int64_t value);
void md_set_string(md_store *s, const char *key, const char *value);

// The first entry of the type with an equal key; false when there is none.
// A found string stays owned by the store and valid until it changes.
bool md_find_int(const md_store *s, const char *key, int64_t *value);
bool md_find_string(const md_store *s, const char *key, const char **value);
