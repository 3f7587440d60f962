#include "nvn/shader/shader_rec_keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/shader/shader_hash.h"
#include "nvn/shader/shader_seen.h"

namespace {

// The path is read once; every thread that reads it reads the same value.
const char *rec_path = nullptr;
bool rec_path_done = false;

std::mutex rec_lock;
shader_hash_set rec_seen;
bool rec_file_read = false;

const char *record_keys_path(void) {
  if (!rec_path_done) {
    const char *e = getenv("CORVHOST_RECORD_KEYS");
    rec_path = e && *e ? e : nullptr;
    rec_path_done = true;
  }
  return rec_path;
}

}  // namespace

void shader_rec_keys_read(const char *path, shader_hash_set *set) {
  FILE *f = fopen(path, "rb");
  if (!f) return;
  // Each line up to its first SHADER_REC_LINE - 1 bytes, as much as a
  // written line holds, and up to a CR or a NUL byte; a NUL in a damaged
  // line ends that line only, never the next one's start.
  char piece[SHADER_REC_LINE];
  size_t len = 0;
  auto line_end = [&] {
    if (len && (piece[0] == 'C' || piece[0] == 'G')) {
      size_t cut = 0;
      while (cut < len && piece[cut] != '\r' && piece[cut] != 0) cut++;
      shader_set_add(set, shader_code_hash(piece, cut));
    }
    len = 0;
  };
  for (int c; (c = getc(f)) != EOF;) {
    if (c == '\n') line_end();
    else if (len < SHADER_REC_LINE - 1) piece[len++] = char(c);
  }
  line_end();
  fclose(f);
}

bool seen_add(uint64_t hash) { return shader_set_add(&rec_seen, hash); }

bool shader_rec_recording(void) { return record_keys_path() != nullptr || shader_seen_on(); }

void shader_rec_note(const shader_rec *rec) {
  shader_seen_note(rec);
  const char *path = record_keys_path();
  if (!path) return;
  char line[SHADER_REC_LINE];
  shader_rec_format(rec, line, sizeof line);
  std::lock_guard<std::mutex> l(rec_lock);
  if (!rec_file_read) {
    rec_file_read = true;
    shader_rec_keys_read(path, &rec_seen);
  }
  if (!seen_add(shader_code_hash(line, strlen(line)))) return;
  if (FILE *f = fopen(path, "ab")) {
    fputs(line, f);
    fputc('\n', f);
    fclose(f);
  }
}
