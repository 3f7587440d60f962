// The module loader on the fixture modules: every relocation target holds
// what readelf predicts from the ELF files the modules were made from, the
// segments hold the ELF's bytes, and damaged modules fail with "cannot load"
// (or their own fatal text) instead of a host crash.
#include <elf.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fx_main.h"
#include "fx_sdk.h"
#include "core/loader/hle_registry.h"
#include "loader_fixture.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

// The host implements one SDK function that the sdk module also defines.
static void test_hooked(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + 2000); }
// The string has to equal the mangled name in the modules' symbol tables, since lookups go by
// exact name. A call with 5 in x0 returns 2005, with the upper half of x0 cleared.
HLE_IMPL("_ZN2nn2fx6HookedEi", test_hooked);

namespace {

// The position in this array is the module's index throughout: kBases and g_modules are read with
// the same index, and the search for another module's definition goes in this order.
const char *const kNames[3] = {"main", "sdk", "subsdk0"};
const uint64_t kBases[3] = {GUEST_MAIN_BASE, GUEST_SDK_BASE, GUEST_SUBSDK0_BASE};

class Booted : public ::testing::Environment {
 public:
  // Runs once before the first test, so every case here shares one set of loaded modules; a case
  // that changes guest memory has to put it back.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(fixture_boot(&why)) << why;
  }
};
// This initialiser registers the environment before main starts the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto *const booted = ::testing::AddGlobalTestEnvironment(new Booted);

// Returns the command's standard output. A command that cannot be started gives an empty string,
// which later shows up as a module without relocations.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct dynsym {
  // Offset from the module's base, not a guest address; users add the base from kBases.
  uint64_t value;
  // ndx is the section index as readelf prints it, with "UND" for a symbol the module only
  // imports.
  std::string bind, ndx, name;
};
struct reloc {
  uint64_t offset;
  // sym stays empty for R_AARCH64_RELATIVE, which names no symbol.
  std::string type, sym;
  int64_t addend;
};
struct elf_view {
  std::vector<dynsym> syms;
  std::vector<reloc> relocs;
};

// What readelf says about a fixture module.
elf_view readelf(const char *name) {
  elf_view v;
  std::istringstream in(run("readelf -rW --dyn-syms " + fixture_elf(name)));
  std::string line;
  // The groups are value, binding, section index and name. The name may be empty, so that the null
  // symbol in row 0 is kept and the row count can be compared with the loader's nsyms.
  const std::regex sym_re(R"(^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+\w+\s+(\w+)\s+\w+\s+(\w+)\s*(\S*)$)");
  // The groups are offset, type and the rest of the row; the info word between them is matched but
  // not kept. The form of the rest depends on the type, so it is parsed separately.
  const std::regex rel_re(R"(^([0-9a-f]{16})\s+[0-9a-f]{16}\s+(R_AARCH64_\w+)\s+(.*)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, sym_re)) {
      v.syms.push_back({std::stoull(m[1], nullptr, 16), m[2], m[3], m[4]});
    } else if (std::regex_match(line, m, rel_re)) {
      reloc r{std::stoull(m[1], nullptr, 16), m[2], "", 0};
      std::string rest = m[3];
      std::smatch a;
      if (std::regex_match(rest, a, std::regex(R"(^\s*([0-9a-f]+)$)"))) {
        r.addend = static_cast<int64_t>(std::stoull(a[1], nullptr, 16));  // RELATIVE: addend only
      } else if (std::regex_match(rest, a, std::regex(R"(^[0-9a-f]+\s+(\S+)\s*([+-])\s*([0-9a-f]+)$)"))) {
        // The rest reads as symbol value, name, sign and hex addend. For "0000000000001000 foo -
        // 10" this gives sym "foo" and addend -16.
        r.sym = a[1];
        r.addend = static_cast<int64_t>(std::stoull(a[3], nullptr, 16)) * (a[2] == "-" ? -1 : 1);
      } else {
        // A row in an unexpected form fails the test here, so that a relocation cannot drop out of
        // the comparison unnoticed.
        ADD_FAILURE() << "unparsed relocation: " << line;
      }
      v.relocs.push_back(r);
    }
  }
  return v;
}

uint64_t guest_u64(uint64_t a) {
  uint64_t v;
  memcpy(&v, guest_ptr(a), 8);
  return v;
}

// Works out each expected value from readelf's rows and compares it with guest memory. A symbol is
// resolved in a fixed order: the module's own definition, a host implementation, a definition in
// any module, zero for a weak import, and last a stub without a function.
TEST(Loader, EveryRelocationHoldsWhatReadelfPredicts) {
  elf_view v[3];
  for (int i = 0; i < 3; i++) v[i] = readelf(kNames[i]);
  int checked = 0, stubs = 0, weak_zero = 0, other_module = 0;
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(v[i].relocs.empty()) << kNames[i];
    for (const reloc &r : v[i].relocs) {
      // Reads the relocated word as it stands after the boot, so this case depends on the modules'
      // data being as loaded.
      const uint64_t got = guest_u64(kBases[i] + r.offset);
      SCOPED_TRACE(std::string(kNames[i]) + " " + r.type + " " + r.sym);
      if (r.type == "R_AARCH64_RELATIVE") {
        EXPECT_EQ(got, kBases[i] + static_cast<uint64_t>(r.addend));
        checked++;
        continue;
      }
      // The importing module's own row for the symbol decides two things below: whether it is
      // defined locally, and whether an unresolved import is weak.
      const dynsym *own = nullptr;
      for (const dynsym &s : v[i].syms)
        if (s.name == r.sym) own = &s;
      ASSERT_NE(own, nullptr);
      uint64_t want;
      if (own->ndx != "UND") {
        want = kBases[i] + own->value + static_cast<uint64_t>(r.addend);
      } else if (hle_lookup_impl(r.sym.c_str())) {
        // Registering a name the loader has already registered has to give back the same stub
        // address, otherwise the comparison with the loaded word fails.
        want = hle_register(r.sym.c_str(), nullptr) + static_cast<uint64_t>(r.addend);
        // Stubs are 16 bytes apart, so the distance from the stub base shifted right by 4 is the
        // slot number: base + 0x30 is slot 3.
        EXPECT_EQ(hle_slot_at(static_cast<uint32_t>((want - GUEST_HLE_STUB_BASE) >> 4))->fn,
                  hle_lookup_impl(r.sym.c_str()));
        stubs++;
      } else {
        // Takes the first module in kNames order that defines the name, so with two definitions
        // main comes before sdk and sdk before subsdk0.
        const dynsym *def = nullptr;
        int defm = -1;
        for (int k = 0; k < 3 && !def; k++)
          for (const dynsym &s : v[k].syms)
            if (s.name == r.sym && s.ndx != "UND") {
              def = &s;
              defm = k;
              break;
            }
        if (def) {
          want = kBases[defm] + def->value + static_cast<uint64_t>(r.addend);
          other_module++;
        } else if (own->bind == "WEAK") {
          // An unresolved weak import is plain zero, without the addend, so that guest code can
          // test the pointer for null.
          want = 0;
          weak_zero++;
        } else {
          // A strong import that nobody defines still gets a stub. Its slot keeps the name but has
          // no function, which sets it apart from the host-implemented case above.
          want = hle_register(r.sym.c_str(), nullptr) + static_cast<uint64_t>(r.addend);
          EXPECT_STREQ(hle_name_at(want), r.sym.c_str());
          EXPECT_EQ(hle_slot_at(static_cast<uint32_t>((want - GUEST_HLE_STUB_BASE) >> 4))->fn, nullptr);
          stubs++;
        }
      }
      EXPECT_EQ(got, want);
      checked++;
    }
  }
  // The fixture carries every kind: stubs, weak zeros, cross-module imports.
  EXPECT_GT(stubs, 0);
  EXPECT_GT(weak_zero, 0);
  EXPECT_GT(other_module, 0);
  // Guards against a parse that matched hardly anything and would let the loop pass with little
  // checked.
  EXPECT_GT(checked, 20);
}

TEST(Loader, HostImplementationWinsOverAnotherModulesDefinition) {
  // main's pointer to nn::fx::Hooked is the stub; sdk's own call of it stays
  // on the game's code.
  const uint64_t p = guest_u64(FX_MAIN_fx_main_calls + 8);
  EXPECT_STREQ(hle_name_at(p), "_ZN2nn2fx6HookedEi");
  // Lookup by name still gives the address of the game's own definition; the host implementation
  // changes what imports are bound to, not what this finds.
  EXPECT_EQ(loader_find_symbol("_ZN2nn2fx6HookedEi"), FX_SDK__ZN2nn2fx6HookedEi);
}

std::vector<uint8_t> slurp(const std::string &p) {
  // A file that cannot be opened yields an empty vector, so callers check the size before they
  // read a header.
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(Loader, SegmentsHoldTheElfBytesAndBssIsZero) {
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> elf = slurp(fixture_elf(kNames[i]));
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    // Counts only the PT_LOAD segments, in program header order: 0 is text, 1 read-only data, 2
    // data with bss.
    int load = 0;
    for (int k = 0; k < eh.e_phnum; k++) {
      Elf64_Phdr ph;
      memcpy(&ph, elf.data() + eh.e_phoff + k * sizeof ph, sizeof ph);
      if (ph.p_type != PT_LOAD) continue;
      const uint8_t *mem = static_cast<const uint8_t *>(guest_ptr(kBases[i] + ph.p_vaddr));
      if (load < 2) {  // text and read-only data carry no relocations
        EXPECT_EQ(memcmp(mem, elf.data() + ph.p_offset, ph.p_filesz), 0) << kNames[i] << " segment " << load;
      } else {
        // The bytes from p_filesz up to p_memsz have no content in the file and must read as zero.
        // The data before them is not compared here, because relocations have changed parts of it.
        for (uint64_t b = ph.p_filesz; b < ph.p_memsz; b++) ASSERT_EQ(mem[b], 0) << kNames[i] << " bss";
      }
      load++;
    }
    EXPECT_EQ(load, 3);
    const guest_module &m = g_modules[i];
    EXPECT_STREQ(m.name, kNames[i]);
    EXPECT_EQ(m.base, kBases[i]);
    EXPECT_EQ(m.image_size % 0x4000, 0u);
    // Both sides count the null symbol at index 0.
    EXPECT_EQ(m.nsyms, readelf(kNames[i]).syms.size());
  }
  EXPECT_EQ(g_nmodules, 3);
  EXPECT_EQ(g_modules[0].init, FX_MAIN_fx_main_init);
  // sdk has no DT_INIT, so its init array is what runs; 16 bytes are two 8-byte constructor
  // pointers.
  EXPECT_EQ(g_modules[1].init, 0u);
  EXPECT_EQ(g_modules[1].init_array_size, 16u);
}

TEST(Loader, SymbolLookups) {
  EXPECT_EQ(loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_S2_"), FX_SDK__ZN2nn4init5StartEmmPFvvES2_S2_);
  EXPECT_EQ(loader_find_symbol("fx_main_add"), FX_MAIN_fx_main_add);
  EXPECT_EQ(loader_find_symbol("fx_nowhere"), 0u);      // only imported
  EXPECT_EQ(loader_find_symbol("fx_main_ad"), 0u);      // exact names only
  // Starts at a value that no lookup below should give, so a call that leaves it unwritten is
  // noticed.
  uint64_t off = 99;
  EXPECT_STREQ(loader_symbol_at(FX_MAIN_fx_main_use + 8, &off), "fx_main_use");
  EXPECT_EQ(off, 8u);
  EXPECT_STREQ(loader_symbol_at(FX_MAIN_fx_main_add, &off), "fx_main_add");
  EXPECT_EQ(off, 0u);
  // Data addresses still name the last function below them.
  EXPECT_NE(loader_symbol_at(FX_MAIN_fx_main_table, &off), nullptr);
  // An address outside the modules has no symbol, and the offset is then the whole address.
  EXPECT_EQ(loader_symbol_at(0x7050000000ull, &off), nullptr);
  EXPECT_EQ(off, 0x7050000000ull);
  EXPECT_EQ(loader_symbol_at(GUEST_MAIN_BASE + 4, &off), nullptr);  // below the first function
}

// The modules' writable segments (data and bss) as guest ranges.
std::vector<std::pair<uint8_t *, uint64_t>> writable_segments() {
  std::vector<std::pair<uint8_t *, uint64_t>> out;
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> elf = slurp(fixture_elf(kNames[i]));
    // An unreadable file adds no range; the segment test is the one that reports it.
    if (elf.size() < sizeof(Elf64_Ehdr)) continue;
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    for (int k = 0; k < eh.e_phnum; k++) {
      Elf64_Phdr ph;
      memcpy(&ph, elf.data() + eh.e_phoff + k * sizeof ph, sizeof ph);
      // The length is p_memsz, so bss is included in what gets saved and restored.
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
        out.push_back({static_cast<uint8_t *>(guest_ptr(kBases[i] + ph.p_vaddr)), ph.p_memsz});
    }
  }
  return out;
}

TEST(Loader, InitialisersRunSdkFirstAndOnlyDtInitWhereThereIsOne) {
  // The initialisers write the modules' data; the other cases check it as
  // loaded, so it is put back afterwards.
  std::vector<std::vector<uint8_t>> kept;
  const auto segments = writable_segments();
  for (const auto &[at, size] : segments) kept.emplace_back(at, at + size);
  guest_context ctx{};
  // x30 is the link register. Guest calls made by the initialisers may overwrite it, and
  // rtld_init_all has to hand it back unchanged.
  ctx.x[30] = 0x1234;
  rtld_init_all(&ctx);
  EXPECT_EQ(ctx.x[30], 0x1234u);
  // order takes two consecutive 32-bit values, which the sdk constructors fill with 1 and 2 when
  // they run in array order.
  int32_t order[2], ran;
  memcpy(order, guest_ptr(FX_SDK_fx_sdk_init_order), 8);
  memcpy(&ran, guest_ptr(FX_MAIN_fx_main_init_ran), 4);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 2);
  EXPECT_EQ(ran, 1);  // DT_INIT ran, the init array's constructor did not
  rtld_nothing(&ctx);
  // The checks above are EXPECT and not ASSERT, so a failed one does not return early and this
  // restore is still reached.
  for (size_t i = 0; i < segments.size(); i++) memcpy(segments[i].first, kept[i].data(), kept[i].size());
}

// ---- damaged modules ----

struct nso {
  // The complete module file, header included. An empty vector stands for a file that is absent,
  // see damaged_exefs.
  std::vector<uint8_t> file;
  // Offsets are not checked against the file size, so the header has to be present.
  uint32_t u32(size_t off) const {
    uint32_t v;
    memcpy(&v, file.data() + off, 4);
    return v;
  }
  void set32(size_t off, uint32_t v) { memcpy(file.data() + off, &v, 4); }
};

// The module rewritten with its segments stored plainly, so that its image
// can be edited byte by byte. img is the module image.
struct plain_module {
  uint32_t moff[3], size[3], bss;
  std::vector<uint8_t> img;
  // Expects a sound module, as the header's offsets and sizes are used unchecked; damage is
  // applied to the result.
  explicit plain_module(const nso &n) {
    for (int s = 0; s < 3; s++) {
      // Segment records are 16 bytes apart: file offset at 0x10, image offset at 0x14 and decoded
      // size at 0x18. For the data segment, s = 2, these are 0x30, 0x34 and 0x38.
      moff[s] = n.u32(0x14 + 0x10 * s);
      size[s] = n.u32(0x18 + 0x10 * s);
    }
    bss = n.u32(0x3C);
    // img ends with the data segment's stored bytes. Bss is not part of it, so edits have to stay
    // below moff[2] + size[2]; gaps between segments are zero.
    img.assign(moff[2] + size[2], 0);
    for (int s = 0; s < 3; s++) {
      uint32_t foff = n.u32(0x10 + 0x10 * s), cs = n.u32(0x60 + 4 * s);
      // Bit s of the flags word tells whether segment s is LZ4-compressed. The stored length cs
      // matters only in that case.
      if ((n.u32(0x0C) >> s) & 1)
        LZ4_decompress_safe(reinterpret_cast<const char *>(n.file.data() + foff),
                            reinterpret_cast<char *>(img.data() + moff[s]), static_cast<int>(cs),
                            static_cast<int>(size[s]));
      else
        memcpy(img.data() + moff[s], n.file.data() + foff, size[s]);
    }
  }
  uint64_t u64(uint64_t off) const {
    uint64_t v;
    memcpy(&v, img.data() + off, 8);
    return v;
  }
  void set64(uint64_t off, uint64_t v) { memcpy(img.data() + off, &v, 8); }
  void set32(uint64_t off, uint32_t v) { memcpy(img.data() + off, &v, 4); }
  // Returns the image offset of the entry, not its value, which lies 8 bytes further on; 0 means
  // the tag is absent. The word at image offset 4 locates MOD0, and the signed word at MOD0 + 4 is
  // the distance from there to the dynamic section.
  uint64_t dyn_tag(int64_t tag) const {
    uint32_t mod0;
    memcpy(&mod0, img.data() + 4, 4);
    int32_t rel;
    memcpy(&rel, img.data() + mod0 + 4, 4);
    for (uint64_t d = mod0 + rel; u64(d) != 0; d += 16)
      if (static_cast<int64_t>(u64(d)) == tag) return d;
    return 0;
  }
  // Builds a module file from the edited image. The first 0x100 bytes come from orig, so the image
  // offsets, decoded sizes and bss size stay as they were.
  nso pack(const nso &orig) const {
    nso n;
    n.file.assign(orig.file.begin(), orig.file.begin() + 0x100);
    // With the flags cleared the segments are read as plain bytes, which is why the stored size
    // below equals the decoded size.
    n.set32(0x0C, 0);
    for (int s = 0; s < 3; s++) {
      // Each segment starts where the file ends so far: the first at 0x100, the second at 0x100 +
      // size[0]. The last one therefore ends exactly at the end of the file.
      n.set32(0x10 + 0x10 * s, static_cast<uint32_t>(n.file.size()));
      n.set32(0x60 + 4 * s, size[s]);
      n.file.insert(n.file.end(), img.begin() + moff[s], img.begin() + moff[s] + size[s]);
    }
    return n;
  }
};

struct damaged_exefs {
  fs::path dir;
  // Copies the two other modules from the fixture, so only `which` can cause a failure. An empty n
  // leaves that file out altogether.
  damaged_exefs(const char *which, const nso &n) {
    std::string t = test_tmp_template("vell_loader_");
    dir = mkdtemp(t.data());
    for (const char *name : kNames)
      if (strcmp(name, which) != 0) fs::copy_file(fixture_exefs() + "/" + name, dir / name);
    if (!n.file.empty()) std::ofstream(dir / which, std::ios::binary).write(
        reinterpret_cast<const char *>(n.file.data()), static_cast<std::streamsize>(n.file.size()));
  }
  ~damaged_exefs() { fs::remove_all(dir); }
};

nso fixture_nso(const char *name) { return nso{slurp(fixture_exefs() + "/" + name)}; }

// The module image's size as the loader rounds it (to 16 KiB pages).
uint64_t image_size_of(const nso &n) { return (uint64_t{n.u32(0x34)} + n.u32(0x38) + n.u32(0x3C) + 0x3FFF) & ~uint64_t{0x3FFF}; }

// main with its bss grown so that the image is exactly `size` bytes.
nso main_with_image(uint64_t size) {
  nso n = fixture_nso("main");
  // The image size is data offset + data size + bss. With data at 0x8000 and 0x1000 bytes long, a
  // size of 0x4000000 needs a bss of 0x3FF7000. Only the header changes.
  n.set32(0x3C, static_cast<uint32_t>(size - n.u32(0x34) - n.u32(0x38)));
  return n;
}

// A relocation of main moved to `offset` in its image.
nso main_reloc_at(uint64_t offset) {
  nso o = fixture_nso("main");
  plain_module p(o);
  // Tag 7 is DT_RELA. The first 8 bytes of its first record are the target offset, where 8 bytes
  // get written: image size - 8 is the last offset that fits, and - 7 ends one byte outside.
  p.set64(p.u64(p.dyn_tag(7) + 8), offset);
  return p.pack(o);
}

// EXPECT_EXIT takes a regular expression, so literal text such as a path is escaped first:
// "[loader]" becomes "\[loader\]".
std::string rx(const std::string &s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(LoaderDeath, DamagedModulesFailWithCannotLoad) {
  struct Case {
    const char *what;
    const char *module;
    // A function, so that the module is read and damaged only when its case runs.
    std::function<nso()> make;
  };
  const Case cases[] = {
      {"missing file", "sdk", [] { return nso{}; }},
      {"truncated header", "main", [] { nso n = fixture_nso("main"); n.file.resize(0x50); return n; }},
      {"wrong magic", "main", [] { nso n = fixture_nso("main"); n.file[3] = 'X'; return n; }},
      {"segment past the file end", "main",
       [] { nso n = fixture_nso("main"); n.set32(0x30, static_cast<uint32_t>(n.file.size() - 4)); return n; }},
      {"compressed size past the file end", "sdk",
       [] { nso n = fixture_nso("sdk"); n.set32(0x64, 0xFFFFFF00u); return n; }},
      {"plain segment past the file end", "subsdk0",
       [] { nso n = fixture_nso("subsdk0"); n.set32(0x28, 0x7FFFFFFFu); return n; }},
      {"image reaches the next module", "main",
       [] { nso n = fixture_nso("main"); n.set32(0x3C, 0x4000000u); return n; }},
      {"text beyond the image", "main", [] { nso n = fixture_nso("main"); n.set32(0x18, 0x200000u); return n; }},
      {"MOD0 offset beyond the image", "main",
       [] { nso o = fixture_nso("main"); plain_module p(o); p.set32(4, 0xFFFFFFF0u); return p.pack(o); }},
      {"dynamic offset beyond the image", "main",
       [] {
         nso o = fixture_nso("main");
         plain_module p(o);
         uint32_t mod0;
         memcpy(&mod0, p.img.data() + 4, 4);
         p.set32(mod0 + 4, 0x7FFFFFF0u);
         return p.pack(o);
       }},
      {"relocation target beyond the image", "main",
       [] {
         nso o = fixture_nso("main");
         plain_module p(o);
         uint64_t rela = p.u64(p.dyn_tag(7) + 8);
         p.set64(rela, 0x10000000u);
         return p.pack(o);
       }},
      {"relocation table beyond the image", "sdk",
       [] {
         nso o = fixture_nso("sdk");
         plain_module p(o);
         // Tag 8 is DT_RELASZ, the table's size in bytes; the table's address stays valid here.
         p.set64(p.dyn_tag(8) + 8, 0x7FFFFFFFFFull);
         return p.pack(o);
       }},
      {"symbol index beyond the count", "main",
       [] {
         nso o = fixture_nso("main");
         plain_module p(o);
         uint64_t rela = p.u64(p.dyn_tag(7) + 8), sz = p.u64(p.dyn_tag(8) + 8);
         for (uint64_t k = 0; k < sz; k += 24)
           if ((p.u64(rela + k + 8) & 0xFFFFFFFF) == 257) {
             // The upper 32 bits of a record's info word are the symbol index and the lower 32 the
             // type. Type 257, R_AARCH64_ABS64, is kept, so only the index is wrong.
             p.set64(rela + k + 8, (uint64_t{0xFFFF} << 32) | 257);
             break;
           }
         return p.pack(o);
       }},
      // The same checks at their exact edges.
      {"relocation target's 8 bytes ending 1 byte past the image", "main",
       [] { return main_reloc_at(image_size_of(fixture_nso("main")) - 7); }},
      {"relocation target at the image's end", "main", [] { return main_reloc_at(image_size_of(fixture_nso("main"))); }},
      {"symbol index equal to the count", "main",
       [] {
         nso o = fixture_nso("main");
         plain_module p(o);
         // Tag 4 is DT_HASH. The second word of that table is its chain count, which equals the
         // number of symbols. Valid indexes end at count - 1, so count itself is the first one
         // refused.
         const uint32_t count = uint32_t(p.u64(p.u64(p.dyn_tag(4) + 8) + 4) >> 0);
         uint64_t rela = p.u64(p.dyn_tag(7) + 8), sz = p.u64(p.dyn_tag(8) + 8);
         for (uint64_t k = 0; k < sz; k += 24)
           if ((p.u64(rela + k + 8) & 0xFFFFFFFF) == 257) {
             p.set64(rela + k + 8, (uint64_t{count} << 32) | 257);
             break;
           }
         return p.pack(o);
       }},
      {"image overlapping the next module by one page", "main", [] { return main_with_image(0x4000000 + 0x4000); }},
      {"last segment ending 1 byte past the file", "subsdk0",
       [] {
         nso o = fixture_nso("subsdk0");
         // Repacking puts the last segment right at the end of the file, so raising its file
         // offset by 1 makes it overrun by exactly one byte.
         nso n = plain_module(o).pack(o);
         n.set32(0x30, n.u32(0x30) + 1);
         return n;
       }},
      {"init array running 8 bytes past the image", "sdk",
       [] {
         nso o = fixture_nso("sdk");
         plain_module p(o);
         const uint64_t at = p.u64(p.dyn_tag(25) + 8);
         // Tags 25 and 27 are DT_INIT_ARRAY and DT_INIT_ARRAYSZ. With an image of 0xC000 bytes and
         // the array at 0x9000, the size becomes 0x3008 and the array ends at 0xC008.
         p.set64(p.dyn_tag(27) + 8, image_size_of(o) - at + 8);
         return p.pack(o);
       }},
      {"symbol count beyond the image", "subsdk0",
       [] {
         nso o = fixture_nso("subsdk0");
         plain_module p(o);
         p.set32(p.u64(p.dyn_tag(4) + 8) + 4, 0x10000000u);
         return p.pack(o);
       }},
  };
  for (const Case &c : cases) {
    damaged_exefs d(c.module, c.make());
    const std::string path = (d.dir / c.module).string();
    // loader_load ends the process on failure, so it runs in a child; the modules loaded in this
    // process are left alone.
    EXPECT_EXIT(loader_load(d.dir.c_str()), ::testing::ExitedWithCode(3), "FATAL: cannot load " + rx(path) + "\n")
        << c.what;
    // The setup's check refuses what the loader refuses, and names the file.
    char msg[1400];
    // This call runs in the test process itself, so it has to report the damage by returning false
    // and not by exiting.
    EXPECT_FALSE(loader_check_exefs(d.dir.c_str(), msg, sizeof msg)) << c.what;
    const std::string said = c.what == std::string("missing file") ? path + " is missing" : path + " is damaged: ";
    // rfind with position 0 matches only at the start, which makes this a prefix test; the reason
    // after the path differs from case to case.
    EXPECT_EQ(std::string(msg).rfind(said, 0), 0u) << c.what << ": " << msg;
  }
  // Filled beforehand, so the empty string below shows that a successful check clears the message.
  char msg[1400] = "x";
  EXPECT_TRUE(loader_check_exefs(fixture_exefs().c_str(), msg, sizeof msg)) << msg;
  EXPECT_STREQ(msg, "");
}

// What just fits loads: a relocation into the image's last 8 bytes, and an
// image that ends where the next module begins.
TEST(LoaderDeath, RangesThatEndExactlyAtTheirLimitLoad) {
  const std::pair<const char *, std::function<nso()>> cases[] = {
      {"relocation in the last 8 bytes", [] { return main_reloc_at(image_size_of(fixture_nso("main")) - 8); }},
      {"image up to the next module", [] { return main_with_image(0x4000000); }},
  };
  for (const auto &[what, make] : cases) {
    damaged_exefs d("main", make());
    // The child prints and exits with 0 only if loader_load returns; a refusal would exit with 3.
    EXPECT_EXIT(
        {
          loader_load(d.dir.c_str());
          fprintf(stderr, "loaded\n");
          exit(0);
        },
        ::testing::ExitedWithCode(0), "loaded\n")
        << what;
  }
}

TEST(LoaderDeath, DecodedSizeAndUnknownRelocationTypes) {
  {
    nso n = fixture_nso("main");
    const uint32_t size0 = n.u32(0x18);
    // The header now promises 16 bytes more than the compressed data decodes to. Both numbers
    // appear in the fatal text, the decoded one first.
    n.set32(0x18, size0 + 16);
    damaged_exefs d("main", n);
    const std::string path = (d.dir / "main").string();
    char msg[1400];
    EXPECT_FALSE(loader_check_exefs(d.dir.c_str(), msg, sizeof msg));
    EXPECT_EQ(std::string(msg), path + " is damaged: a compressed segment is damaged");
    EXPECT_EXIT(loader_load(d.dir.c_str()), ::testing::ExitedWithCode(3),
                rx("[loader] " + path + ": a compressed segment is damaged\n") + "(.|\n)*" +
                    rx("FATAL: lz4 " + path + " seg 0: " + std::to_string(size0) + " != " +
                       std::to_string(size0 + 16) + "\n"));
  }
  {
    nso o = fixture_nso("sdk");
    plain_module p(o);
    uint64_t rela = p.u64(p.dyn_tag(7) + 8);
    // Replaces only the type in the lower half of the info word and keeps the symbol index, so the
    // unknown type is what the loader stops at.
    p.set64(rela + 8, (p.u64(rela + 8) & ~uint64_t{0xFFFFFFFF}) | 1028);
    damaged_exefs d("sdk", p.pack(o));
    EXPECT_EXIT(loader_load(d.dir.c_str()), ::testing::ExitedWithCode(3), "FATAL: sdk: reloc type 1028\n");
  }
}

}  // namespace
