/*
 * Looks for each tool and shipped file of a build in turn and stops at the first required one it
 * can't find. Environment overrides are taken as given; otherwise the generator and the shipped
 * files come from rt_resource and the compiler from a search of PATH. gamebuild_available runs the
 * same search into a scratch record, so its answer follows the same rules as a real build.
 */
#include "setup/gamebuild_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat_files.h"
#include "core/data/rt_paths.h"
#include "core/data/rt_resource.h"

namespace {

const char *env_value(const char *name) {
  const char *v = getenv(name);
  // A variable set to an empty text counts as not set.
  return v && *v ? v : nullptr;
}

bool copy_text(char *out, const char *text) {
  // snprintf returns the length it wanted to write, so a path of 1100 characters or more is
  // reported as a failure instead of being used cut short.
  return snprintf(out, BUILD_TOOL_PATH, "%s", text) < BUILD_TOOL_PATH;
}

// The folder of a path: cut at its last "/" (empty when it has none).
void folder_of(const char *path, char *out) {
  const char *slash = strrchr(path, '/');
  size_t n = slash ? size_t(slash - path) : 0;
  // There is no size check here: out must be at least as large as the buffer holding path, as it
  // is for the one caller.
  memcpy(out, path, n);
  out[n] = 0;
}

// A program on PATH, as an absolute path.
bool on_path(const char *program, char *out) {
  const char *path = getenv("PATH");
  std::string all = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = all.find(':', start);
    std::string dir = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty and relative entries are passed over, which keeps the result absolute:
    // "/usr/bin::bin:/bin" searches /usr/bin and /bin.
    if (!dir.empty() && dir[0] == '/') {
      std::string cand = dir + "/" + program;
      struct stat st;
      if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
        return copy_text(out, cand.c_str());
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

}  // namespace

bool find_tools(build_tools *t) {
  memset(t, 0, sizeof *t);
  // 1. The generator.
  if (const char *gen = env_value("CORVHOST_GEN")) {
    if (!copy_text(t->generator, gen)) return false;
  } else if (!rt_resource("corvgen/corvgen", nullptr, t->generator, BUILD_TOOL_PATH)) {
    t->generator[0] = 0;
    if (!rt_resource(nullptr, "tools/venv/bin/python", t->generator, BUILD_TOOL_PATH) ||
        !rt_resource(nullptr, "tools/gen.py", t->generator_script, BUILD_TOOL_PATH)) {
      // Interpreter and script only work as a pair, so when either is missing both are cleared.
      t->generator[0] = t->generator_script[0] = 0;
      return false;
    }
  }
  // 2. The compiler: the player's choice, else the system's clang.
  if (const char *cc = env_value("CORVHOST_CC")) {
    if (!copy_text(t->compiler, cc)) return false;
  } else if (!on_path("clang", t->compiler)) {
    return false;
  }
  // 3. to 5. The shipped files of the game library.
  char found[BUILD_TOOL_PATH];
  if (!rt_resource("gamelib-src/cpu.h", "runtime/cpu.h", found, sizeof found)) return false;
  folder_of(found, t->header_folder);
  if (!rt_resource("gamelib-src/gamelib_entry.c", "tools/gamelib_entry.c", t->entry_source, BUILD_TOOL_PATH))
    return false;
  if (!rt_resource("gamelib-src/hle_symbols.txt", "runtime/hle/hle_symbols.txt", t->hle_symbols, BUILD_TOOL_PATH))
    return false;
  // 6. The runtime's export list: its own dynamic symbol table.
  if (!plat_exe_path(t->import_library, BUILD_TOOL_PATH)) return false;
  return true;
}

bool gamebuild_available(void) {
  build_tools scratch;
  return find_tools(&scratch);
}
