// NVN function lookup by name through real HLE stubs and dispatch, the
// software keyboard's record handling (with a name entry of this test that
// confirms CORVHOST_KBD_AUTO's value, cut to the game's limit), and the stage jump seen through hle_memcpy on
// strings in the reserved guest range (CORVHOST_STAGE is set for this
// binary).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "core/loader/gamelib.h"
#include "heaps_capture.h"
#include "hle/services/hle_nvn_boot.h"
#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "core/loader/rt_dispatch.h"

// Drives host functions directly with hand-built guest_context registers: arguments go in from x0
// up, the answer comes back in x0, and side effects are read from buffers and captured standard
// error. The loader and RomFS functions defined first supply what the code under test asks about
// game modules and stage files. The keyboard and stage cases lean on process-wide state: the entry
// hook installed during static initialization, the CORVHOST_KBD_AUTO variable, and the first stage
// remembered until stage_jump_reset. A case therefore sets that state before it makes its call.
extern "C" void hle_memcpy(guest_context *ctx);

// The menus' name entry is not linked here: this one, hooked as the menu
// hooks its own, confirms CORVHOST_KBD_AUTO's value (cut to the limit) and
// cancels without it.
static const bool g_entry_hook_set = [] {
  // The variable is read at call time, so a test switches between confirming and cancelling with
  // setenv and unsetenv, without installing another hook.
  g_swkbd_entry_hook = [](const char *, int max_len, char *result, int result_size) {
    const char *v = getenv("CORVHOST_KBD_AUTO");
    if (!v || !*v || result_size <= 0) return false;
    // A limit outside 1 to 23 falls back to 8. The table's limit of 10 stands, so the six letters
    // of "Linkle" get through whole.
    if (max_len < 1 || max_len > 23) max_len = 8;
    snprintf(result, size_t(result_size), "%.*s", max_len, v);
    return true;
  };
  // The value itself carries nothing; initializing the variable is what runs the lambda and
  // installs the hook before the tests start.
  return true;
}();

// No module defines a name here, so nvnTestBootEntry can only lead to the host function registered
// below, and nvnNoSuchFunction has nothing behind it.
uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }

// The RomFS, as far as the stage jump asks.
bool romfs_has_prefix(const char *text) {
  // Matching is by prefix, so a folder's path is found through the file inside it.
  // Field/F99/Nowhere matches neither entry. The jump's target, Dungeon/D01/Room02, is not listed
  // either, and the jump is still expected.
  for (const char *path : {"ubin/Step/Map/Field/F00/Intro01/stage.byml", "ubin/Step/Map/Field/F01/Intro02/a.bin"})
    if (strncmp(path, text, strlen(text)) == 0) return true;
  return false;
}

namespace {

// Leaves a recognizable value in x0, which proves that a call through the stub ended up here.
void test_entry(guest_context *ctx) { ctx->x[0] = 0x5A; }
HLE_IMPL("nvnTestBootEntry", test_entry);

// The two lookups take the name in different registers: x0 for the bootstrap loader, x1 for the
// device form, whose x0 is the device. Host pointers are passed as guest addresses unchanged.
uint64_t lookup(void (*fn)(guest_context *), const char *name) {
  guest_context ctx = {};
  if (fn == nvn_device_get_proc_address) {
    ctx.x[0] = 0x7000777000;  // the device
    ctx.x[1] = reinterpret_cast<uint64_t>(name);
  } else {
    ctx.x[0] = reinterpret_cast<uint64_t>(name);
  }
  fn(&ctx);
  return ctx.x[0];
}

TEST(NvnBoot, SameNameSameStubAndUnknownNamesReachTheUnimplementedHandler) {
  const uint64_t a = lookup(nvn_bootstrap_loader, "nvnTestBootEntry");
  // Dropping the low 20 bits compares 1 MiB blocks: the answer must lie in the block where the
  // stub area begins, not merely be nonzero.
  EXPECT_EQ(a >> 20, GUEST_HLE_STUB_BASE >> 20);
  EXPECT_EQ(lookup(nvn_bootstrap_loader, "nvnTestBootEntry"), a);
  EXPECT_EQ(lookup(nvn_device_get_proc_address, "nvnTestBootEntry"), a);
  guest_context ctx = {};
  guest_call(&ctx, a);
  EXPECT_EQ(ctx.x[0], 0x5Au) << "the stub runs the registered host function";

  // An unknown name still gets a stub of its own. The failure comes when the stub is called, not
  // at lookup, so a game that merely asks for the address sees it as present.
  const uint64_t b = lookup(nvn_device_get_proc_address, "nvnNoSuchFunction");
  EXPECT_EQ(b >> 20, GUEST_HLE_STUB_BASE >> 20);
  EXPECT_NE(b, a);
  EXPECT_EQ(lookup(nvn_bootstrap_loader, "nvnNoSuchFunction"), b);
  EXPECT_STREQ(hle_name_at(b), "nvnNoSuchFunction");
  stderr_capture cap;
  ctx = {};
  // A nonzero argument serves twice: the report must print it as x0=7, and the 0 found in x0
  // afterwards must have been put there by the handler.
  ctx.x[0] = 7;
  guest_call(&ctx, b);
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(count_of(cap.stop(), "[hle] UNIMPLEMENTED nvnNoSuchFunction (x0=7 "), 1);

  for (auto fn : {nvn_bootstrap_loader, nvn_device_get_proc_address}) {
    EXPECT_EQ(lookup(fn, ""), 0u);
    // A null name yields 0 through either function instead of a stub.
    EXPECT_EQ(lookup(fn, nullptr), 0u);
  }
  EXPECT_EQ(hle_lookup_impl("nvnBootstrapLoader"), nvn_bootstrap_loader);
  EXPECT_EQ(hle_lookup_impl("nvnDeviceGetProcAddress"), nvn_device_get_proc_address);
  const char swkbd[] = "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE";
  EXPECT_EQ(hle_lookup_impl(swkbd), swkbd_show);
  EXPECT_EQ(demangle(swkbd), "nn::swkbd::ShowKeyboard(nn::swkbd::String*, nn::swkbd::ShowKeyboardArg const&)");
}

// Confirming delivers the entered text, cancelling delivers the initial text. Either is cut to the
// game's buffer with room for the final zero: "Linkle" into 4 bytes arrives as "Lin". Characters
// outside ASCII, like the last one of the first row, turn into '?', and an initial text of 120
// characters is cut to 95.
TEST(Swkbd, ResultOrInitialTextReachesTheGamesBuffer) {
  struct {
    const char *auto_text;  // null: the player cancels
    std::u16string initial;
    uint32_t max;
    uint64_t out_size;
    // False passes a null work buffer address while the length field still says 5; the initial
    // text must then count as empty.
    bool work;
    std::string out, log;
  } cases[] = {
      {nullptr, u"Zo\u00EB", 10, 32, true, "Zo?", "name entry (max 10, initial \"Zo?\"): cancelled \"Zo?\""},
      {"Link", u"Zo\u00EB", 10, 32, true, "Link", "name entry (max 10, initial \"Zo?\"): entered \"Link\""},
      {"Linkle", u"", 10, 4, true, "Lin", "name entry (max 10, initial \"\"): entered \"Linkle\""},
      {"Linkle", u"", 10, 0, true, "", "name entry (max 10, initial \"\"): entered \"Linkle\""},
      {nullptr, u"Zelda", 8, 32, false, "", "name entry (max 8, initial \"\"): cancelled \"\""},
      {nullptr, std::u16string(120, u'n'), 8, 128, true, std::string(95, 'n'),
       "name entry (max 8, initial \"" + std::string(95, 'n') + "\"): cancelled \"" + std::string(95, 'n') + "\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.log);
    if (c.auto_text)
      setenv("CORVHOST_KBD_AUTO", c.auto_text, 1);
    else
      unsetenv("CORVHOST_KBD_AUTO");
    // Just large enough for the last field written below, the 8-byte address at 1232.
    std::vector<uint8_t> arg(1240, 0);
    // Filler '#' surrounds the initial text. The offset of 4 counts char16_t units, not bytes, so
    // reading from the wrong place or past the length would bring a '#' into the expected text.
    std::vector<char16_t> work(4 + c.initial.size() + 1, u'#');
    std::copy(c.initial.begin(), c.initial.end(), work.begin() + 4);
    const uint32_t offset = 4, len = static_cast<uint32_t>(c.initial.size());
    const uint64_t work_addr = c.work ? reinterpret_cast<uint64_t>(work.data()) : 0;
    // These byte offsets are the argument layout swkbd_show reads: limit at 940, text offset at
    // 960, text length at 964, work buffer address at 1232.
    memcpy(&arg[940], &c.max, 4);
    memcpy(&arg[960], &offset, 4);
    memcpy(&arg[964], &len, 4);
    memcpy(&arg[1232], &work_addr, 8);
    // Prefilled with a nonzero byte so that untouched bytes can be told from written zeros. At 160
    // bytes it exceeds the largest out_size, 128, which leaves a guard byte at buf[out_size].
    std::vector<char> buf(160, '\x7F');
    uint64_t out[2] = {reinterpret_cast<uint64_t>(buf.data()), c.out_size};
    guest_context ctx = {};
    ctx.x[0] = reinterpret_cast<uint64_t>(out);
    ctx.x[1] = reinterpret_cast<uint64_t>(arg.data());
    stderr_capture cap;
    swkbd_show(&ctx);
    // The opening line names what the game asked, before the answer's.
    const std::string asked = c.log.substr(std::string("name entry ").size(), c.log.find("): ") + 1 - 11);
    EXPECT_EQ(cap.stop(), "[swkbd] name entry opens " + asked + "\n[swkbd] " + c.log + "\n");
    EXPECT_EQ(ctx.x[0], 0u);
    // With a size of 0 nothing may be written, so buf holds no terminating zero and must not be
    // read as a string.
    if (c.out_size) {
      EXPECT_EQ(std::string(buf.data()), c.out);
      // The rest of the game's buffer has to be cleared, not just terminated.
      for (uint64_t i = c.out.size(); i < c.out_size; i++) EXPECT_EQ(buf[i], 0) << i;
    }
    EXPECT_EQ(buf[c.out_size], '\x7F') << "nothing written past the game's buffer";
  }
  unsetenv("CORVHOST_KBD_AUTO");
}

// A string in guest memory inside a copy source of `size` bytes.
char *guest_string(const char *s, size_t size = 64) {
  // The block comes from the reserved guest range, which a source must lie in for its path to be
  // replaced; host_copy below shows the opposite case.
  char *p = static_cast<char *>(hle_alloc(size));
  strcpy(p, s);
  return p;
}

// Copies `size` bytes from src with the game's memcpy; answers what arrived.
std::string copy(const char *src, uint64_t size = 64) {
  // One spare zero byte ends the string even when the copied bytes contain no terminator.
  std::vector<char> dst(size + 1, 0);
  guest_context ctx = {};
  ctx.x[0] = reinterpret_cast<uint64_t>(dst.data());
  ctx.x[1] = reinterpret_cast<uint64_t>(src);
  ctx.x[2] = size;
  hle_memcpy(&ctx);
  return std::string(dst.data());
}

TEST(StageJump, TheFirstStagePathANewGameCopiesIsReplaced) {
  // Without the stage variable in the environment the checks below would mean nothing, so the test
  // stops here.
  ASSERT_TRUE(g_stage_jump_on);
  // As a boot begins: no first stage chosen yet, whatever ran before.
  stage_jump_reset();
  // Has 18 characters, so a replacement takes 19 bytes with its terminator. The table's copy of
  // jump.size() bytes is one short of that and must be left alone.
  const std::string jump = "Dungeon/D01/Room02";
  char host_copy[64] = "Field/F00/Intro01";
  struct {
    const char *what;
    const char *src;
    uint64_t size;
    std::string arrives;
  } left_alone[] = {
      {"outside the guest range", host_copy, 64, "Field/F00/Intro01"},
      {"no such stage folder", guest_string("Field/F99/Nowhere"), 64, "Field/F99/Nowhere"},
      {"one slash", guest_string("Field/F00xIntro01"), 64, "Field/F00xIntro01"},
      {"three slashes", guest_string("Field/F00/Intro01/x"), 64, "Field/F00/Intro01/x"},
      {"the stage itself", guest_string(jump.c_str()), 64, jump},
      {"shorter than 8", guest_string("a/b/cd"), 64, "a/b/cd"},
      {"copy no longer than the stage value", guest_string("Field/F00/Intro01"), jump.size(), "Field/F00/Intro01"},
      {"copy larger than 4096", guest_string("Field/F00/Intro01", 8192), 4097, "Field/F00/Intro01"},
  };
  stderr_capture cap;
  // Run while no first stage is chosen, so a path stays unchanged for the reason its row names and
  // not because another stage was taken first.
  for (const auto &c : left_alone) EXPECT_EQ(copy(c.src, c.size), c.arrives) << c.what;
  EXPECT_EQ(cap.stop(), "") << "none of them became the first stage";

  stderr_capture chosen;
  const char *first = guest_string("Field/F00/Intro01");
  EXPECT_EQ(copy(first), jump);
  EXPECT_EQ(copy(guest_string("Field/F01/Intro02")), "Field/F01/Intro02") << "only the first stage is replaced";
  // A new string at another address with the same text is replaced too: the first stage is
  // recognized by its path, not by its pointer.
  EXPECT_EQ(copy(guest_string("Field/F00/Intro01")), jump) << "the first stage again";
  // Two copies were replaced, but the choice is logged once.
  EXPECT_EQ(chosen.stop(), "[stage] the new game's first step Field/F00/Intro01: starting in " + jump + "\n");

  // Each boot jumps again, from whichever stage it copies first.
  stage_jump_reset();
  stderr_capture next;
  // After the reset the roles swap: Intro02, left alone before, is now the first stage, and
  // Intro01 passes through.
  EXPECT_EQ(copy(guest_string("Field/F01/Intro02")), jump);
  EXPECT_EQ(copy(guest_string("Field/F00/Intro01")), "Field/F00/Intro01");
  EXPECT_EQ(count_of(next.stop(), "first step Field/F01/Intro02: starting in"), 1);
}

}  // namespace
