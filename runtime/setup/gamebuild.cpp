/*
 * Turns a game's three executable modules into one native library. build::run opens the cache,
 * starts a generator process for each module whose earlier output can't be reused, and then polls
 * in rounds: poll_modules queues the C sources that are ready, launch starts compilers for them,
 * and poll_jobs stores the finished objects. Compiling therefore overlaps with generating. Once
 * nothing is left to generate or compile, link joins the objects and publishes the library. After
 * the generators have been started, each way out of run goes through finish, which closes the
 * cache; gamebuild_run then decides whether a full disk explains a failure.
 */
#include "setup/gamebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/loader/game_version.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"
#include "setup/build_cache.h"
#include "setup/gamebuild_exports.h"
#include "setup/gamebuild_procs.h"
#include "setup/gamebuild_tools.h"

RT_LOG_DEFINE(glog, "[gamebuild] ")

namespace {

using gamebuild::arg_list;

// MAX_JOBS is the size of build::jobs_, so run clamps the requested job count to it.
enum { PATH_LEN = 1100, MAX_JOBS = 64, NAME_LEN = 64 };

// ABI_TAG becomes part of g_full_id, and so of GAMELIB_ID and the id the library is published
// under; it also goes to build_cache_prepare_generation. RECIPE_TAG goes into the identity text
// for build_cache_open.
const char ABI_TAG[] = "638eb40b82156190";
const char RECIPE_TAG[] = "6e69c8f445e9b8eb";
// -fPIC: the library is an ELF shared object.
const char COMPILE_FLAGS[] =
    "-O1 -g0 -fno-strict-aliasing -Wno-return-type -Wno-unused-label -fvisibility=hidden -mllvm "
    "-disable-licm-promotion -D_FILE_OFFSET_BITS=64 -march=x86-64-v3 -fPIC";
// The modules listed here must stay in step with g_mods.
const char MODS_FLAG[] = "-DGAMELIB_MODULES=MOD(main)MOD(sdk)MOD(subsdk0)";
const char LIBRARY[] = "corvgame.dll";
// gamebuild_run recognises a cancelled build by comparing the message with this text, so the
// cancel paths must all use this constant.
const char CANCELLED[] = "Compilation cancelled. Completed files are kept for Resume.";

// The name serves as the file name under exefs, the output folder in the cache and the prefix of
// the unit names. The base is handed to the generator as text.
const struct {
  const char *name, *base;
} g_mods[3] = {{"main", "0x7000000000"}, {"sdk", "0x7004000000"}, {"subsdk0", "0x7006000000"}};

char g_full_id[96];
// Describes the latest run: cleared when a run starts, set when a generator ends with status 512.
bool g_cfg_stopped = false;
bool g_exit_registered = false;
bool g_cfg_logged = false;
// One buffer shared by all generators; read_gen_log overwrites it on every call, so it must not
// run on two threads at once. The last byte is kept for the terminating zero.
char g_gen_log[65536];

struct module_gen {
  const char *name = nullptr;
  char log[PATH_LEN] = "";
  char out[PATH_LEN] = "";
  plat_proc *child = nullptr;
  // -1 until the generator has ended, 0 when its output is complete or was reused, anything else
  // when it failed.
  int status = -1;
  int chunks = 0;
  // Both stay 0 until the first progress line has been read, so total must be tested before
  // dividing by it.
  unsigned long long done = 0, total = 0;
  int added = 0;          // chunk units added so far
  bool table_added = false;
};

struct build_unit {
  char source[PATH_LEN];
  char object[PATH_LEN];
  char tmp_object[PATH_LEN];
  char log[PATH_LEN];
  char name[NAME_LEN];
  // Digest of the source, taken just before its compile starts. build_cache_save_object compares
  // it again afterwards and refuses the object when the source changed in between.
  char digest[65];
  // Size of the C source when the unit was queued. It decides the compile order and weighs the
  // unit in the progress.
  uint64_t size;
  bool taken;
};

struct compile_job {
  plat_proc *child;
  // An index into units_, not a pointer: the vector grows while compiles run, and growing may move
  // its elements.
  int unit;
  uint64_t start_ns;
};

void end_all_at_exit() { gamebuild::end_all(); }

// snprintf that reports whether the whole text fitted.
__attribute__((format(printf, 3, 4))) bool fmt(char *out, size_t size, const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  int n = vsnprintf(out, size, f, ap);
  va_end(ap);
  return n >= 0 && size_t(n) < size;
}

double seconds_since(uint64_t start_ns) { return double(plat_now_ns() - start_ns) / 1e9; }

void sleep_ms(uint64_t ms) { plat_sleep_until_ns(plat_now_ns() + ms * 1000000ull); }

// A missing file gives 0. add_unit accepts that, and the missing source is reported later, when
// launch can't take its digest.
uint64_t file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Takes the generator's progress from the end of its log: files done and
// total, and the number of complete chunk sources (which never falls).
void read_gen_log(module_gen *m) {
  int fd = open(m->log, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  off_t size = lseek(fd, 0, SEEK_END);
  // Only the last 65535 bytes are read: for a log of 100000 bytes, from offset 34465.
  off_t from = size > 65535 ? size - 65535 : 0;
  ssize_t n = size > 0 ? pread(fd, g_gen_log, size_t(size - from), from) : 0;
  close(fd);
  if (n <= 0) return;
  g_gen_log[n] = 0;
  // memmem: a generator's output may hold zero bytes before its last line.
  static const char key[] = ": progress ";
  const char *last = nullptr;
  // Each search starts one byte after the previous match, so the loop ends with the last match in
  // the buffer.
  for (const char *p = g_gen_log, *end = g_gen_log + n;
       (p = static_cast<const char *>(memmem(p, size_t(end - p), key, sizeof key - 1))); p++)
    last = p;
  if (!last) return;
  unsigned long long done, total;
  int chunks;
  // ": progress 3/10 files 2" gives done 3, total 10 and 2 chunks. A line cut off before its third
  // number is ignored, and the earlier values stay until the next read.
  if (sscanf(last, ": progress %llu/%llu files %d", &done, &total, &chunks) != 3) return;
  m->done = done;
  m->total = total;
  // Units already queued can't be taken back. This also covers a number caught half written:
  // "files 1" on its way to "files 12" doesn't lower a count of 11.
  if (chunks > m->chunks) m->chunks = chunks;
}

// Object paths go into the linker's response file inside double quotes, where
// a backslash and a double quote must be escaped; a line break cannot be
// written at all.
bool rsp_quote(const char *path, std::string *out) {
  // The path a"b comes out as "a\"b". On false the output holds a partial entry and must be thrown
  // away, as link does.
  out->push_back('"');
  for (const char *p = path; *p; p++) {
    if (*p == '\n' || *p == '\r') return false;
    if (*p == '\\' || *p == '"') out->push_back('\\');
    out->push_back(*p);
  }
  out->push_back('"');
  return true;
}

// One object serves one build: the counters, units and progress start from their initialisers and
// run doesn't reset them.
class build {
 public:
  build(const char *game, const gamebuild_progress *p, char *message, size_t size)
      : game_(game), progress_(p), message_(message), message_size_(size) {}
  bool run();

 private:
  const char *game_;
  const gamebuild_progress *progress_;
  char *message_;
  size_t message_size_;
  build_tools tools_{};
  BuildCache *cache_ = nullptr;
  uint64_t start_ns_ = 0;
  char cache_dir_[PATH_LEN] = "", tmp_lib_[PATH_LEN] = "";
  module_gen mods_[3];
  std::vector<build_unit> units_;
  // The first running_ entries are the live compiles, without gaps and in no particular order.
  compile_job jobs_[MAX_JOBS] = {};
  int running_ = 0;
  int jobs_cap_ = 1;
  // resumable_ tells whether an earlier build was left unfinished, weight_k_ picks the progress
  // weights in report_round, and all_generated_ is worked out anew in poll_modules.
  bool resumable_ = false, weight_k_ = false, all_generated_ = false;
  bool table_closed_ = false;  // the process is ending under us
  const char *working_text_ = "Compiling...";
  // fraction_ is the highest progress shown so far; sum_ is the mean progress of the three
  // generators, from 0 to 1.
  double fraction_ = 0, sum_ = 0;
  uint64_t bytes_done_ = 0;
  int reused_ = 0, compiled_ = 0;

  // A later text replaces an earlier one, so the message that remains is the last one written. A
  // null or zero-sized buffer is allowed.
  void say(const char *text) {
    if (message_ && message_size_) snprintf(message_, message_size_, "%s", text);
  }
  void report(double fraction, const char *text) {
    if (progress_ && progress_->progress) progress_->progress(fraction, text);
  }
  bool cancelled() const { return progress_ && progress_->cancelled && progress_->cancelled(); }
  bool add_unit(const char *name, const char *source);
  bool start_generators();
  bool poll_modules();
  bool launch();
  bool poll_jobs();
  void report_round();
  bool link();
  void stop_children();
  bool finish(bool ok);
  // A poll that found the table closed: the children are gone; the build
  // ends as if cancelled so that it can be resumed.
  void closed() {
    table_closed_ = true;
    say(CANCELLED);
  }
};

// The unit main_007 gets main_007.o, main_007.o.tmp and main_007.log in the cache folder.
// build_cache_save_object builds the two object names itself from the unit's name, so the patterns
// here must match it.
bool build::add_unit(const char *name, const char *source) {
  build_unit u{};
  if (!fmt(u.name, sizeof u.name, "%s", name) || !fmt(u.source, sizeof u.source, "%s", source) ||
      !fmt(u.object, sizeof u.object, "%s/%s.o", cache_dir_, name) ||
      !fmt(u.tmp_object, sizeof u.tmp_object, "%s/%s.o.tmp", cache_dir_, name) ||
      !fmt(u.log, sizeof u.log, "%s/%s.log", cache_dir_, name)) {
    say("A generated source file is missing or unreadable.");
    return false;
  }
  u.size = file_size(source);
  units_.push_back(u);
  return true;
}

bool build::start_generators() {
  for (int i = 0; i < 3; i++) {
    module_gen &m = mods_[i];
    m = module_gen{};
    m.name = g_mods[i].name;
    m.status = -1;
    fmt(m.log, sizeof m.log, "%s/gen_%s.log", cache_dir_, m.name);
    fmt(m.out, sizeof m.out, "%s/%s", cache_dir_, m.name);
    int chunks = 0;
    // Reused output has status 0 and no child, so poll_modules skips the polling and queues all
    // its sources in the first round.
    if (build_cache_generation(cache_, m.name, &chunks)) {
      m.status = 0;
      m.chunks = chunks;
      glog("reused generated %s: %d chunks\n", m.name, chunks);
      continue;
    }
    char module_path[PATH_LEN];
    // The result needs no check: run has already built the same path in a buffer of the same size
    // and given up if it didn't fit.
    fmt(module_path, sizeof module_path, "%s/exefs/%s", game_, m.name);
    arg_list args;
    gamebuild::add(&args, tools_.generator);
    if (tools_.generator_script[0]) gamebuild::add(&args, tools_.generator_script);
    gamebuild::add(&args, m.name);
    gamebuild::add(&args, module_path);
    gamebuild::add(&args, g_mods[i].base);
    gamebuild::add(&args, m.out);
    if (strcmp(m.name, "sdk") == 0) {
      gamebuild::add(&args, "--hle");
      gamebuild::add(&args, tools_.hle_symbols);
    }
    unsigned long cfg_error = 0;
    m.child = gamebuild::spawn_generator(&args, m.log, &cfg_error);
    gamebuild::args_free(&args);
    // Generators started earlier in this loop are still running here; the caller ends them with
    // stop_children.
    if (!m.child) {
      say("the game code builder didn't start");
      return false;
    }
    if (!g_cfg_logged) {
      g_cfg_logged = true;
      if (cfg_error == 0) glog("generator started with Control Flow Guard off\n");
      else glog("generator started normally: Control Flow Guard could not be turned off for it (error %lu)\n", cfg_error);
    }
  }
  return true;
}

// Works in two passes: the first collects generators that have ended, the second queues new
// sources and computes the progress. A failed generator doesn't end the first pass, so the others
// are still polled in that round.
bool build::poll_modules() {
  bool failed = false;
  for (module_gen &m : mods_) {
    if (m.status != -1 || !m.child) continue;
    read_gen_log(&m);
    int status = gamebuild::poll(m.child);
    if (status == gamebuild::TABLE_CLOSED) {
      m.child = nullptr;
      closed();
      return false;
    }
    if (status == gamebuild::STILL_RUNNING) continue;
    m.child = nullptr;
    m.status = status;
    // The generator may have written more between the first read and its end. Without this second
    // read the last chunks could be missed, and build_cache_save_generation would record too low a
    // count.
    read_gen_log(&m);
    if (status != 0) {
      say("the game code couldn't be prepared");
      char name[96];
      fmt(name, sizeof name, "generator (%s)", m.name);
      gamebuild::helper_failed(name, status, m.log);
      if (status == 512) g_cfg_stopped = true;
      failed = true;
    } else if (!build_cache_save_generation(cache_, m.name, m.chunks, message_, message_size_)) {
      failed = true;
    }
  }
  double read_sum = 0;
  all_generated_ = true;
  for (module_gen &m : mods_) {
    // Chunks are numbered from 0 and queued as soon as the log counts them as complete. When the
    // count goes from 2 to 4, this adds main_002 and main_003.
    for (; m.added < m.chunks; m.added++) {
      char name[NAME_LEN], source[PATH_LEN];
      fmt(name, sizeof name, "%s_%03d", m.name, m.added);
      if (!fmt(source, sizeof source, "%s/%s.c", m.out, name) || !add_unit(name, source)) return false;
    }
    // The table source is queued once, after the generator has ended successfully; the progress
    // count doesn't cover it.
    if (m.status == 0 && !m.table_added) {
      char name[NAME_LEN], source[PATH_LEN];
      fmt(name, sizeof name, "%s_table", m.name);
      if (!fmt(source, sizeof source, "%s/%s.c", m.out, name) || !add_unit(name, source)) return false;
      m.table_added = true;
    }
    // With one module finished, one at 50 of 100 files and one without a progress line yet, the
    // sum is 1.5 and sum_ becomes 0.5.
    read_sum += m.status == 0 ? 1.0 : (m.total ? double(m.done) / double(m.total) : 0.0);
    if (m.status != 0) all_generated_ = false;
  }
  sum_ = read_sum / 3.0;
  return !failed;
}

// Fills the free job slots with waiting units. Returning true with slots still free means that
// nothing is waiting now; the generators may yet add more.
bool build::launch() {
  while (running_ < jobs_cap_) {
    int pick = -1;
    // The largest waiting source goes first, so that a long compile is less likely to be left
    // running alone at the end. Of equal sizes the one queued first wins.
    for (int i = 0; i < int(units_.size()); i++)
      if (!units_[i].taken && (pick < 0 || units_[i].size > units_[pick].size)) pick = i;
    if (pick < 0) return true;
    build_unit &u = units_[size_t(pick)];
    u.taken = true;
    // Fills u.digest even when the object has to be compiled again; build_cache_save_object needs
    // that value later.
    int state = build_cache_object(cache_, u.name, u.source, u.digest);
    if (state < 0) {
      say("A generated source file is missing or unreadable.");
      return false;
    }
    // A reused object takes no job slot, so the loop goes on to the next unit. The entry unit is
    // compiled in every build, even when its receipt matches.
    if (state > 0 && strcmp(u.name, "gamelib_entry") != 0) {
      reused_++;
      bytes_done_ += u.size;
      continue;
    }
    arg_list args;
    gamebuild::compiler(&args, &tools_);
    char word[128];
    // The flags are split at spaces, so "-mllvm" and the option after it become two arguments. A
    // single flag can't contain a space and must fit in 127 characters.
    const char *p = COMPILE_FLAGS;
    while (*p) {
      while (*p == ' ') p++;
      const char *end = strchr(p, ' ');
      if (!end) end = p + strlen(p);
      if (end > p) {
        snprintf(word, sizeof word, "%.*s", int(end - p), p);
        gamebuild::add(&args, word);
      }
      p = end;
    }
    std::string inc = std::string("-I") + tools_.header_folder;
    // The inner quotes are part of the macro's value, which makes GAMELIB_ID a string literal in
    // the C sources.
    std::string id = std::string("-DGAMELIB_ID=\"") + g_full_id + "\"";
    gamebuild::add(&args, inc.c_str());
    gamebuild::add(&args, id.c_str());
    gamebuild::add(&args, MODS_FLAG);
    gamebuild::add(&args, "-c");
    gamebuild::add(&args, u.source);
    gamebuild::add(&args, "-o");
    // The compiler writes to the temporary name; build_cache_save_object renames it once the
    // compile has succeeded. A compile that is stopped midway thus leaves no half-written .o file.
    gamebuild::add(&args, u.tmp_object);
    plat_proc *child = gamebuild::spawn(&args, u.log);
    gamebuild::args_free(&args);
    if (!child) {
      say("the compiler didn't start");
      return false;
    }
    jobs_[running_++] = compile_job{child, pick, plat_now_ns()};
  }
  return true;
}

// A failed compile doesn't end the loop: the other jobs are still polled, and objects that
// finished in the same round are saved.
bool build::poll_jobs() {
  bool failed = false;
  for (int i = 0; i < running_;) {
    compile_job &job = jobs_[i];
    int status = gamebuild::poll(job.child);
    if (status == gamebuild::TABLE_CLOSED) {
      // Every job is gone with the table: forget them all.
      running_ = 0;
      closed();
      return false;
    }
    if (status == gamebuild::STILL_RUNNING) {
      i++;
      continue;
    }
    build_unit &u = units_[size_t(job.unit)];
    if (status != 0) {
      say("the game code didn't compile");
      char name[PATH_LEN + 16];
      fmt(name, sizeof name, "compiling %s", u.source);
      gamebuild::helper_failed(name, status, u.log);
      failed = true;
    } else if (build_cache_save_object(cache_, u.name, u.source, u.digest, message_, message_size_)) {
      compiled_++;
      glog("compiled %s (%.1f MB of C) in %.0fs\n", u.name, double(u.size) / 1e6, seconds_since(job.start_ns));
    } else {
      failed = true;
    }
    bytes_done_ += u.size;
    // The last job moves into the freed slot and i stays put, so the moved job is polled next.
    // With three jobs and the first one finished, the third moves to slot 0.
    jobs_[i] = jobs_[--running_];
  }
  return !failed;
}

void build::report_round() {
  uint64_t total_c = 0;
  for (const build_unit &u : units_) total_c += u.size;
  // While generators run, the final amount of C is projected from what exists: 30 MB at sum_ 0.25
  // gives 120 MB. At 0.02 or less the projection would be too rough, so compiling counts as 0.
  double estimate = all_generated_ ? double(total_c) : (sum_ > 0.02 ? double(total_c) / sum_ : 0.0);
  double m = estimate > 0 ? std::min(1.0, double(bytes_done_) / estimate) : 0.0;
  double n;
  // No generator has reported yet, so the bar creeps towards 0.05 with time: after 20 seconds it
  // stands at 0.025.
  if (sum_ == 0) {
    double t = seconds_since(start_ns_);
    n = 0.05 * t / (t + 20);
  } else {
    // Both weightings end at 0.95, where link takes over. With everything generated and half of it
    // compiled, the first gives 0.90 and the second 0.575.
    n = weight_k_ ? 0.85 * sum_ + 0.10 * m : 0.20 * sum_ + 0.75 * m;
  }
  char text[200];
  snprintf(text, sizeof text, "%s", !all_generated_ && sum_ < 1 ? "Reading the game code..." : working_text_);
  int oldest = -1;
  for (int i = 0; i < running_; i++)
    if (oldest < 0 || jobs_[i].start_ns < jobs_[oldest].start_ns) oldest = i;
  if (oldest >= 0) {
    double secs = seconds_since(jobs_[oldest].start_ns);
    // A compile running for over a minute is named, so that the player sees what is taking so
    // long: after 150 seconds on main_007.c the text ends in "(main_007.c, 2 min)".
    if (secs > 60) {
      const char *src = units_[size_t(jobs_[oldest].unit)].source;
      const char *slash = strrchr(src, '/');
      // snprintf must not read from the buffer it writes to, so the text is copied first.
      char base[200];
      snprintf(base, sizeof base, "%s", text);
      snprintf(text, sizeof text, "%s (%s, %d min)", base, slash ? slash + 1 : src, int(secs / 60));
    }
  }
  // The projected total can grow and pull n down; the maximum keeps the bar from moving backwards.
  fraction_ = std::max(fraction_, n);
  report(fraction_, text);
}

bool build::link() {
  report(std::max(fraction_, 0.95), "Finishing...");
  char rsp[PATH_LEN], log[PATH_LEN];
  fmt(rsp, sizeof rsp, "%s/link.rsp", cache_dir_);
  fmt(log, sizeof log, "%s/link.log", cache_dir_);
  std::string text;
  // The objects in name order, not in the order their compiles finished or
  // their generators wrote them: two builds of the same files link the same
  // library, byte for byte.
  std::vector<const build_unit *> order;
  // The pointers stay valid because no unit is added once linking has begun.
  for (const build_unit &u : units_) order.push_back(&u);
  std::sort(order.begin(), order.end(),
            [](const build_unit *a, const build_unit *b) { return strcmp(a->name, b->name) < 0; });
  for (const build_unit *up : order) {
    const build_unit &u = *up;
    if (!rsp_quote(u.object, &text)) {
      glog("linking failed: %s can't be written into the linker's response file\n", u.object);
      say("the game code didn't link");
      return false;
    }
    text.push_back('\n');
  }
  FILE *f = fopen(rsp, "wbe");
  bool written = f && fwrite(text.data(), 1, text.size(), f) == text.size();
  // A full disk may show only when fclose writes out the buffer. The linker must not be started on
  // a response file that was cut short.
  if (f && fclose(f) != 0) written = false;
  plat_proc *child = nullptr;
  if (written) {
    arg_list args;
    gamebuild::compiler(&args, &tools_);
    gamebuild::add_split(&args);
    gamebuild::add(&args, "-o");
    gamebuild::add(&args, tmp_lib_);
    std::string at = std::string("@") + rsp;
    gamebuild::add(&args, at.c_str());
    child = gamebuild::spawn(&args, log);
    gamebuild::args_free(&args);
  }
  // Reached both when the response file couldn't be written and when the linker couldn't be
  // started.
  if (!child) {
    glog("linking failed: the linker didn't start\n");
    say("the game code didn't link");
    return false;
  }
  bool cancel = false;
  int status;
  while ((status = gamebuild::poll(child)) == gamebuild::STILL_RUNNING) {
    // After a cancel, status still says STILL_RUNNING, so the separate flag has to carry the
    // outcome past the loop.
    if (cancelled()) {
      gamebuild::stop(child);
      cancel = true;
      break;
    }
    sleep_ms(50);
  }
  if (status == gamebuild::TABLE_CLOSED) {
    closed();
    return false;
  }
  if (status == 0 && !cancel) {
    char missing[512];
    // The exports are checked before publishing, so a library that needs a symbol the runtime
    // lacks isn't installed.
    if (!gamebuild_check_exports(tmp_lib_, tools_.import_library, missing, sizeof missing)) {
      glog("linking failed: the game code needs what this runtime doesn't export: %s\n", missing);
      say("the game code didn't link");
      return false;
    }
    return build_cache_publish(cache_, LIBRARY, g_full_id, message_, message_size_);
  }
  // A linker that ends with status 130 is treated like a cancel, so no failure is logged for it.
  if (status == 130 || cancel) {
    glog("linking cancelled\n");
    say(CANCELLED);
    return false;
  }
  say("the game code didn't link");
  gamebuild::helper_failed("linking", status, log);
  return false;
}

// Must come before finish, which clears the units and closes the cache whose files the children
// are still writing.
void build::stop_children() {
  if (table_closed_) return;  // end_all stopped them; their handles are gone
  for (int i = 0; i < running_; i++) gamebuild::stop(jobs_[i].child);
  running_ = 0;
  for (module_gen &m : mods_)
    if (m.status == -1 && m.child) {
      gamebuild::stop(m.child);
      m.child = nullptr;
    }
}

// Ends the build and passes ok through, so that callers can return its result directly. Cancelling
// is asked about again here: a step that failed while the player was cancelling counts as
// cancelled, and build_cache_failed isn't called. The cache must still be open at this point,
// since partial files are dropped before it is closed.
bool build::finish(bool ok) {
  const char *word = "done";
  if (!ok) {
    if (cancelled() || table_closed_) {
      word = "cancelled";
    } else {
      word = "failed";
      build_cache_failed(cache_);
    }
    build_cache_drop_partial(cache_);
  }
  units_.clear();
  build_cache_close(cache_);
  cache_ = nullptr;
  glog("reused %d objects, compiled %d objects\n", reused_, compiled_);
  glog("%s in %.0fs\n", word, seconds_since(start_ns_));
  if (ok) report(1.0, "Finishing...");
  return ok;
}

bool build::run() {
  start_ns_ = plat_now_ns();
  // The handler is registered once per process, however many builds are run, so that children
  // don't outlive a normal exit.
  if (!g_exit_registered) {
    g_exit_registered = true;
    atexit(end_all_at_exit);
  }
  g_cfg_stopped = false;
  uint8_t header[GAME_MODULE_HEADER];
  char main_path[PATH_LEN];
  if (!fmt(main_path, sizeof main_path, "%s/exefs/main", game_) || game_read_module_header(main_path, header) != 0) {
    say("the game files' exefs/main is missing or unreadable");
    return false;
  }
  const uint8_t *b = header + GAME_BUILD_ID_OFFSET;
  // The id is ABI_TAG, a dash and the first 8 bytes of the main module's build id as 16 hex
  // digits.
  snprintf(g_full_id, sizeof g_full_id, "%s-%02X%02X%02X%02X%02X%02X%02X%02X", ABI_TAG, b[0], b[1], b[2], b[3],
           b[4], b[5], b[6], b[7]);
  if (progress_ && progress_->mode == 1) {
    say("the iOS export isn't in this build of CORV Zazere");
    return false;
  }
  if (!find_tools(&tools_)) {
    say("the game code builder is missing from this copy of CORV Zazere");
    return false;
  }
  char mod_paths[3][PATH_LEN], headers[4][PATH_LEN];
  static const char *const header_names[4] = {"cpu.h", "simd.h", "simd_fp.h", "gamelib.h"};
  // The paths are tested together before the cache is opened, so a game folder that is too deep
  // fails here and not halfway through the build.
  bool fits = fmt(cache_dir_, sizeof cache_dir_, "%s/.gamebuild", game_) &&
              fmt(tmp_lib_, sizeof tmp_lib_, "%s/%s.tmp", cache_dir_, LIBRARY);
  for (int i = 0; i < 3; i++) fits = fits && fmt(mod_paths[i], PATH_LEN, "%s/exefs/%s", game_, g_mods[i].name);
  for (int i = 0; i < 4; i++) fits = fits && fmt(headers[i], PATH_LEN, "%s/%s", tools_.header_folder, header_names[i]);
  if (!fits) {
    say("the game folder's path is too long for the game code build");
    return false;
  }
  char identity[1024];
  // Whatever changes the objects but isn't a file has to appear in this text; the headers and the
  // compiler are passed beside it as input files.
  snprintf(identity, sizeof identity, "CORVBUILD3\n%s\n%s\n%s\nzig=%d pointer=%d%s%s\n", RECIPE_TAG, COMPILE_FLAGS,
           gamebuild::link_flags(), tools_.zig == 1 ? 1 : 0, int(sizeof(void *)), "", "");
  report(0, "Checking completed build files...");
  // This asks about the state an earlier run left behind, so it has to come before
  // build_cache_open.
  resumable_ = build_cache_resumable(game_);
  const char *inputs[5] = {headers[0], headers[1], headers[2], headers[3], tools_.compiler};
  cache_ = build_cache_open(game_, identity, inputs, 5, message_, message_size_);
  if (!cache_) return false;
  char receipt[PATH_LEN];
  // An entry receipt without an unfinished build points to an earlier compile whose objects may be
  // reusable. Generating then gets the larger share of the progress bar.
  weight_k_ = !resumable_ && fmt(receipt, sizeof receipt, "%s/gamelib_entry.receipt", cache_dir_) && exists(receipt);
  // The script comes last so that it can be left out by passing a count of 5 when the generator
  // needs none.
  const char *gen_inputs[6] = {mod_paths[0], mod_paths[1], mod_paths[2], tools_.generator, tools_.hle_symbols,
                               tools_.generator_script};
  if (!build_cache_prepare_generation(cache_, ABI_TAG, gen_inputs, tools_.generator_script[0] ? 6 : 5, message_,
                                      message_size_)) {
    // No child or unit exists yet, so the cache is closed directly here without going through
    // finish.
    build_cache_failed(cache_);
    build_cache_close(cache_);
    cache_ = nullptr;
    return false;
  }
  const int wanted = progress_ ? progress_->jobs : 1;
  glog("generator %s%s%s, compiler %s%s, %d jobs\n", tools_.generator, tools_.generator_script[0] ? " " : "",
       tools_.generator_script, tools_.compiler, tools_.zig == 1 ? " cc" : "", wanted);

  if (!start_generators()) {
    stop_children();
    return finish(false);
  }
  // The entry source comes with the tools, not from a generator, so it can be compiled from the
  // first round on.
  if (!add_unit("gamelib_entry", tools_.entry_source)) {
    stop_children();
    return finish(false);
  }
  working_text_ = resumable_ ? "Resuming compilation..." : "Compiling...";
  jobs_cap_ = std::clamp(wanted, 1, int(MAX_JOBS));

  for (;;) {
    if (cancelled()) {
      say(CANCELLED);
      stop_children();
      return finish(false);
    }
    if (!poll_modules()) {
      stop_children();
      return finish(false);
    }
    bool ok = launch();
    // poll_jobs stands first so that it also runs after a failed launch; objects that have just
    // finished are then still saved.
    ok = poll_jobs() && ok;
    if (!ok) {
      stop_children();
      return finish(false);
    }
    bool all_taken = true;
    for (const build_unit &u : units_) all_taken = all_taken && u.taken;
    // All three conditions are needed: a generator may still add units, a compile may still be
    // running, and units may be waiting for a free slot.
    if (all_generated_ && running_ == 0 && all_taken) break;
    report_round();
    sleep_ms(50);
  }
  // link runs first, while the cache is open; finish then closes it whatever the outcome.
  return finish(link());
}

}  // namespace

namespace {

// Files the build writes (sources, objects, records, the library) fail in
// many ways on a full disk, each with its own message; the player is told
// that the disk is full, and where. True with `out` set when the cache's
// file system has (almost) no room or no free files left.
bool disk_full(const char *game, char *out, size_t size) {
  char cache[PATH_LEN], where[PATH_MAX];
  if (!fmt(cache, sizeof cache, "%s/.gamebuild", game)) return false;
  // The player is shown the resolved path, which may lie on another disk than the game folder's
  // path suggests.
  const char *shown = realpath(cache, where) ? where : cache;
  struct statvfs vfs;
  // The cache folder may not exist yet; the game folder is asked instead.
  if (statvfs(cache, &vfs) != 0 && statvfs(game, &vfs) != 0) return false;
  const uint64_t free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  // A file system that reports a total of 0 files is taken not to count them, so its free count is
  // ignored.
  const bool no_files = vfs.f_files != 0 && vfs.f_favail == 0;
  // The threshold is 16 MiB, 16777216 bytes. The message divides by a million, so a disk just
  // under the threshold is shown as 16.8 MB free.
  if (free_bytes >= (16u << 20) && !no_files) return false;
  if (no_files)
    snprintf(out, size, "The disk is full. Free some space and build again (no room for more files in %s).", shown);
  else
    snprintf(out, size, "The disk is full. Free some space and build again (%.1f MB free in %s).",
             double(free_bytes) / 1e6, shown);
  return true;
}

}  // namespace

// Disk space is looked at only after a failure, and the result replaces the failed step's message.
// A cancelled build and a refused mount point keep their own text.
bool gamebuild_run(const char *game_folder, const gamebuild_progress *progress, char *message, size_t message_size) {
  // Emptied first, so that the comparisons below don't see text from an earlier call.
  if (message && message_size) message[0] = 0;
  const char *game = game_folder ? game_folder : "";
  build b(game, progress, message, message_size);
  if (b.run()) return true;
  char full[PATH_LEN + 160];
  const bool stopped = message && strcmp(message, CANCELLED) == 0;
  // A mount point the cache refused is not a full disk, whatever room is left.
  const bool refused = message && *build_cache_refused_mount() && strstr(message, build_cache_refused_mount());
  if (!stopped && !refused && disk_full(game, full, sizeof full)) {
    // The failed step's own message is logged before it is overwritten, as the player will no
    // longer see it.
    glog("%s (the step that failed: %s)\n", full, message && *message ? message : "?");
    if (message && message_size) snprintf(message, message_size, "%s", full);
  }
  return false;
}

bool gamebuild_killed(void) { return false; }

bool gamebuild_cfg_stopped(void) { return g_cfg_stopped; }
