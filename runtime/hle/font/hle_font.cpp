// Shared fonts: the search for a host font per shared-font type, loading it
// into guest memory from the HLE heap, and the nn::pl queries.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "hle/font/hle_font.h"
#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"
#include "core/data/rt_resource.h"
#include "core/data/settings.h"

// Fills one slot per shared-font type with the bytes of a host font and answers the guest's
// address and size queries from those slots. The first such query reaches load_all through
// font_for, once and under g_font_lock. load_all walks a candidate list per type and hands each
// path to font_load_file, which reads, converts and checks the file and copies it to the HLE heap.
// An empty slot is answered by slot 0, so slot 0 has extra fallbacks and its absence is fatal.
// pl_reset empties the slots so that the next query loads again.
RT_LOG_DEFINE(plog, "[pl] ");

namespace {

const char *const kTypeNames[PL_FONT_TYPES] = {"Standard",           "ChineseSimple", "ChineseSimpleExt",
                                               "ChineseTraditional", "Korean",        "NintendoExt"};

// Order is priority: the first file that loads wins. The "fonts/" entries must stay in front,
// because load_all tries the language's fonts at the first entry outside that folder.
// japanese_system_font refers to entries 4 to 6 by index, so an entry inserted above them shifts
// its meaning.
const char *const kStandard[] = {
    "fonts/nintendo_udsg-r_std_003.bfttf",
    "fonts/nintendo_udsg-r_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.bfttf",
    "/System/Library/Fonts/ヒラギノ角ゴシック W4.ttc",
    "C:/Windows/Fonts/YuGothR.ttc",
    "C:/Windows/Fonts/YuGothM.ttc",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "C:/Windows/Fonts/arial.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    nullptr,
};
// load_language_fonts starts at index 2, so exactly two "fonts/" entries must stay ahead of the
// system files; kKorean has the same rule.
const char *const kChineseSimple[] = {
    "fonts/nintendo_udsg-r_org_zh-cn_003.bfttf",
    "fonts/nintendo_udsg-r_org_zh-cn_003.ttf",
    "/System/Library/Fonts/Hiragino Sans GB.ttc",
    "/System/Library/Fonts/Supplemental/Hiragino Sans GB.ttc",
    "C:/Windows/Fonts/msyh.ttc",
    "C:/Windows/Fonts/simhei.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    nullptr,
};
// Has no system files: without one of these two the slot stays empty and slot 0 answers for it.
const char *const kChineseSimpleExt[] = {
    "fonts/nintendo_udsg-r_ext_zh-cn_003.bfttf",
    "fonts/nintendo_udsg-r_ext_zh-cn_003.ttf",
    nullptr,
};
const char *const kChineseTraditional[] = {
    "fonts/nintendo_udjxh-db_zh-tw_003.bfttf",
    "fonts/nintendo_udjxh-db_zh-tw_003.ttf",
    "C:/Windows/Fonts/msjh.ttc",
    "/System/Library/Fonts/PingFang.ttc",
    "/System/Library/Fonts/Supplemental/Songti.ttc",
    "/usr/share/fonts/truetype/arphic/uming.ttc",
    nullptr,
};
const char *const kKorean[] = {
    "fonts/nintendo_udsg-r_ko_003.bfttf",
    "fonts/nintendo_udsg-r_ko_003.ttf",
    "/System/Library/Fonts/AppleSDGothicNeo.ttc",
    "C:/Windows/Fonts/malgun.ttf",
    "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
    "/usr/share/fonts/nanum/NanumGothic.ttf",
    nullptr,
};
const char *const kNintendoExt[] = {
    "fonts/nintendo_ext_003.bfttf",
    "fonts/nintendo_ext_003.ttf",
    nullptr,
};
// Indexed by shared-font type, in the same order as kTypeNames.
const char *const *const kCandidates[PL_FONT_TYPES] = {kStandard, kChineseSimple, kChineseSimpleExt,
                                                       kChineseTraditional, kKorean, kNintendoExt};

// Extra system fonts for the standard slot when the game's language needs
// glyphs the Latin and Japanese fonts lack.
const char *const kLangTraditional[] = {"C:/Windows/Fonts/msjh.ttc", "/usr/share/fonts/truetype/arphic/uming.ttc",
                                        nullptr};

// An addr of 0 marks the slot as empty; size counts the font's bytes only, without the spare ones
// allocated behind them.
struct font_slot {
  uint64_t addr;
  uint64_t size;
};

std::mutex g_font_lock;
font_slot g_slots[PL_FONT_TYPES];
// Set after one pass even when some slots stayed empty, so missing fonts are not searched for
// again on every query.
bool g_loaded = false;

bool under_fonts(const char *path) { return strncmp(path, "fonts/", 6) == 0; }

bool ends_with_ci(const char *s, const char *suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  // The length test comes first: with a suffix longer than the text, s + n - m would point before
  // the text.
  return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// Refuses anything but a regular file, and an empty one. A file that ends early is cut to the
// bytes that were read.
bool read_whole(const char *path, std::vector<uint8_t> *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      ssize_t r = read(fd, out->data() + got, out->size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out->resize(got);
    ok = got > 0;
  }
  close(fd);
  return ok;
}

}  // namespace

// The slot is written only after every check has passed, so a refused file leaves it as it was and
// the caller can try the next candidate. A file that can't be read is refused without a log line,
// which keeps the lists' paths for other platforms quiet.
bool font_load_file(int slot, const char *path, bool check_glyphs) {
  std::vector<uint8_t> file;
  if (!read_whole(path, &file)) return false;
  std::vector<uint8_t> cut;
  const std::vector<uint8_t> *font = &file;
  if (ends_with_ci(path, ".bfttf")) {
    if (!font_unscramble_bfttf(file.data(), file.size(), &cut)) {
      plog("%s: not a valid .bfttf\n", path);
      return false;
    }
    font = &cut;
  } else if (file.size() >= 4 && memcmp(file.data(), "ttcf", 4) == 0) {
    if (!font_cut_collection(file.data(), file.size(), &cut)) {
      plog("%s: bad font collection\n", path);
      return false;
    }
    font = &cut;
  }
  if (check_glyphs && (!font_has(font->data(), font->size(), 0x20) || !font_has(font->data(), font->size(), 0x25A1))) {
    plog("%s: no glyph for a space or \"\u25A1\" (U+25A1) - skipped\n", path);
    return false;
  }
  // The 16 spare bytes follow the font and are not part of the size the game is told.
  void *mem = hle_alloc(font->size() + 16);
  memcpy(mem, font->data(), font->size());
  g_slots[slot] = {reinterpret_cast<uint64_t>(mem), font->size()};
  plog("system font %s (%zu bytes)\n", path, font->size());
  return true;
}

namespace {

// The language's own system fonts for the standard slot.
bool load_language_fonts() {
  const char *lang = settings_language();
  const char *const *list = nullptr;
  // The + 2 skips the list's "fonts/" entries, which belong to that type's own slot; here the
  // fonts go into slot 0.
  if (strcmp(lang, "zh-Hans") == 0)
    list = kChineseSimple + 2;  // from the first system file on
  else if (strcmp(lang, "zh-Hant") == 0)
    list = kLangTraditional;
  else if (strcmp(lang, "ko") == 0)
    list = kKorean + 2;
  if (!list) return false;
  for (; *list; list++)
    if (font_load_file(0, *list, true)) return true;
  return false;
}

bool japanese_system_font(const char *path) {
  return strcmp(path, kStandard[4]) == 0 || strcmp(path, kStandard[5]) == 0 || strcmp(path, kStandard[6]) == 0;
}

void load_all() {
  const char *forced = getenv("CORVHOST_FONT");
  // An empty variable counts as unset.
  if (forced && !*forced) forced = nullptr;
  if (forced) {
    // Opened once up front so that a missing file is reported a single time, before the loop over
    // the types.
    int fd = open(forced, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      plog("CORVHOST_FONT %s: can't open, using the normal fonts\n", forced);
      forced = nullptr;
    } else {
      close(fd);
    }
  }
  const bool russian = strcmp(settings_language(), "ru") == 0;
  for (int t = 0; t < PL_FONT_TYPES; t++) {
    if (g_slots[t].addr) continue;
    if (forced) {
      if (font_load_file(t, forced, false)) continue;
      plog("CORVHOST_FONT %s: not a font the game can use, using the normal fonts\n", forced);
      // Dropped for the remaining types too; this type goes on with its normal list.
      forced = nullptr;
    }
    // Only type 0 takes language fonts, so the other types start as if they had been tried.
    bool language_tried = t != 0;
    for (const char *const *c = kCandidates[t]; *c && !g_slots[t].addr; c++) {
      // With "zh-Hans", entries 0 to 3 of kStandard are tried first; at entry 4 the simplified
      // Chinese system fonts get their turn, and only if none loads does the walk go on with entry
      // 4.
      if (!under_fonts(*c) && !language_tried) {
        language_tried = true;
        if (load_language_fonts()) break;
      }
      if (t == 0 && russian && japanese_system_font(*c)) continue;
      // Files under "fonts/" are taken without the glyph check; system fonts must pass it.
      font_load_file(t, *c, !under_fonts(*c));
    }
  }
  if (!g_slots[0].addr) {
    char path[4096];
    if (rt_resource("DejaVuSans.ttf", "third_party/fonts/DejaVu/DejaVuSans.ttf", path, sizeof path))
      font_load_file(0, path, true);
  }
  if (!g_slots[0].addr) {
    rt_fatal_msg(
        "no font for the game's text: import the Switch fonts in Settings (Game font), or reinstall Vellmark "
        "Zazere\n");
    rt_fatal_trace();
  }
  for (int t = 1; t < PL_FONT_TYPES; t++)
    if (!g_slots[t].addr) plog("%s: Standard's font\n", kTypeNames[t]);
}

// Answers 1 without loading anything; the loading happens in the first address or size query.
void pl_get_load_state(guest_context *ctx) { ctx->x[0] = 1; }

void pl_get_address(guest_context *ctx) {
  ctx->x[0] = font_slot_addr(font_for(static_cast<uint32_t>(ctx->x[0])));
}

void pl_get_size(guest_context *ctx) { ctx->x[0] = font_slot_size(font_for(static_cast<uint32_t>(ctx->x[0]))); }

}  // namespace

int font_for(uint32_t type) {
  std::lock_guard<std::mutex> g(g_font_lock);
  if (!g_loaded) {
    load_all();
    g_loaded = true;
  }
  // The range test must come before the slot is indexed. Type 7, for example, answers slot 0, as
  // does type 2 when its slot is empty.
  if (type >= PL_FONT_TYPES || !g_slots[type].addr) return 0;
  return static_cast<int>(type);
}

uint64_t font_slot_addr(int slot) { return slot >= 0 && slot < PL_FONT_TYPES ? g_slots[slot].addr : 0; }
uint64_t font_slot_size(int slot) { return slot >= 0 && slot < PL_FONT_TYPES ? g_slots[slot].size : 0; }

void pl_reset(void) {
  std::lock_guard<std::mutex> g(g_font_lock);
  for (font_slot &s : g_slots) s = {};
  // Must be cleared along with the slots, or font_for would keep answering slot 0 with address 0.
  g_loaded = false;
}

HLE_IMPL("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", pl_get_load_state);
HLE_IMPL("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", pl_get_address);
HLE_IMPL("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", pl_get_size);
RT_RESET_HOOK(pl_reset, RESET_PL);
