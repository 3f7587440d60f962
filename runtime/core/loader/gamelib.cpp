/*
 * Finds the library that holds the game code, checks that it fits the game files, loads it and
 * hands out its tables. The candidate paths are tried in a fixed order against an ID made from the
 * game's main module and the ABI tag. gamelib_present and gamelib_usable answer without loading
 * anything, the latter also checking that the file is sound. gamelib_load searches once per
 * process and keeps the outcome in g_tables or g_error; gamelib_tables returns null until that
 * load has succeeded.
 */
#include "gamelib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game_version.h"
#include "gamelib_file.h"
#include "platform/rt_log.h"
#include "core/data/rt_resource.h"

RT_LOG_DEFINE(llog, "[gamelib] ");

namespace {

const corvgame_tables_t *g_tables = nullptr;
// Set before the search starts, so a failure is final too: later calls to gamelib_load repeat the
// stored result, even for another folder.
bool g_searched = false;
bool g_loaded_ok = false;
constexpr char kNotBuilt[] = "the game code hasn't been built: set up the game files on the start screen";
char g_error[256];  // kNotBuilt until the search finds a reason of its own

// Opening never blocks: a FIFO in the library's place is not waited on.
bool opens(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

const char *lib_override() {
  const char *v = getenv("CORVHOST_GAME_LIB");
  return (v && *v) ? v : nullptr;
}

// Whether the file at `path` cannot be loaded as it stands (its ELF headers
// and segments do not fit the file); the reason then goes to err.
bool damaged(const char *path, char *err, size_t size) {
  char why[160];
  if (gamelib_file_sound(path, why, sizeof why)) return false;
  snprintf(err, size, "can't load %s (error: %s)", path, why);
  return true;
}

// Fills paths in order of preference and returns one to three entries: the override, the resource
// copy if it opens, then the one in the game folder. The first and last are listed without a test,
// so callers must open each path themselves. An override is always entry 0, which gamelib_load
// relies on.
int candidates(const char *game_folder, char (*paths)[GAMELIB_PATH_MAX]) {
  int n = 0;
  if (const char *o = lib_override()) snprintf(paths[n++], GAMELIB_PATH_MAX, "%s", o);
  char found[GAMELIB_PATH_MAX];
  if (rt_resource("corvgame.dll", nullptr, found, sizeof found) && opens(found))
    snprintf(paths[n++], GAMELIB_PATH_MAX, "%s", found);
  snprintf(paths[n++], GAMELIB_PATH_MAX, "%s/%s", game_folder, "corvgame.dll");
  return n;
}

}  // namespace

bool gamelib_full_id(const char *game_folder, char *out) {
  char path[GAMELIB_PATH_MAX];
  snprintf(path, sizeof path, "%s/exefs/main", game_folder);
  uint8_t h[GAME_MODULE_HEADER];
  if (game_read_module_header(path, h) != 0) return false;
  const uint8_t *b = h + GAME_BUILD_ID_OFFSET;
  // Only the first 8 ID bytes are used, as 16 digits after the tag and a dash: bytes 3C 51 E0 A9
  // B7 72 4D 16 end the ID in "-3C51E0A9B7724D16". A change of either part makes a library built
  // before it stop matching.
  snprintf(out, GAMELIB_ID_MAX, "%s-%02X%02X%02X%02X%02X%02X%02X%02X", CORVGAME_ABI_TAG, b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7]);
  return true;
}

bool gamelib_present(const char *game_folder) {
  if (g_tables) return true;
  char id[GAMELIB_ID_MAX];
  if (!gamelib_full_id(game_folder, id)) return false;
  char paths[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_MAX];
  int n = candidates(game_folder, paths);
  for (int i = 0; i < n; i++)
    if (opens(paths[i]) && gamelib_id_file_matches(paths[i], id)) return true;
  return false;
}

bool gamelib_usable(const char *game_folder, char *why, size_t size) {
  if (g_tables) return true;
  char reason[256];
  // Each failing candidate overwrites the reason, so the last one that opened is reported; if none
  // opens, this default stands.
  snprintf(reason, sizeof reason, "%s", kNotBuilt);
  char id[GAMELIB_ID_MAX];
  bool found = false;
  if (!gamelib_full_id(game_folder, id)) {
    snprintf(reason, sizeof reason, "the game files' exefs/main is missing or unreadable");
  } else {
    char paths[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_MAX];
    int n = candidates(game_folder, paths);
    for (int i = 0; i < n && !found; i++) {
      if (!opens(paths[i])) continue;
      if (!gamelib_id_file_matches(paths[i], id))
        snprintf(reason, sizeof reason, "%s was built for another version", paths[i]);
      else
        found = !damaged(paths[i], reason, sizeof reason);
    }
  }
  if (!found && why && size) snprintf(why, size, "%s", reason);
  return found;
}

bool gamelib_load(const char *game_folder, char *err, size_t size) {
  if (!g_searched) {
    g_searched = true;
    snprintf(g_error, sizeof g_error, "%s", kNotBuilt);
    char id[GAMELIB_ID_MAX];
    if (!gamelib_full_id(game_folder, id)) {
      snprintf(g_error, sizeof g_error, "the game files' exefs/main is missing or unreadable");
    } else {
      char paths[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_MAX];
      int n = candidates(game_folder, paths);
      const bool override_first = lib_override() != nullptr;
      for (int i = 0; i < n && !g_tables; i++) {
        const char *path = paths[i];
        if (!opens(path)) continue;
        // The override is excused from the ID file test, but the ID inside its tables must still
        // match after loading.
        if (!(i == 0 && override_first) && !gamelib_id_file_matches(path, id)) {
          snprintf(g_error, sizeof g_error, "%s was built for another version", path);
          continue;
        }
        // The system loader maps segments past the end of a file cut short
        // and the first touch of one is a bus error: such a file is refused
        // by name before it is mapped.
        if (damaged(path, g_error, sizeof g_error)) continue;
        // dlopen searches the library path for a name without a slash, which
        // would load some other file of that name.
        char load_path[GAMELIB_PATH_MAX + 2];
        snprintf(load_path, sizeof load_path, "%s%s", strchr(path, '/') ? "" : "./", path);
        // RTLD_NOW makes an unresolved function fail here, where the next candidate can be tried,
        // instead of at its first call. RTLD_LOCAL keeps the library's symbols from resolving
        // those of libraries loaded later. After a success the handle stays open, since g_tables
        // comes from the library.
        void *h = dlopen(load_path, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
          // dlerror clears its message when read, so it is called once and the pointer kept.
          const char *e = dlerror();
          snprintf(g_error, sizeof g_error, "can't load %s (error %s)", path, e ? e : "unknown");
          continue;
        }
        auto fn = reinterpret_cast<corvgame_tables_fn>(dlsym(h, "corvgame_tables"));
        if (!fn) {
          snprintf(g_error, sizeof g_error, "%s: not game code", path);
          continue;
        }
        const corvgame_tables_t *t = fn();
        // The version is compared before id is touched, because another version may lay out the
        // structure differently.
        if (!t || t->version != CORVGAME_TABLES_VERSION || !t->id || strcmp(t->id, id) != 0) {
          snprintf(g_error, sizeof g_error, "%s was built for another version", path);
          continue;
        }
        g_tables = t;
        unsigned long long total = 0;
        // The count is capped so that the loop stays within CORVGAME_MAX_MODULES entries. The sum
        // serves only the log line, and a module without a count pointer adds nothing.
        uint32_t mc = t->module_count < CORVGAME_MAX_MODULES ? t->module_count : CORVGAME_MAX_MODULES;
        for (uint32_t m = 0; m < mc; m++)
          if (t->modules[m].count) total += *t->modules[m].count;
        llog("%s (%u modules, %llu functions)\n", path, t->module_count, total);
      }
    }
    g_loaded_ok = g_tables != nullptr;
  }
  if (!g_loaded_ok && err && size) snprintf(err, size, "%s", g_error);
  return g_loaded_ok;
}

const corvgame_tables_t *gamelib_tables(void) { return g_tables; }
