/*
 * Moves record lines from memory to disk in two stages, each under its own lock. Noting a record
 * filters repeats by hash and queues the text under q_lock. The writer thread, a flush or process
 * exit then calls write_batch under f_lock, which takes the queue, drops lines whose hash is
 * already known and appends the rest. Code that needs both locks takes f_lock first, then q_lock.
 * The preparation calls read the file back or replace it under f_lock.
 */
#include "nvn/shader/shader_seen.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nvn/shader/shader_cache_file.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/shader/shader_rec.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "[shader] ");

namespace {

constexpr const char kSeenFile[] = "cache/shader_seen.txt";
constexpr int kSeenMax = 20000;

typedef unsigned long long ull;

// -1 until the environment is read, then 0 for off or 1 for on.
int g_on = -1;

// The queue of lines noted in this process, and the hashes ever queued.
// Never destroyed: the writer thread waits on them until the process is
// gone, and a condition variable destroyed under a waiter blocks the exit.
std::mutex &q_lock = *new std::mutex;
std::condition_variable &q_cond = *new std::condition_variable;
std::vector<std::string> &q_tab = *new std::vector<std::string>;
shader_hash_set q_seen;
bool writer_started = false;

// The file and what it holds.
std::mutex &f_lock = *new std::mutex;
// Guarded by f_lock. Holds the hashes of the shipped list as well as those of the file, so a
// shipped line is never appended.
shader_hash_set known;
bool known_loaded = false;
int file_n = 0;
uint64_t game_id = 0;

std::once_flag g_shipped_once;
shader_hash_set g_shipped;

bool trailing_blank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// Calls fn(line, length) for every record line of a text, trimmed.
template <class F>
void each_record(const char *text, size_t size, F fn) {
  size_t at = 0;
  while (at < size) {
    const char *line = text + at;
    const char *nl = static_cast<const char *>(memchr(line, '\n', size - at));
    size_t len = nl ? size_t(nl - line) : size - at;
    // Step past the newline before the trim below shortens len. For "G1 \r\nC2", at becomes 5
    // while the first record is trimmed to 2 bytes; the second has no newline and ends the loop.
    at += len + (nl ? 1 : 0);
    while (len && trailing_blank(line[len - 1])) len--;
    if (len && (line[0] == 'C' || line[0] == 'G')) fn(line, len);
  }
}

void load_shipped(void) {
  // Reached under q_lock from a note and under f_lock from a batch, so neither lock alone could
  // guard the one-time load.
  std::call_once(g_shipped_once, [] {
    const char *list = shader_prep_shipped_list();
    each_record(list, strlen(list), [](const char *l, size_t n) { shader_set_add(&g_shipped, shader_seen_line_hash(l, n)); });
  });
}

// False means that the open or fstat failed. An empty file and a short read both return true with
// empty text.
bool read_whole(const char *path, std::string &out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    out.assign(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = read(fd, &out[got], out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    // A short read leaves an empty text.
    if (got != out.size()) out.clear();
  }
  close(fd);
  return ok;
}

// Whether the file is missing or empty, and whether it ends inside a line
// (a write cut short by the end of the process).
void file_shape(bool *empty, bool *cut) {
  *empty = true;
  *cut = false;
  const int fd = open(kSeenFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    *empty = false;
    char last = '\n';
    if (pread(fd, &last, 1, st.st_size - 1) == 1) *cut = last != '\n';
  }
  close(fd);
}

// Caller holds f_lock.
void write_batch(void) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> q(q_lock);
    // The swap keeps q_lock held only briefly, so a thread noting records does not wait for file
    // work.
    lines.swap(q_tab);
  }
  if (lines.empty()) return;
  if (!known_loaded) {
    known_loaded = true;
    load_shipped();
    for (size_t i = 0; i < g_shipped.cap; i++)
      if (g_shipped.slots[i]) shader_set_add(&known, g_shipped.slots[i]);
    std::string text;
    if (read_whole(kSeenFile, text))
      each_record(text.data(), text.size(), [](const char *l, size_t n) {
        // Shipped hashes went in first, so a shipped line found in the file does not count towards
        // the limit.
        if (shader_set_add(&known, shader_seen_line_hash(l, n))) file_n++;
      });
    if (file_n > kSeenMax) file_n = kSeenMax;
  }
  FILE *f = nullptr;
  for (const std::string &line : lines) {
    const uint64_t h = shader_seen_line_hash(line.data(), line.size());
    if (file_n >= kSeenMax || shader_set_has(&known, h)) continue;
    // The file is opened at the first line that is really new; a batch of known lines leaves the
    // disk alone. If opening fails, the next new line tries again.
    if (!f) {
      mkdir("cache", 0755);
      bool empty, cut;
      file_shape(&empty, &cut);
      f = fopen(kSeenFile, "ab");
      if (!f) continue;
      // Written only at the start of a file, because the reader accepts a header nowhere else. An
      // id of 0 means none is set.
      if (game_id && empty) fprintf(f, "# shader_seen game %016llx\n", ull(game_id));
      // A line cut short by a killed process must not swallow the next one.
      if (cut) fputc('\n', f);
    }
    if (fwrite(line.data(), 1, line.size(), f) == line.size() && fputc('\n', f) != EOF) {
      shader_set_add(&known, h);
      if (++file_n == kSeenMax) slog("seen list full (%d records)\n", kSeenMax);
    }
  }
  if (f) fclose(f);
}

void sleep_ms(long ms) {
  // 1500 ms becomes 1 s and 500000000 ns. After a signal, nanosleep has stored the remaining time
  // in ts, so the loop sleeps only the rest.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void *writer(void *) {
  for (;;) {
    {
      std::unique_lock<std::mutex> q(q_lock);
      q_cond.wait(q, [] { return !q_tab.empty(); });
    }
    // Records met in a burst go out in one batch.
    sleep_ms(1000);
    std::lock_guard<std::mutex> f(f_lock);
    // The lines stayed queued during the sleep, so a flush may have taken them already; the batch
    // then returns at once.
    write_batch();
  }
  return nullptr;
}

// Process exit never waits for the writer.
void at_exit(void) {
  if (!f_lock.try_lock()) return;
  write_batch();
  f_lock.unlock();
}

}  // namespace

uint64_t shader_seen_line_hash(const char *line, size_t len) {
  while (len && trailing_blank(line[len - 1])) len--;
  return shader_code_hash(line, len);
}

bool shader_seen_on(void) {
  if (g_on < 0) {
    const char *e = getenv("CORVHOST_SHADER_SEEN");
    // Text that atoi cannot parse, such as "off", also yields 0 and turns the list off.
    g_on = e && *e && atoi(e) == 0 ? 0 : 1;
  }
  return g_on != 0;
}

const char *shader_prep_shipped_list(void) { return ""; }

bool shader_seen_shipped(const char *line) {
  load_shipped();
  return shader_set_has(&g_shipped, shader_seen_line_hash(line, strlen(line)));
}

void shader_seen_note(const shader_rec *rec) {
  if (!shader_seen_on() || !rec->vs_hash || (rec->kind == 'G' && !rec->fs_hash)) return;
  char line[SHADER_REC_LINE];
  shader_rec_format(rec, line, sizeof line);
  const size_t len = strlen(line);
  std::lock_guard<std::mutex> q(q_lock);
  if (!shader_set_add(&q_seen, shader_seen_line_hash(line, len))) return;
  // A shipped line skips only the log; it is still queued, and write_batch drops it.
  if (!shader_seen_shipped(line)) slog("record %s\n", line);
  q_tab.emplace_back(line, len);
  if (!writer_started) {
    // Set before the thread is created, so a failed creation is not retried; queued lines then
    // wait for a flush or the exit handler.
    writer_started = true;
    pthread_t t;
    if (pthread_create(&t, nullptr, writer, nullptr) == 0) pthread_detach(t);
    atexit(at_exit);
  }
  q_cond.notify_one();
}

char *shader_seen_read(uint64_t *id) {
  *id = 0;
  if (!shader_seen_on()) return nullptr;
  std::string text;
  {
    std::lock_guard<std::mutex> f(f_lock);
    if (!read_whole(kSeenFile, text)) return nullptr;
  }
  ull v = 0;
  // A space in a sscanf format matches any run of white space, even none, so the compare also
  // demands the exact 19-character prefix.
  if (sscanf(text.c_str(), "# shader_seen game %16llx", &v) == 1 && text.compare(0, 19, "# shader_seen game ") == 0)
    *id = v;
  char *out = static_cast<char *>(malloc(text.size() + 1));
  if (!out) return nullptr;
  memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return out;
}

void shader_seen_prep_done(uint64_t id, const char *text) {
  if (!shader_seen_on()) return;
  std::lock_guard<std::mutex> f(f_lock);
  game_id = id;
  if (!text) return;
  char head[64];
  snprintf(head, sizeof head, "# shader_seen game %016llx\n", ull(id));
  std::string whole = head;
  whole += text;
  if (!shader_cache_write(kSeenFile, whole.data(), whole.size())) return;
  // If no batch has run yet, the first one will load the rewritten file itself.
  if (known_loaded) {
    shader_hash_set lines;
    int n = 0;
    each_record(text, strlen(text), [&](const char *l, size_t len) {
      const uint64_t h = shader_seen_line_hash(l, len);
      // Counted through a separate set, since known may already hold these hashes. Lines G1, G1,
      // C2 give n = 2.
      if (shader_set_add(&lines, h)) n++;
      shader_set_add(&known, h);
    });
    free(lines.slots);
    file_n = n > kSeenMax ? kSeenMax : n;
  }
}

void shader_seen_flush(void) {
  std::lock_guard<std::mutex> f(f_lock);
  write_batch();
}
