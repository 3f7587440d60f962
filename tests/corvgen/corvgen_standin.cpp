// The project's stand-in for the code generator, for the synthetic test game
// only. Command line, outputs and progress lines are the generator's:
//
//   corvgen MODULE MODULE_FILE BASE OUT_FOLDER [--hle SYMBOL_LIST]
//
// writes OUT_FOLDER/MODULE_NNN.c (chunk sources, numbered from 000) and, last,
// OUT_FOLDER/MODULE_table.c, and after each file prints
// "corvgen: MODULE: progress DONE/TOTAL files CHUNKS" (CHUNKS: chunk sources
// complete so far). Each file is written under a temporary name and renamed,
// so a file that is reported complete is whole.
//
// The test game is not translated: its host code (tests/gamelib) is the
// translation, embedded at build time. Chunk 000 of `main` carries it; every
// other chunk holds the modules' entry points f_<guest address>, which find
// their host function in that code by address; each table lists a module's
// entry points in address order for the game library's entry source. SDK
// functions named in the HLE symbol list are left to the runtime.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fx_main.h"
#include "fx_sdk.h"
#include "fx_subsdk0.h"
#include "testgame_sources.inc"

namespace {

struct function {
  const char *name;
  unsigned long long addr;
};

#define FX_ENTRY(name, addr) {#name, addr},
const function main_fns[] = {FX_MAIN_FUNCS(FX_ENTRY)};
const function sdk_fns[] = {FX_SDK_FUNCS(FX_ENTRY)};
const function subsdk0_fns[] = {FX_SUB_FUNCS(FX_ENTRY)};
#undef FX_ENTRY

const struct module_def {
  const char *name;
  const char *base;
  const function *fns;
  size_t count;
} modules[] = {
    {"main", "0x7000000000", main_fns, sizeof main_fns / sizeof main_fns[0]},
    {"sdk", "0x7004000000", sdk_fns, sizeof sdk_fns / sizeof sdk_fns[0]},
    {"subsdk0", "0x7006000000", subsdk0_fns, sizeof subsdk0_fns / sizeof subsdk0_fns[0]},
};

// Entry points per chunk source: small chunks, so even this small game has
// several compile units per module.
const size_t PER_CHUNK = 4;

[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "corvgen: %s\n", why.c_str());
  exit(2);
}

std::string read_all(const std::string &path, bool *ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = bool(f);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The module file must be a console module of the test game: its folder's
// `main` carries the test game's build ID.
void check_module(const std::string &path) {
  bool ok = false;
  std::string m = read_all(path, &ok);
  if (!ok || m.size() < 0x100 || m.compare(0, 4, "NSO0") != 0) die(path + " is not a console program module");
  const size_t slash = path.rfind('/');
  const std::string main_path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/main";
  std::string main = read_all(main_path, &ok);
  if (!ok || main.size() < 0x100) die(main_path + " is missing");
  char id[41];
  for (int i = 0; i < 20; i++) snprintf(id + 2 * i, 3, "%02X", unsigned(uint8_t(main[0x40 + size_t(i)])));
  if (strcmp(id, TESTGAME_BUILD_ID) != 0)
    die(std::string("these are not the files of the project's test game (main build ID ") + id +
        "): this generator writes the test game's code only; a real game needs the real generator");
}

std::string replace_line(std::string text, const std::string &line, const std::string &with) {
  size_t at = text.find(line);
  if (at == std::string::npos) die("the test game's code has no line " + line);
  return text.replace(at, line.size(), with);
}

// The test game's host code as chunk source: its symbol headers inlined (a
// chunk is compiled with the shipped headers only), the runtime's headers
// taken from the game library's one, its own table export renamed (the entry
// source exports the library's), and a lookup by guest address added.
std::string body() {
  std::string c = TESTGAME_C;
  c = replace_line(c, "#include \"fx_main.h\"", FX_MAIN_H);
  c = replace_line(c, "#include \"fx_sdk.h\"", FX_SDK_H);
  c = replace_line(c, "#include \"fx_subsdk0.h\"", FX_SUBSDK0_H);
  c = replace_line(c, "#include \"testgame_programs.h\"", TESTGAME_PROGRAMS_H);
  c = replace_line(c, "#include \"core/loader/gamelib_tables.h\"", "#include \"gamelib.h\"");
  c = replace_line(c, "#include \"core/loader/rt_dispatch.h\"", "");
  return "/* main, chunk 000: the host code of the project's test game. */\n"
         "#define TESTGAME_ID GAMELIB_ID\n"
         "#define corvgame_tables corvgen_testgame_tables\n" +
         c +
         "\n/* The host function of a guest address, for the entry points of every module. */\n"
         "guest_fn corvgen_testgame_fn(uint64_t addr) {\n"
         "  const corvgame_tables_t *t = corvgen_testgame_tables();\n"
         "  for (uint32_t m = 0; m < t->module_count; m++) {\n"
         "    const corvgame_module *mod = &t->modules[m];\n"
         "    uint64_t lo = 0, hi = *mod->count;\n"
         "    while (lo < hi) {\n"
         "      const uint64_t mid = lo + (hi - lo) / 2;\n"
         "      if (mod->addrs[mid] < addr) lo = mid + 1;\n"
         "      else hi = mid;\n"
         "    }\n"
         "    if (lo < *mod->count && mod->addrs[lo] == addr) return mod->fns[lo];\n"
         "  }\n"
         "  return 0;\n"
         "}\n";
}

std::string entry_points(const module_def &m, const std::vector<const function *> &fns, size_t chunk) {
  std::string c = "/* " + std::string(m.name) + ", chunk " + std::to_string(chunk) +
                  ": translated-code entry points. */\n"
                  "#include \"gamelib.h\"\n\n"
                  "guest_fn corvgen_testgame_fn(uint64_t addr);\n";
  for (const function *f : fns) {
    char def[1024];
    snprintf(def, sizeof def,
             "\n/* %s */\n"
             "void f_%llx(guest_context *ctx) {\n"
             "  static guest_fn host;\n"
             "  guest_fn fn = __atomic_load_n(&host, __ATOMIC_ACQUIRE);\n"
             "  if (!fn) {\n"
             "    fn = corvgen_testgame_fn(0x%llxull);\n"
             "    if (!fn) {\n"
             "      rt_udf(ctx, 0x%llxull);\n"
             "      return;\n"
             "    }\n"
             "    __atomic_store_n(&host, fn, __ATOMIC_RELEASE);\n"
             "  }\n"
             "  __attribute__((musttail)) return fn(ctx);\n"
             "}\n",
             f->name, f->addr, f->addr, f->addr);
    c += def;
  }
  return c;
}

std::string table(const module_def &m, const std::vector<const function *> &fns) {
  std::string c = "/* " + std::string(m.name) + ": the module's functions in guest address order. */\n"
                  "#include \"gamelib.h\"\n\n";
  char line[256];
  for (const function *f : fns) {
    snprintf(line, sizeof line, "void f_%llx(guest_context *ctx);\n", f->addr);
    c += line;
  }
  c += "\nconst uint64_t gamelib_" + std::string(m.name) + "_addrs[] = {\n";
  for (const function *f : fns) {
    snprintf(line, sizeof line, "    0x%llxull,\n", f->addr);
    c += line;
  }
  c += "};\nconst guest_fn gamelib_" + std::string(m.name) + "_fns[] = {\n";
  for (const function *f : fns) {
    snprintf(line, sizeof line, "    f_%llx,\n", f->addr);
    c += line;
  }
  c += "};\nconst uint64_t gamelib_" + std::string(m.name) + "_count = " + std::to_string(fns.size()) + ";\n";
  return c;
}

void write_file(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(text.data(), std::streamsize(text.size()));
    if (!f) die("cannot write " + tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) die("cannot write " + path);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 7) die("usage: corvgen MODULE MODULE_FILE BASE OUT_FOLDER [--hle SYMBOL_LIST]");
  const std::string module = argv[1], file = argv[2], base = argv[3], out = argv[4];
  const module_def *m = nullptr;
  for (const module_def &d : modules)
    if (module == d.name) m = &d;
  if (!m) die("unknown module " + module);
  if (base != m->base) die(module + " belongs at " + m->base + ", not " + base);
  check_module(file);
  std::set<std::string> hle;
  if (argc == 7) {
    if (std::string(argv[5]) != "--hle") die(std::string("unknown option ") + argv[5]);
    bool ok = false;
    std::string list = read_all(argv[6], &ok);
    if (!ok) die(std::string("cannot read the HLE symbol list ") + argv[6]);
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find('\n', start);
      if (end == std::string::npos) end = list.size();
      std::string name = list.substr(start, end - start);
      if (!name.empty() && name[0] != '#') hle.insert(name);
      start = end + 1;
    }
  }
  std::vector<const function *> fns;
  for (size_t i = 0; i < m->count; i++)
    if (!hle.count(m->fns[i].name)) fns.push_back(&m->fns[i]);
  if (fns.size() < m->count) printf("corvgen: %s: %zu functions left to the runtime\n", m->name, m->count - fns.size());
  if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create " + out);

  std::vector<std::string> chunks;
  if (module == "main") chunks.push_back(body());
  for (size_t i = 0; i < fns.size(); i += PER_CHUNK) {
    std::vector<const function *> part(fns.begin() + long(i), fns.begin() + long(std::min(fns.size(), i + PER_CHUNK)));
    chunks.push_back(entry_points(*m, part, chunks.size()));
  }
  if (chunks.empty()) chunks.push_back("/* " + module + ": no functions of its own. */\n");
  const size_t total = chunks.size() + 1;
  for (size_t i = 0; i < chunks.size(); i++) {
    char name[64];
    snprintf(name, sizeof name, "/%s_%03zu.c", m->name, i);
    write_file(out + name, chunks[i]);
    printf("corvgen: %s: progress %zu/%zu files %zu\n", m->name, i + 1, total, i + 1);
    fflush(stdout);
  }
  write_file(out + "/" + module + "_table.c", table(*m, fns));
  printf("corvgen: %s: progress %zu/%zu files %zu\n", m->name, total, total, chunks.size());
  return 0;
}
