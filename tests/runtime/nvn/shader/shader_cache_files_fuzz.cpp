// The shader caches' text files as a run finds them in "cache": the
// pipeline-cache tag file and the shader seen list, any bytes each.
//
// Input: the first byte picks the file (even: the tag file, odd: the seen
// list); the rest is its content. What is checked: the tag is taken
// exactly when the file holds exactly the tag; the seen list reads back
// byte for byte with the game fingerprint only from a header at its very
// start, and a new record appended to it keeps every byte that was there,
// after a line end when the file ended inside a line, and adds the record's
// line once.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nvn/shader/shader_cache_file.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_seen.h"
#include "support/test_tmp.h"

namespace {

test_tmp_dir g_tmp("vell-shader-cache-fuzz-");
constexpr char kTagFile[] = "cache/vk_pipelines.bin.tag";
constexpr char kSeen[] = "cache/shader_seen.txt";
// Records this process appended; past kAppendMax (a long fuzzing run) the
// appends stop, far below the list's limit of 20000 records.
int g_appended = 0;
constexpr int kAppendMax = 15000;

bool ready() {
  static const bool ok = [] {
    if (g_tmp.path.empty() || chdir(g_tmp.path.c_str()) != 0) return false;
    unsetenv("CORVHOST_SHADER_SEEN");
    return mkdir("cache", 0755) == 0;
  }();
  return ok;
}

std::string read_file(const char *path) {
  std::string out;
  if (FILE *f = fopen(path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

void write_file(const char *path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path, "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

void check_tag(const uint8_t *data, size_t size) {
  char tag[512];
  shader_cache_tag(tag, sizeof tag, "llvmpipe (LLVM 15.0.6, 256 bits), vendor 10005 device 0, driver 1");
  write_file(kTagFile, data, size);
  const bool same = size == strlen(tag) && memcmp(data, tag, size) == 0;
  if (shader_cache_tag_ok(kTagFile, tag) != same) abort();
}

void check_seen(const uint8_t *data, size_t size) {
  write_file(kSeen, data, size);
  const std::string old(reinterpret_cast<const char *>(data), size);

  uint64_t id = 1;
  char *text = shader_seen_read(&id);
  if (!text || memcmp(text, data, size) != 0 || text[size] != 0) abort();
  free(text);
  if (id != 0 && old.compare(0, 19, "# shader_seen game ") != 0) abort();
  if (g_appended >= kAppendMax) return;

  // A record no input can hold: its hashes come from this process's count.
  shader_rec rec{};
  rec.kind = 'C';
  rec.vs_hash = 0x5EE0000000000000ull | uint64_t(++g_appended);
  rec.local_size[0] = rec.local_size[1] = rec.local_size[2] = 1;
  char line[SHADER_REC_LINE];
  shader_rec_format(&rec, line, sizeof line);
  shader_seen_note(&rec);
  shader_seen_flush();

  const std::string now = read_file(kSeen);
  if (now.compare(0, old.size(), old) != 0) abort();
  std::string tail = now.substr(old.size());
  if (!old.empty() && old.back() != '\n') {
    if (tail.empty() || tail[0] != '\n') abort();
    tail.erase(0, 1);
  }
  if (tail != std::string(line) + "\n") abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!ready()) abort();
  if (size == 0) return 0;
  if (data[0] & 1)
    check_seen(data + 1, size - 1);
  else
    check_tag(data + 1, size - 1);
  return 0;
}
