/*
 * Starts, polls and kills the build's child processes and keeps those still running in g_procs.
 * g_plock guards the table, its count and g_quitting. A child is recorded by start and leaves the
 * table through poll once it has ended, through stop, or through end_all, which also sets
 * g_quitting so that nothing starts afterwards. The arg_list functions build the argument arrays
 * the children are started from, and helper_failed turns a child's log into one log line.
 */
#include "setup/gamebuild_procs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/rt_log.h"
#include "setup/gamebuild_tools.h"

RT_LOG_DEFINE(glog, "[gamebuild] ")

namespace gamebuild {

namespace {

std::mutex g_plock;
plat_proc *g_procs[MAX_PROCS];
int g_nprocs = 0;
bool g_quitting = false;

// -fuse-ld: the system's clang would otherwise link with the GNU linker.
// -lm: generated code may call the C library's maths functions.
const char LINK_FLAGS[] = "-shared -fuse-ld=lld -lm";

char *dup_text(const char *text) {
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (!copy) abort();
  memcpy(copy, text, n);
  return copy;
}

// Removes entry i: the last entry moves into its place. Under g_plock.
void remove_at(int i) {
  g_procs[i] = g_procs[g_nprocs - 1];
  g_procs[--g_nprocs] = nullptr;
}

int find(plat_proc *child) {
  for (int i = 0; i < g_nprocs; i++)
    if (g_procs[i] == child) return i;
  return -1;
}

plat_proc *start(const arg_list *arguments, const char *log_path) {
  if (!arguments || !arguments->texts) return nullptr;
  // The lock is held from the g_quitting test until the child is recorded, so end_all can't run in
  // between: it comes before, and nothing starts, or after, and finds the record.
  std::lock_guard<std::mutex> hold(g_plock);
  if (g_quitting) return nullptr;
  plat_proc *child = plat_spawn_in_group(arguments->texts, log_path, false);
  if (child && g_nprocs < MAX_PROCS) g_procs[g_nprocs++] = child;
  return child;
}

}  // namespace

void add(arg_list *list, const char *text) {
  // Room for two entries is needed, the new text and the null after it: at count 31 and capacity
  // 32, 33 > 32 doubles the array to 64 first.
  if (list->count + 2 > list->capacity) {
    int cap = list->capacity ? list->capacity * 2 : 32;
    char **grown = static_cast<char **>(realloc(list->texts, sizeof(char *) * size_t(cap)));
    if (!grown) abort();
    list->texts = grown;
    list->capacity = cap;
  }
  list->texts[list->count++] = dup_text(text ? text : "");
  list->texts[list->count] = nullptr;
}

void compiler(arg_list *list, const build_tools *tools) {
  add(list, tools->compiler);
  if (tools->zig == 1) add(list, "cc");
}

// Splits at spaces only and knows no quoting: the present flags give the three arguments -shared,
// -fuse-ld=lld and -lm.
void add_split(arg_list *list) {
  const char *p = LINK_FLAGS;
  while (*p) {
    while (*p == ' ') p++;
    const char *end = p;
    while (*end && *end != ' ') end++;
    if (end > p) {
      char word[64];
      // A word is cut at 63 characters to leave room for its terminator, so a longer flag needs a
      // larger buffer.
      size_t n = size_t(end - p) < sizeof word - 1 ? size_t(end - p) : sizeof word - 1;
      memcpy(word, p, n);
      word[n] = 0;
      add(list, word);
    }
    p = end;
  }
}

void args_free(arg_list *list) {
  for (int i = 0; i < list->count; i++) free(list->texts[i]);
  free(list->texts);
  *list = arg_list{};
}

const char *link_flags(void) { return LINK_FLAGS; }

plat_proc *spawn(const arg_list *arguments, const char *log_path) { return start(arguments, log_path); }

plat_proc *spawn_generator(const arg_list *arguments, const char *log_path, unsigned long *cfg_error) {
  if (cfg_error) *cfg_error = 0;
  return start(arguments, log_path);
}

int poll(plat_proc *child) {
  std::lock_guard<std::mutex> hold(g_plock);
  // end_all has killed and freed every recorded child: this handle may be
  // one of them, so it is never touched again.
  if (g_quitting) return TABLE_CLOSED;
  int status = plat_proc_wait_status(child, false);
  if (status != -1) {
    // A child that ended without being in the table still has its status returned.
    int i = find(child);
    if (i >= 0) remove_at(i);
    return status;
  }
  return STILL_RUNNING;
}

void stop(plat_proc *child) {
  std::unique_lock<std::mutex> hold(g_plock);
  int i = find(child);
  if (i < 0) return;
  // Removing the entry under the lock makes this call the only one to kill the child: a second
  // stop or end_all no longer finds it. The kill can then run unlocked, without holding up polls
  // of other children.
  remove_at(i);
  hold.unlock();
  plat_proc_kill(child);
}

void end_all(void) {
  std::lock_guard<std::mutex> hold(g_plock);
  g_quitting = true;
  for (int i = 0; i < g_nprocs; i++) {
    plat_proc_kill(g_procs[i]);
    g_procs[i] = nullptr;
  }
  g_nprocs = 0;
}

int recorded(void) {
  std::lock_guard<std::mutex> hold(g_plock);
  return g_nprocs;
}

void helper_failed(const char *name, int status, const char *log_path) {
  char last[300] = "";
  int fd = log_path ? open(log_path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    char buf[4096];
    off_t size = lseek(fd, 0, SEEK_END);
    // Only the tail is read, leaving one byte for the terminator: a log of 10000 bytes is read
    // from offset 5905.
    off_t from = size > 4095 ? size - 4095 : 0;
    ssize_t n = size > 0 ? pread(fd, buf, size_t(size - from), from) : 0;
    close(fd);
    if (n < 0) n = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
    buf[n] = 0;
    const char *nl = static_cast<const char *>(memrchr(buf, '\n', size_t(n)));
    const char *line = nl ? nl + 1 : buf;
    snprintf(last, sizeof last, "%s", line);
  }
  // Stays empty for an ordinary status when the log has a last line, which then stands alone as
  // the reason.
  char status_text[96] = "";
  if (status == 512) {
    snprintf(status_text, sizeof status_text, "exit status 0xC0000409 (a security check stopped it)%s",
             last[0] ? ": " : "");
  } else if (!last[0]) {
    snprintf(status_text, sizeof status_text, "exit status %d", status);
  }
  glog("%s failed: %s%s\n", name, status_text, last);
}

}  // namespace gamebuild
