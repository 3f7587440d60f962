#include "setup/setup_cli.h"

#include <SDL3/SDL_cpuinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/loader/game_version.h"
#include "core/loader/gamelib.h"
#include "core/loader/loader.h"
#include "platform/plat_files.h"
#include "platform/plat_proc.h"
#include "platform/rt_log.h"
#include "core/loader/rt_npdm.h"
#include "core/data/rt_paths.h"
#include "setup/build_cache.h"
#include "setup/gamebuild.h"
#include "setup/gamebuild_tools.h"
#include "setup/romfs_find.h"
#include "setup/romfs_layout.h"
#include "setup/romfs_tree.h"
#include "setup/rt_remove.h"
#include "setup/setup_stage.h"

RT_LOG_DEFINE(slog, "[setup] ")

namespace {

enum { FOUND_MAX = 2200, MSG_MAX = 256 };

const uint64_t BASE_PROGRAM_ID = SETUP_BASE_PROGRAM_ID;
const uint64_t UPDATE_PROGRAM_ID = BASE_PROGRAM_ID + 0x800;

// Verdicts 8..16; REASON[verdict - 8] is the word of the failure line.
enum { NOT_FOUND = 8, PACKAGE, VERSION, COPY, BUILD, TOOLS, BAD_IMAGE, UPDATE, BUSY };
const char *const REASON[9] = {"not_found", "package", "version", "copy",  "build",
                               "tools",     "bad_image", "update", "busy"};

enum { LOOKING, COPYING, READING, COMPILING, FINISHING };
const char *const PHASE[5] = {"looking", "copying", "reading", "compiling", "finishing"};
const char *const PREPARE_TEXT[5] = {"Looking for the game files", "Copying the game files", "Reading the game code",
                                     "Compiling the game code", "Finishing"};

char g_cmd[16];
char g_folder[4096];
bool g_prepare = false;
// The standard output the caller gave: the protocol's channel. The platform
// layer may point standard output at a log file of its own (when standard
// error is not usable); the answers still go to the caller.
int g_protocol_fd = -1;

// What emit wrote last.
int g_last_phase = -1;
int g_last_milli = -1;
char g_last_detail[200];
// Why the latest search found no game files, one sentence without its full
// stop ("" when it found them or the reason is told otherwise).
char g_not_found[FOUND_MAX * 2];

struct found {
  char exefs[FOUND_MAX];
  char romfs[FOUND_MAX];
  char image[FOUND_MAX];
  unsigned char package;
};

void line(const char *text) {
  printf("%s\n", text);
  fflush(stdout);
}

bool regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void emit(int phase, double fraction, const char *detail) {
  const int milli = int(fraction * 1000);
  char cut[200];
  snprintf(cut, sizeof cut, "%s", detail);
  if (phase == g_last_phase && milli == g_last_milli && strcmp(cut, g_last_detail) == 0) return;
  g_last_phase = phase;
  g_last_milli = milli;
  memcpy(g_last_detail, cut, sizeof cut);
  const char *sep = *detail ? " " : "";
  if (g_prepare)
    printf("progress %.3f %s%s%s\n", milli / 1000.0, PREPARE_TEXT[phase], sep, detail);
  else
    printf("phase %s %.3f%s%s\n", PHASE[phase], milli / 1000.0, sep, detail);
  fflush(stdout);
}

void copy_progress(uint64_t done, uint64_t total) {
  if (total == 0) return;
  emit(COPYING, 0.01 + 0.14 * double(done) / double(total), "");
}

void build_progress(double fraction, const char *text) {
  int phase = READING;
  if (strncmp(text, "Finishing", 9) == 0) phase = FINISHING;
  else if (strncmp(text, "Compiling", 9) == 0 || strncmp(text, "Resuming", 8) == 0) phase = COMPILING;
  const char *paren = strchr(text, '(');
  emit(phase, 0.15 + 0.85 * fraction, paren ? paren : "");
}

// True when `path` is `parent` or lies below it (resolved paths, compared
// byte for byte).
bool inside(const char *path, const char *parent) {
  size_t n = strlen(parent);
  while (n > 1 && parent[n - 1] == '/') n--;
  return strncmp(path, parent, n) == 0 && (path[n] == 0 || path[n] == '/' || n == 1);
}

bool inside_game_folder(const found &r) {
  const char *pieces[3] = {r.exefs, r.romfs, r.image};
  return setup_inside_game_folder("extracted", pieces, 3);
}

int find_verdict(found *r) {
  romfs_find_game_image(g_folder, r->exefs, FOUND_MAX, r->romfs, FOUND_MAX, r->image, FOUND_MAX, &r->package);
  slog("%s: exefs %s, romfs %s, romfs.bin %s\n", g_folder, *r->exefs ? r->exefs : "-", *r->romfs ? r->romfs : "-",
       *r->image ? r->image : "-");
  if (!*r->exefs || (!*r->romfs && !*r->image)) {
    // The folder, file or link the search stopped at is named, not just the
    // pieces it did not find.
    if (!r->package) {
      romfs_find_explain(g_folder, !*r->exefs, !*r->romfs && !*r->image, g_not_found, sizeof g_not_found);
      slog("no game files found: %s\n", g_not_found);
    }
    return NOT_FOUND + r->package;
  }
  if (inside_game_folder(*r)) return NOT_FOUND;
  const uint64_t id = setup_program_id(r->exefs);
  if (id == UPDATE_PROGRAM_ID) return UPDATE;
  char label[32];
  if (id == BASE_PROGRAM_ID && game_release_label(r->exefs, label, sizeof label))
    return setup_modules_ok(r->exefs) ? 0 : VERSION;
  // A program description or a module that is missing, cut short or
  // damaged is said so by name: only sound files of another release are
  // "not a version this runtime supports".
  if (id == 0) {
    char npdm[FOUND_MAX + 16];
    snprintf(npdm, sizeof npdm, "%s/main.npdm", r->exefs);
    slog("%s is %s; extract the game files again\n", npdm,
         regular_file(npdm) ? "damaged (no program description the runtime can read)" : "missing");
    return VERSION;
  }
  if (id == BASE_PROGRAM_ID && !setup_modules_ok(r->exefs)) return VERSION;
  slog("%s: program id %016llx, its main not a version this runtime supports\n", r->exefs, (unsigned long long)id);
  char hint[160];
  setup_release_hint(hint, sizeof hint);
  slog("%s\n", hint);
  return VERSION;
}

bool romfs_image_usable(const char *image) {
  char msg[128];
  return regular_file(image) && romfs_image_ok(image, msg, sizeof msg);
}

bool game_romfs_set_up() { return romfs_is_game("extracted/romfs") || romfs_image_usable("extracted/romfs.bin"); }

int build_code() {
  if (!gamebuild_available()) return TOOLS;
  const int cores = SDL_GetNumLogicalCPUCores();
  const int ram_gib = SDL_GetSystemRAM() / 1024;
  gamebuild_progress rec = {build_progress, std::min(cores, std::max(ram_gib - 2, 1)), nullptr, 0};
  char message[MSG_MAX + FOUND_MAX];  // room for a path the failure names
  if (!gamebuild_run("extracted", &rec, message, sizeof message)) {
    slog("game code: %s\n", message);
    return BUILD;
  }
  return gamelib_present("extracted") ? 0 : BUILD;
}

// A failed build that found a working game library keeps it, and says so.
int kept_on_failure(int verdict, bool had_library) {
  if (verdict != 0 && had_library && gamelib_present("extracted"))
    slog("the game code built before is kept: the game still plays as it did\n");
  return verdict;
}

// The game data found can be served: a folder that lays out as an image, or
// an image whose every table entry is sound. The same check for --check and
// --setup, so that --check never answers "ok" for what a setup refuses.
int data_verdict(const found &r) {
  char msg[MSG_MAX];
  if (*r.romfs) {
    romfs_image_layout layout{};
    bool ok = romfs_layout(r.romfs, &layout, msg, sizeof msg);
    romfs_layout_free(&layout);
    if (!ok) {
      slog("%s: %s\n", r.romfs, msg);
      return BAD_IMAGE;
    }
  } else if (!romfs_image_ok(r.image, msg, sizeof msg)) {
    slog("the game data image %s: %s\n", r.image, msg);
    return BAD_IMAGE;
  }
  return 0;
}

// Copies the code into `<to>` (a folder under the game folder).
int copy_code(const found &r, const char *to) {
  if (strcmp(r.exefs, r.romfs) != 0) return romfs_copy_tree(r.exefs, to, nullptr) ? 0 : COPY;
  // One folder holds both: take only the code's files from it.
  mkdir(to, 0755);
  for (const char *name : {"main", "sdk", "subsdk0", "main.npdm", "rtld"}) {
    char from[FOUND_MAX + 16], target[256];
    snprintf(from, sizeof from, "%s/%s", r.exefs, name);
    snprintf(target, sizeof target, "%s/%s", to, name);
    const bool optional = strcmp(name, "rtld") == 0;
    if (!regular_file(from)) {
      if (optional) continue;
      slog("%s: missing or not a file\n", from);
      return COPY;
    }
    if (!romfs_copy_file(from, target)) {
      slog("could not copy %s to %s: %s\n", from, target, strerror(errno));
      return COPY;
    }
  }
  return 0;
}

// The game files set up before, when there are any, stay: the setup says so.
int kept_old_files(int verdict, bool had_files) {
  setup_stage_drop("extracted", had_files);
  return verdict;
}

int setup_flow() {
  emit(LOOKING, 0, "");
  found r = {};
  if (int v = find_verdict(&r)) return v;
  if (int v = data_verdict(r)) return v;
  mkdir("extracted", 0755);
  setup_stage_recover("extracted");
  // The game library and its id stay until the build installs their
  // successors (the install replaces both through its journal): a build that
  // fails then leaves the game that was set up before playable. Only the one
  // supported release is ever set up, so the old library fits the new files,
  // and the loader checks the id against the main module in any case.
  const bool had_library = gamelib_present("extracted");
  const bool had_files = setup_program_id("extracted/exefs") == BASE_PROGRAM_ID && game_romfs_set_up();
  // The new files go beside the old ones and replace them only once copied
  // and checked.
  if (!setup_stage_begin("extracted")) return kept_old_files(COPY, had_files);
  emit(COPYING, 0, "");
  if (!setup_stage_make("extracted")) return kept_old_files(COPY, had_files);
  if (int v = copy_code(r, setup_stage_path("extracted", "exefs").c_str())) return kept_old_files(v, had_files);
  if (*r.romfs ? !romfs_copy_tree(r.romfs, setup_stage_path("extracted", "romfs").c_str(), copy_progress)
               : !romfs_copy_file(r.image, setup_stage_path("extracted", "romfs.bin").c_str())) {
    slog("could not copy the game data %s\n", *r.romfs ? r.romfs : r.image);
    return kept_old_files(COPY, had_files);
  }
  if (!setup_stage_check("extracted", !*r.romfs) || !setup_stage_swap("extracted"))
    return kept_old_files(COPY, had_files);
  return kept_on_failure(build_code(), had_library);
}

int rebuild_code() {
  slog("rebuilding the game code from the game files set up already\n");
  // What is missing is said in a sentence; the answer stays the protocol's.
  struct stat st;
  if (lstat("extracted/exefs", &st) != 0 || !S_ISDIR(st.st_mode)) {
    slog("no game files set up: there is no extracted/exefs folder; set the game files up first\n");
    return NOT_FOUND;
  }
  if (setup_program_id("extracted/exefs") != BASE_PROGRAM_ID) {
    slog("no game files set up: extracted/exefs/main.npdm is missing or belongs to another program; set the game "
         "files up again\n");
    return NOT_FOUND;
  }
  if (!setup_modules_ok("extracted/exefs")) return NOT_FOUND;
  if (!game_romfs_set_up()) {
    slog("no game files set up: there is no game RomFS (a romfs folder or a romfs.bin image) in extracted; set the "
         "game files up again\n");
    return NOT_FOUND;
  }
  const bool had_library = gamelib_present("extracted");
  return kept_on_failure(build_code(), had_library);
}

int finish(int verdict) {
  if (verdict == 0) {
    slog("ready\n");
    line(g_prepare ? "progress 1 Ready" : "done");
    return 0;
  }
  const char *word = REASON[verdict - NOT_FOUND];
  slog("%s\n", word);
  if (!g_prepare) printf("failed %s\n", word);
  fflush(stdout);
  return g_prepare ? verdict : 1;
}

// The answer to --status, checked as the game will read the files at play
// and refused with the words play uses: code or a program description
// damaged after the setup is no game set up, a library that cannot be
// loaded as it stands must be built again. The reason goes to the log.
const char *status_answer() {
  struct stat st;
  if (stat("extracted/exefs", &st) != 0) return "none";
  char why[MSG_MAX * 2];
  if (!game_version_select("extracted", why, sizeof why)) {
    slog("%s\n", why);
    return "none";
  }
  if (!npdm_check("extracted/exefs/main.npdm", BASE_PROGRAM_ID, why, sizeof why)) {
    slog("%s\n", why);
    return "none";
  }
  if (!setup_modules_ok("extracted/exefs")) return "none";
  if (!game_romfs_set_up()) {
    slog("the game data (extracted/romfs) are missing\n");
    return "none";
  }
  if (!gamelib_usable("extracted", why, sizeof why)) {
    slog("%s\n", why);
    return "build";
  }
  return "ready";
}

}  // namespace

bool setup_inside_game_folder(const char *game_folder, const char *const *pieces, int count) {
  char game[PATH_MAX];
  if (!realpath(game_folder, game)) {
    // Not made yet: it will be made there.
    if (game_folder[0] == '/') {
      snprintf(game, sizeof game, "%s", game_folder);
    } else {
      if (!realpath(".", game) || strlen(game) + strlen(game_folder) + 2 > sizeof game) return false;
      if (strcmp(game, "/") != 0) strcat(game, "/");
      strcat(game, game_folder);
    }
  }
  for (int i = 0; i < count; i++) {
    const char *piece = pieces[i];
    char real[PATH_MAX];
    if (!piece || !*piece || !realpath(piece, real)) continue;
    // The reverse would copy the game folder into itself.
    if (inside(real, game) || inside(game, real)) {
      slog("%s lies inside %s, the data folder's own game files\n", piece, game);
      return true;
    }
  }
  return false;
}

// The game's modules read as the loader will read them at play: a module cut
// short or damaged is found here, before anything is removed or built.
bool setup_modules_ok(const char *exefs) {
  char msg[1400];
  if (loader_check_exefs(exefs, msg, sizeof msg)) return true;
  slog("%s; extract the game files again\n", msg);
  return false;
}


int setup_lock_root(void) {
  // The lock is on the data root itself (the working folder) and goes with
  // the process, however it ends. A playing game holds it shared, so a setup
  // never replaces the files and the library under a running game.
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // Shared holders only (a setup holds it alone): a game is playing.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      char name[64];
      const int pid = plat_flock_holder(fd, false, name, sizeof name);
      if (pid > 0)
        slog("the game is running on this data folder (%s, process %d); quit it, then set up again\n",
             *name ? name : "?", pid);
      else
        slog("the game is running on this data folder; quit it, then set up again\n");
    } else {
      slog("another setup is running on this data folder; wait for it to finish, then set up again\n");
    }
    close(fd);
    return SETUP_ROOT_BUSY;
  }
  return fd;
}

void setup_unlock_root(int fd) {
  if (fd >= 0) close(fd);
}

void setup_release_hint(char *out, size_t size) {
  std::string labels;
  int count = 0;
  while (game_version_row_at(count)) count++;
  for (int i = 0; i < count; i++) {
    if (i > 0) labels += i + 1 == count ? " or " : ", ";
    labels += game_version_row_at(i)->label;
  }
  snprintf(out, size, "CORV Zazere needs version %s of the game.", labels.c_str());
}

bool setup_cli_parse(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--status") == 0 || strcmp(a, "--rebuild-code") == 0 || strcmp(a, "--build-romfs") == 0) {
      snprintf(g_cmd, sizeof g_cmd, "%s", a + 2);
    } else if ((strcmp(a, "--check") == 0 || strcmp(a, "--setup") == 0 || strcmp(a, "--prepare") == 0) &&
               i + 1 < argc) {
      snprintf(g_cmd, sizeof g_cmd, "%s", a + 2);
      const char *folder = argv[++i];
      struct stat st;
      char abs[sizeof g_folder];
      // The working folder changes to the data root before the folder is
      // read, so an existing folder is kept in its absolute form.
      if (stat(folder, &st) == 0 && paths_absolute(folder, abs, sizeof abs))
        snprintf(g_folder, sizeof g_folder, "%s", abs);
      else
        snprintf(g_folder, sizeof g_folder, "%s", folder);
    }
  }
  if (!g_cmd[0]) return false;
  g_protocol_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  // Log writes of a process started with its error stream closed must not
  // fail (or land in whatever file takes descriptor 2 next).
  if (fcntl(2, F_GETFD) < 0) {
    FILE *null_err = freopen("/dev/null", "a", stderr);
    (void)null_err;
  }
  if (strcmp(g_cmd, "prepare") == 0 && !getenv("CORVHOST_DATA_ROOT")) {
    char exe[4096];
    if (plat_exe_path(exe, sizeof exe)) {
      if (char *slash = strrchr(exe, '/')) {
        *slash = 0;
        setenv("CORVHOST_DATA_ROOT", exe[0] ? exe : "/", 1);
      }
    }
  }
  return true;
}

namespace {

// Points standard output back at the caller's for the answers.
void answer_to_caller() {
  if (g_protocol_fd < 0) return;
  fflush(stdout);
  dup2(g_protocol_fd, 1);
  close(g_protocol_fd);
  g_protocol_fd = -1;
}

}  // namespace

int setup_cli_run_without_root(void) {
  answer_to_caller();
  // No data folder to look in holds no game set up; every other command
  // needs one, and the reason is on standard error.
  if (strcmp(g_cmd, "status") == 0) {
    line("none");
    return 0;
  }
  return 1;
}

int setup_cli_run(void) {
  answer_to_caller();
  if (strcmp(g_cmd, "check") == 0) {
    found r = {};
    int v = find_verdict(&r);
    if (v == 0) v = data_verdict(r);
    if (v == 0) line("ok");
    else printf("failed %s\n", REASON[v - NOT_FOUND]);
    // A line for a person after the answer: the launcher reads the answer
    // from the first protocol line and skips lines that are none.
    if (v == NOT_FOUND && g_not_found[0]) printf("No game files found: %s.\n", g_not_found);
    fflush(stdout);
    return v == 0 ? 0 : 1;
  }
  if (strcmp(g_cmd, "status") == 0) {
    const char *answer = status_answer();
    line(answer);
    // A build that was stopped (a cancel kills the runtime mid-build) left
    // its cache in progress: the next one goes on from there. The launcher
    // tells that apart from code of another version; an older reader takes
    // the first answer word and skips this line.
    if (strcmp(answer, "build") == 0 && build_cache_resumable("extracted")) line("resumable");
    return 0;
  }
  if (strcmp(g_cmd, "build-romfs") == 0) {
    if (game_romfs_set_up()) return 0;
    fprintf(stderr, "romfs image: no game RomFS (a romfs folder or a romfs.bin image) in %s\n", "extracted");
    return 1;
  }
  g_prepare = strcmp(g_cmd, "prepare") == 0;
  // One setup at a time on a data folder: a second one (another launcher,
  // the command line beside the start screen) would remove and copy the
  // same files under the first. The lock is on the data root itself and goes
  // with the process, however it ends.
  const int root_fd = setup_lock_root();
  if (root_fd == SETUP_ROOT_BUSY) return finish(BUSY);
  const int verdict = strcmp(g_cmd, "rebuild-code") == 0 ? rebuild_code() : setup_flow();
  setup_unlock_root(root_fd);
  return finish(verdict);
}
