// A generator for the build tests: the generator's command line, outputs and
// progress lines, with sources of chosen sizes and scripted behaviour.
//
//   fake_corvgen MODULE MODULE_FILE BASE OUT_FOLDER [--hle LIST]
//
// Environment:
//   FAKEGEN_CHUNKS       "main=5,sdk=3" chunk counts (default 2 a module)
//   FAKEGEN_RECORD       file that gets "gen-start M" and "gen-end M" lines
//   FAKEGEN_FAIL         "sdk=3": that module's generator exits with 3 after
//                        its first chunk, its last log line "fake failure"
//   FAKEGEN_WAIT_COMPILE a module whose generator, before its table, waits
//                        until the record shows a chunk being compiled
//   FAKEGEN_SALT         text written into every source (changes them all)
// Chunk i of a module holds 1 + (i * 5 + len(module)) % 7 functions, so the
// sources differ in size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tool_record.h"

namespace {

using tool_record::env;
using tool_record::slurp;

// The value for `module` in a "a=1,b=2" list, or -1.
int value_for(const std::string &list, const std::string &module) {
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == module) return atoi(item.c_str() + eq + 1);
  }
  return -1;
}

void record(const std::string &text) { tool_record::append(env("FAKEGEN_RECORD"), text); }

void put(const std::string &path, const std::string &text) {
  {
    std::ofstream f(path + ".tmp", std::ios::binary | std::ios::trunc);
    f << text;
  }
  rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 7) {
    fprintf(stderr, "fake_corvgen: usage: MODULE MODULE_FILE BASE OUT_FOLDER [--hle LIST]\n");
    return 2;
  }
  const std::string module = argv[1], out = argv[4];
  const unsigned long long base = strtoull(argv[3], nullptr, 16);
  if (access(argv[2], R_OK) != 0 || (module == "sdk") != (argc == 7)) {
    fprintf(stderr, "fake_corvgen: bad arguments for %s\n", module.c_str());
    return 2;
  }
  record("gen-start " + module);
  int chunks = value_for(env("FAKEGEN_CHUNKS"), module);
  if (chunks < 0) chunks = 2;
  const int fail = value_for(env("FAKEGEN_FAIL"), module);
  const std::string salt = env("FAKEGEN_SALT");
  mkdir(out.c_str(), 0755);
  unsigned long long addr = base + 0x100;
  std::string table_decl, table_addrs, table_fns;
  int count = 0;
  for (int i = 0; i < chunks; i++) {
    char name[64];
    snprintf(name, sizeof name, "%s_%03d", module.c_str(), i);
    std::string c = "/* " + std::string(name) + " " + salt + " */\n#include \"gamelib.h\"\n";
    const int fns = 1 + (i * 5 + int(module.size())) % 7;
    for (int k = 0; k < fns; k++, addr += 0x40, count++) {
      char f[256];
      snprintf(f, sizeof f, "void f_%llx(guest_context *ctx) { ctx->x[0] += %d; }\n", addr, k + 1);
      c += f;
      c += "/* " + std::string(size_t(60 * fns), '.') + " */\n";
      snprintf(f, sizeof f, "void f_%llx(guest_context *ctx);\n", addr);
      table_decl += f;
      snprintf(f, sizeof f, "  0x%llxull,\n", addr);
      table_addrs += f;
      snprintf(f, sizeof f, "  f_%llx,\n", addr);
      table_fns += f;
    }
    put(out + "/" + name + ".c", c);
    printf("fake_corvgen: %s: progress %d/%d files %d\n", module.c_str(), i + 1, chunks + 1, i + 1);
    fflush(stdout);
    if (fail >= 0) {
      printf("fake failure\n");
      record("gen-end " + module);
      return fail;
    }
  }
  if (env("FAKEGEN_WAIT_COMPILE") == module) {
    const std::string rec = env("FAKEGEN_RECORD");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string r = slurp(rec);
      if (r.find("cc-start main_") != std::string::npos || r.find("cc-start sdk_") != std::string::npos ||
          r.find("cc-start subsdk0_") != std::string::npos)
        break;
      if (std::chrono::steady_clock::now() > end) {
        record("gen-timeout " + module);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    record("gen-saw-compile " + module);
  }
  put(out + "/" + module + "_table.c", "/* " + module + " table " + salt + " */\n#include \"gamelib.h\"\n" +
                                           table_decl + "const uint64_t gamelib_" + module + "_addrs[] = {\n" +
                                           table_addrs + "};\nconst guest_fn gamelib_" + module + "_fns[] = {\n" +
                                           table_fns + "};\nconst uint64_t gamelib_" + module +
                                           "_count = " + std::to_string(count) + ";\n");
  printf("fake_corvgen: %s: progress %d/%d files %d\n", module.c_str(), chunks + 1, chunks + 1, chunks);
  record("gen-end " + module);
  return 0;
}
