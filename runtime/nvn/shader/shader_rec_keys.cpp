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

// Caller holds rec_lock.
void read_existing(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return;
  char piece[SHADER_REC_LINE];
  bool line_start = true;
  while (fgets(piece, sizeof piece, f)) {
    const size_t len = strlen(piece);
    const bool ends = len && piece[len - 1] == '\n';
    // Only the first piece of a long line is a line; the rest continues it.
    if (line_start && (piece[0] == 'C' || piece[0] == 'G')) {
      const size_t cut = strcspn(piece, "\r\n");
      seen_add(shader_code_hash(piece, cut));
    }
    line_start = ends;
  }
  fclose(f);
}

}  // namespace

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
    read_existing(path);
  }
  if (!seen_add(shader_code_hash(line, strlen(line)))) return;
  if (FILE *f = fopen(path, "ab")) {
    fputs(line, f);
    fputc('\n', f);
    fclose(f);
  }
}
