// The UI look without a GPU: the menu fonts' candidate order and fallbacks,
// the style bracket, the hook points in ImGui's core (stock widgets become
// plastic pieces while the look is on, and draw exactly as stock ImGui while
// it is off), and the progress bar's fill span.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ui/menu/menu_style.h"
#include "ui/toolkit/plastic.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector rather than an
// error, which is why the font test asserts on the result before using it.
std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  const std::string t = s.str();
  return std::vector<uint8_t>(t.begin(), t.end());
}

// A context of its own per test, with the renderer's texture updates
// declared so that frames can be built without a GPU.
struct Context {
  ImGuiContext *ctx;
  Context() {
    ctx = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    // Without an ini file ImGui neither loads nor saves window settings, so no test sees positions
    // left by another run.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 700);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  }
  ~Context() {
    // The hook is a global that outlives the context. Clearing it here gives the next test stock
    // widgets even when a failed ASSERT returned before plastic_widgets(false).
    GImGuiCorvFrameHook = nullptr;
    ImGui::DestroyContext(ctx);
  }
};

// ---------------------------------------------------------------------------
// Fonts.

// What the fake file system holds: a good font, a file that is not a font.
enum Kind { GOOD, JUNK };
// Keyed by the exact path string. The cases fill it, and fake_resource adds the shipped fonts it
// hands out.
std::map<std::string, Kind> g_files;
bool g_ship_dejavu = false, g_ship_baloo = false;
// The bytes of a real font, read by each font test before it calls load_fonts; every GOOD path
// returns these same bytes.
std::vector<uint8_t> g_good;

// A path not in g_files fails as a missing file would. A JUNK path reads successfully but yields
// 4096 bytes of 0x5a, so the loader has to reject it on its contents, not on a failed read.
bool fake_read(const char *path, std::vector<uint8_t> &out) {
  auto it = g_files.find(path);
  if (it == g_files.end()) return false;
  if (it->second == GOOD)
    out = g_good;
  else
    out.assign(4096, 0x5a);
  return true;
}
// Resolves only the two shipped font names, each behind its flag. Handing out a path also
// registers it in g_files, so a later fake_read of "/ship/..." succeeds; an unshipped name leaves
// `out` untouched.
bool fake_resource(const char *name, const char *, char *out, size_t size) {
  const bool found = (!strcmp(name, "DejaVuSans.ttf") && g_ship_dejavu) || (!strcmp(name, "Baloo2-SemiBold.ttf") && g_ship_baloo);
  if (!found) return false;
  snprintf(out, size, "/ship/%s", name);
  if (g_ship_dejavu && !strcmp(name, "DejaVuSans.ttf")) g_files[out] = GOOD;
  if (g_ship_baloo && !strcmp(name, "Baloo2-SemiBold.ttf")) g_files[out] = GOOD;
  return true;
}

struct FontCase {
  const char *name;
  std::map<std::string, Kind> files;
  bool ship_dejavu, ship_baloo;
  const char *menu_env;  // null: unset
  const char *standard;  // "" : ImGui's built-in font
  const char *menu;      // "" : the standard fonts
};

// These must match the loader's candidate paths character for character: fake_read compares whole
// strings, so a misspelt path would look like a font that is not installed.
const char *kSeg = "C:/Windows/Fonts/segoeui.ttf";
const char *kDebian = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *kArch = "/usr/share/fonts/TTF/DejaVuSans.ttf";
const char *kFedora = "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf";
const char *kAvenir = "/System/Library/Fonts/Avenir Next.ttc";
const char *kHelvetica = "/System/Library/Fonts/Helvetica.ttc";

TEST(MenuFonts, CandidateOrderAndEveryFallback) {
  g_good = slurp(VELL_TEST_FONT);
  ASSERT_FALSE(g_good.empty()) << VELL_TEST_FONT;
  const FontCase cases[] = {
      {"the first candidate that loads wins", {{kSeg, GOOD}, {kDebian, GOOD}}, true, true, nullptr, kSeg,
       "/ship/Baloo2-SemiBold.ttf"},
      {"the macOS fonts come first", {{kHelvetica, GOOD}, {kSeg, GOOD}}, false, true, nullptr, kHelvetica,
       "/ship/Baloo2-SemiBold.ttf"},
      {"a file that is not a font is passed over", {{kAvenir, JUNK}, {kArch, GOOD}, {kFedora, GOOD}}, false, false,
       nullptr, kArch, ""},
      {"the last system path", {{kFedora, GOOD}}, true, false, nullptr, kFedora, ""},
      {"only the shipped DejaVu Sans", {}, true, true, nullptr, "/ship/DejaVuSans.ttf", "/ship/Baloo2-SemiBold.ttf"},
      {"no fonts at all: the built-in font", {}, false, false, nullptr, "", ""},
      {"the menu font from the environment", {{kDebian, GOOD}, {"/x/menu.ttf", GOOD}}, false, true, "/x/menu.ttf",
       kDebian, "/x/menu.ttf"},
      {"an environment font that cannot be loaded", {{kDebian, GOOD}, {"/x/menu.ttf", JUNK}}, false, true,
       "/x/menu.ttf", kDebian, ""},
      {"an environment font that is missing", {{kDebian, GOOD}}, false, true, "/x/none.ttf", kDebian, ""},
      {"a built-in standard font with a menu font", {}, false, true, nullptr, "", "/ship/Baloo2-SemiBold.ttf"},
  };
  const menu_font_io io{fake_read, fake_resource};
  for (const FontCase &c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    // Assigning the whole map also drops the "/ship/" entries fake_resource added in the previous
    // case.
    g_files = c.files;
    g_ship_dejavu = c.ship_dejavu;
    g_ship_baloo = c.ship_baloo;
    menu_fonts_set_io(&io);
    // The variable is set or removed in every case, so neither the previous row nor the
    // environment the tests were started in can decide the menu font.
    if (c.menu_env)
      setenv("CORVHOST_MENU_FONT", c.menu_env, 1);
    else
      unsetenv("CORVHOST_MENU_FONT");
    load_fonts();
    const menu_font_files got = menu_fonts_loaded();
    EXPECT_EQ(got.standard, c.standard);
    // A set CORVHOST_MENU_FONT rules out the shipped Baloo font: in the junk and the missing case
    // ship_baloo is true, yet the expected menu font is the standard one.
    EXPECT_EQ(got.menu, c.menu);
    // A fallback shares another font's pointer instead of leaving null, so all four must be set in
    // every case, even with no font files at all.
    ASSERT_TRUE(g_font && g_font_big && g_menu_font && g_menu_font_big);
    if (!*c.standard) {
      EXPECT_EQ(g_font_big, g_font) << "no big font: the standard font";
      EXPECT_NE(std::string(g_font->Sources[0]->Name).find("ProggyClean"), std::string::npos);
    } else {
      EXPECT_EQ(g_font->LegacySize, 34.0f);
      EXPECT_EQ(g_font_big->LegacySize, 56.0f);
      // ImGui keeps a font source's name in a 40-byte array, terminator included, so longer paths
      // are cut at 39 characters: kFedora ends in "/Deja". kArch, at 35, fits whole.
      EXPECT_EQ(std::string(g_font->Sources[0]->Name), std::string(c.standard).substr(0, 39));
      EXPECT_EQ(g_font->Sources[0]->OversampleH, 2);
    }
    if (!*c.menu) {
      EXPECT_EQ(g_menu_font, g_font);
      EXPECT_EQ(g_menu_font_big, g_font_big);
    } else {
      EXPECT_EQ(g_menu_font->LegacySize, 39.0f);
      EXPECT_EQ(g_menu_font_big->LegacySize, 72.0f);
    }
  }
  unsetenv("CORVHOST_MENU_FONT");
  // `io` is a local of this test, so it must not stay installed once the test returns.
  menu_fonts_set_io(nullptr);
}

TEST(MenuFonts, ARebuildReplacesEveryFontOfTheAtlas) {
  g_good = slurp(VELL_TEST_FONT);
  Context ctx;
  const menu_font_io io{fake_read, fake_resource};
  g_files = {{kDebian, GOOD}};
  g_ship_dejavu = false;
  g_ship_baloo = true;
  menu_fonts_set_io(&io);
  unsetenv("CORVHOST_MENU_FONT");
  load_fonts();
  ImFontAtlas *atlas = ImGui::GetIO().Fonts;
  // Two families at two sizes each: the standard font at 34 and 56, the menu font at 39 and 72.
  EXPECT_EQ(atlas->Fonts.Size, 4);
  // The language changed and nothing but the built-in font is left.
  g_files.clear();
  // Clearing g_files is not enough: fake_resource checks only this flag and would register the
  // shipped font again.
  g_ship_baloo = false;
  menu_fonts_set_io(&io);
  load_fonts();
  // The four old fonts are gone, and the one built-in font serves all the font pointers.
  EXPECT_EQ(atlas->Fonts.Size, 1);
  EXPECT_EQ(menu_fonts_loaded().standard, "");
  EXPECT_EQ(g_menu_font, g_font);
  menu_fonts_set_io(nullptr);
}

// ---------------------------------------------------------------------------
// Styles.

TEST(MenuStyle, TheBracketRestoresTheStyleExactlyEvenAfterTheCallersChanges) {
  Context ctx;
  style_init();
  ImGuiStyle &s = ImGui::GetStyle();
  // Values of the caller's own, set before the bracket, so that restoring the defaults of
  // style_init() would not pass.
  s.Colors[ImGuiCol_PlotLines] = ImVec4(0.1f, 0.2f, 0.3f, 0.4f);
  s.WindowPadding = ImVec2(3, 5);
  ImGuiStyle before = s;
  menu_style_begin(2.0f);
  // Parchment colours, base sizes scaled.
  EXPECT_EQ(s.WindowPadding.x, 56.0f);
  EXPECT_EQ(s.WindowPadding.y, 48.0f);
  EXPECT_EQ(s.Colors[ImGuiCol_WindowBg].w, 0.0f);
  EXPECT_EQ(s.ScrollbarRounding, 18.0f) << "9, scaled by 2";
  const PlasticTheme &t = plastic_theme();
  EXPECT_FLOAT_EQ(s.Colors[ImGuiCol_ButtonActive].x, t.col[8].x * 0.95f);
  EXPECT_EQ(s.Colors[ImGuiCol_Button].w, t.col[5].w);
  s.Colors[ImGuiCol_Text] = ImVec4(1, 0, 1, 1);
  s.FrameRounding = 99;
  menu_style_end();
  // Compares the whole struct byte for byte, so a field that begin changes and end forgets fails
  // here without being named.
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
}

// ---------------------------------------------------------------------------
// Hook points.

struct Piece {
  plastic_piece p;
  ImVec4 clip;
};
// Copies of one frame's output, so that two draws can be compared after ImGui has reused its
// buffers. The indices of all draw lists are joined without rebasing: they serve for comparison,
// not for looking up `vtx`.
struct Drawn {
  std::vector<Piece> pieces;
  std::vector<ImDrawVert> vtx;
  std::vector<ImDrawIdx> idx;
  ImRect button, window, child;
};

// A top-level window with a button, a child window and a tooltip; the
// pointer over the button or away from it. Two frames, so hovering counts.
Drawn draw(ImVec2 window_size, bool hover) {
  Drawn out;
  for (int frame = 0; frame < 3; frame++) {
    ImGuiIO &io = ImGui::GetIO();
    // The button's rectangle is unknown until the first frame has laid it out, so the pointer
    // moves there from the second frame on.
    io.MousePos = hover && frame > 0 ? out.button.GetCenter() : ImVec2(-1, -1);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(100, 80));
    ImGui::SetNextWindowSize(window_size);
    ImGui::Begin("look", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    out.window = ImGui::GetCurrentWindow()->Rect();
    ImGui::Button("Press", ImVec2(140, 44));
    out.button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::BeginChild("inner", ImVec2(120, 50), ImGuiChildFlags_None);
    out.child = ImGui::GetCurrentWindow()->Rect();
    ImGui::TextUnformatted("in");
    ImGui::EndChild();
    // Keeps the tooltip clear of the window, so its vertices cannot fall inside the button
    // rectangle that label_in searches.
    ImGui::SetNextWindowPos(ImVec2(800, 600));
    ImGui::SetTooltip("tip");
    ImGui::End();
    ImGui::Render();
  }
  const ImDrawData *dd = ImGui::GetDrawData();
  for (const ImDrawList *dl : dd->CmdLists) {
    for (const ImDrawCmd &c : dl->CmdBuffer) {
      // ImDrawCallback_ResetRenderState is a marker value without a piece behind it. Any other
      // callback is taken to carry a plastic_piece, so the scripted frame must not add callbacks
      // of another sort.
      if (c.UserCallback && c.UserCallback != ImDrawCallback_ResetRenderState) {
        Piece p;
        memcpy(&p.p, c.UserCallbackData, sizeof p.p);
        p.clip = c.ClipRect;
        out.pieces.push_back(p);
      }
    }
    out.vtx.insert(out.vtx.end(), dl->VtxBuffer.begin(), dl->VtxBuffer.end());
    out.idx.insert(out.idx.end(), dl->IdxBuffer.begin(), dl->IdxBuffer.end());
  }
  return out;
}

// A piece carries its kind in p[3]. The pointers returned point into d.pieces, so `d` must outlive
// them and stay unchanged.
std::vector<const Piece *> of_kind(const Drawn &d, int kind) {
  std::vector<const Piece *> r;
  for (const Piece &p : d.pieces)
    if (int(p.p.p[3]) == kind) r.push_back(&p);
  return r;
}

// True if at least one vertex of exactly this packed colour lies in `r`. It does not tell text
// from fills, so the tests also use it to look for a stock button background.
bool label_in(const Drawn &d, ImU32 col, const ImRect &r) {
  for (const ImDrawVert &v : d.vtx)
    if (v.col == col && r.Contains(v.pos)) return true;
  return false;
}

TEST(PlasticHooks, StockWidgetsBecomePiecesWhileTheLookIsOn) {
  Context ctx;
  const PlasticTheme &t = plastic_theme();
  plastic_widgets(true);
  const float d = 13.0f / 18.0f;  // the built-in font's size / 18
  for (bool hover : {false, true}) {
    SCOPED_TRACE(hover ? "hovered" : "not hovered");
    const Drawn dr = draw(ImVec2(420, 300), hover);
    // Only the top-level window gets a panel: its slab covers the window and
    // its ring lies 7 d k inside it (k = 0.7: 300 is below 420 d).
    const float k = 0.7f;
    const auto slabs = of_kind(dr, PLASTIC_SLAB), rings = of_kind(dr, PLASTIC_RING);
    ASSERT_EQ(slabs.size(), 1u) << "tooltips and plain child windows keep the stock background";
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(slabs[0]->p.rect[0], dr.window.Min.x);
    EXPECT_EQ(slabs[0]->p.rect[3], dr.window.Max.y);
    // With the 13 px font d is about 0.722, so the ring is inset by 7 x 0.722 x 0.7, about 3.54
    // px, and the slab's p[0] below is 26 x 0.722 x 0.7, about 13.14.
    EXPECT_FLOAT_EQ(rings[0]->p.rect[0], dr.window.Min.x + 7 * d * k);
    EXPECT_FLOAT_EQ(slabs[0]->p.p[0], 26 * d * k);
    // The panel ignores the window's clip rectangle.
    EXPECT_EQ(slabs[0]->clip.x, 0.0f);
    // The display's full width; the window itself ends at x = 520.
    EXPECT_EQ(slabs[0]->clip.z, 1000.0f);
    // The button is a pill one pixel inside its frame, 2 d shorter.
    const auto pills = of_kind(dr, PLASTIC_PILL);
    ASSERT_EQ(pills.size(), 1u);
    const plastic_piece &pill = pills[0]->p;
    EXPECT_EQ(pill.rect[0], dr.button.Min.x + 1);
    EXPECT_FLOAT_EQ(pill.rect[3], dr.button.Max.y - 2 * d);
    // Hovering changes the fill from theme colour 5 to 8 and raises p[1] from about 3.25 to 4.33.
    const ImVec4 want = hover ? t.col[8] : t.col[5];
    EXPECT_EQ(pill.col[0], want.x);
    EXPECT_FLOAT_EQ(pill.p[1], hover ? 6 * d : 4.5f * d);
    // The lit pill has a dark label; the plain one the style's text colour.
    EXPECT_EQ(label_in(dr, t.packed[2], dr.button), hover);
    EXPECT_EQ(label_in(dr, ImGui::GetColorU32(ImGuiCol_Text), dr.button), !hover);
    // No stock fill for the button is left: nothing in the button's colours.
    for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered})
      EXPECT_FALSE(label_in(dr, ImGui::GetColorU32(c), dr.button));
  }
  plastic_widgets(false);
}

TEST(PlasticHooks, WithTheLookOffWidgetsDrawExactlyAsStockImGui) {
  Context ctx;
  GImGuiCorvFrameHook = nullptr;
  const Drawn stock = draw(ImVec2(420, 300), true);
  plastic_widgets(false);
  // Switching the look off still installs the hook, so the second draw tests the hook's own off
  // path, not ImGui without a hook.
  ASSERT_NE(GImGuiCorvFrameHook, nullptr);
  const Drawn off = draw(ImVec2(420, 300), true);
  EXPECT_TRUE(off.pieces.empty());
  // Must stop the test on a mismatch, since the memcmp below reads off.vtx.size() vertices from
  // both buffers.
  ASSERT_EQ(off.vtx.size(), stock.vtx.size());
  EXPECT_EQ(memcmp(off.vtx.data(), stock.vtx.data(), off.vtx.size() * sizeof(ImDrawVert)), 0);
  EXPECT_EQ(off.idx, stock.idx);
  // Shows that the button really was hovered, so the comparison covers the hovered drawing too.
  EXPECT_TRUE(label_in(off, ImGui::GetColorU32(ImGuiCol_ButtonHovered), off.button));
}

TEST(PlasticHooks, APanelOfAWindowSmallerThan420UnitsIsScaledBy07) {
  Context ctx;
  plastic_widgets(true);
  const float d = 13.0f / 18.0f;
  struct {
    ImVec2 size;
    float k;
  } cases[] = {{ImVec2(700, 500), 1.0f}, {ImVec2(700, 290), 0.7f}, {ImVec2(290, 500), 0.7f}};
  // Either side below 420 is enough: 700 x 290 and 290 x 500 both scale by 0.7. The slab's p[0] is
  // then about 13.14 instead of 18.78.
  for (const auto &c : cases) {
    const Drawn dr = draw(c.size, false);
    const auto slabs = of_kind(dr, PLASTIC_SLAB), rings = of_kind(dr, PLASTIC_RING);
    ASSERT_EQ(slabs.size(), 1u);
    EXPECT_FLOAT_EQ(slabs[0]->p.p[0], 26 * d * c.k);
    EXPECT_FLOAT_EQ(slabs[0]->p.p[1], 14 * d * c.k);
    EXPECT_FLOAT_EQ(rings[0]->p.q[0], 13 * d * c.k);
  }
  plastic_widgets(false);
}

TEST(PlasticCorners, CornerButtonsSitInTheTopRightAndLeaveTheLayoutAlone) {
  Context ctx;
  struct {
    const char *name;
    bool (*fn)(float, float);
    int slot;
  } cases[] = {{"close", plastic_close_corner, 0}, {"close pane", plastic_close_pane, 0}, {"reset", plastic_reset_corner, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ImVec2 before, after, content_before, content_after;
    std::vector<plastic_piece> pills;
    for (int frame = 0; frame < 2; frame++) {
      ImGui::GetIO().DeltaTime = 1.0f / 60;
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(50, 40));
      ImGui::SetNextWindowSize(ImVec2(600, 400));
      ImGui::Begin("corner", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
      ImGui::TextUnformatted("row");
      before = ImGui::GetCursorScreenPos();
      content_before = ImGui::GetCurrentWindow()->DC.CursorMaxPos;
      // Size 40 at scale 2. No click is scripted, so the button must report false.
      EXPECT_FALSE(c.fn(40, 2));
      after = ImGui::GetCursorScreenPos();
      // ImGui derives the window's content size from CursorMaxPos; if the button moved it, the
      // window could gain scroll range although the cursor was put back.
      content_after = ImGui::GetCurrentWindow()->DC.CursorMaxPos;
      ImGui::End();
      ImGui::Render();
    }
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    EXPECT_EQ(content_after.x, content_before.x);
    EXPECT_EQ(content_after.y, content_before.y);
    for (const ImDrawList *dl : ImGui::GetDrawData()->CmdLists)
      for (const ImDrawCmd &cmd : dl->CmdBuffer)
        if (cmd.UserCallback && cmd.UserCallback != ImDrawCallback_ResetRenderState) {
          plastic_piece p;
          memcpy(&p, cmd.UserCallbackData, sizeof p);
          pills.push_back(p);
        }
    // plastic_widgets() is not called here, so the window adds no slab or ring and the single
    // piece is the corner button's own.
    ASSERT_EQ(pills.size(), 1u);
    // x + w - 34 s - size - slot (size + 12 s), y + 34 s; round: rounding size / 2.
    EXPECT_EQ(pills[0].rect[0], 50 + 600 - 68 - 40 - c.slot * (40 + 24));
    EXPECT_EQ(pills[0].rect[1], 40 + 68);
    EXPECT_EQ(pills[0].rect[2] - pills[0].rect[0], 40);
    EXPECT_EQ(pills[0].p[0], 20);
  }
}

// ---------------------------------------------------------------------------
// Progress bar.

TEST(PlasticProgress, TheFillSpanAtTheEdges) {
  // Area 0..200 wide, 20 high.
  struct {
    const char *name;
    // `f` from 0 up is the fraction done; a negative one is the phase of a running bar. The
    // running rows fit a segment from 1.3 p - 0.3 to 1.3 p, clipped to the bar: p = 0.5 gives 0.35
    // to 0.65. At p = 0.99 only 2.6 of 200 would remain, less than the height of 20, so it becomes
    // 180 to 200.
    float f, a, b;
    bool filled;
  } cases[] = {
      {"a sliver is as wide as the bar is high, flush left", 0.01f, 0, 20, true},
      {"nothing done yet: no fill", 0.0f, -1, -1, false},
      {"half", 0.5f, 0, 100, true},
      {"full", 1.0f, 0, 200, true},
      {"past full is full", 1.7f, 0, 200, true},
      {"running: a segment 0.3 long", -0.5f, 0.35f * 200, 0.65f * 200, true},
      {"running: entering from the left", -0.1f, 0, 0.13f * 200, true},
      {"running: leaving at the right, shifted to end there", -0.99f, 180, 200, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to -1 so that the row with no fill also checks that the outputs are left alone.
    float a = -1, b = -1;
    ASSERT_EQ(plastic_progress_span(c.f, 0, 200, 20, &a, &b), c.filled);
    EXPECT_NEAR(a, c.a, 1e-3);
    EXPECT_NEAR(b, c.b, 1e-3);
  }
  float a, b;
  EXPECT_FALSE(plastic_progress_span(0.5f, 0, 20, 20, &a, &b)) << "an area no wider than high is not filled";
  EXPECT_FALSE(plastic_progress_span(0.5f, 0, 200, 0, &a, &b));
}

TEST(ImGuiBuild, TheVersionBuiltIsTheSourcePackages) {
  std::ifstream f(VELL_IMGUI_SOURCE "/.version");
  std::string v;
  f >> v;
  // A prefix test: the package's version may carry a suffix after IMGUI_VERSION. If the file
  // cannot be read, `v` stays empty and the check fails.
  EXPECT_EQ(v.rfind(IMGUI_VERSION, 0), 0u) << v << " vs " << IMGUI_VERSION;
  // Compares the version string and struct sizes this test was compiled with against those of the
  // linked ImGui.
  EXPECT_TRUE(IMGUI_CHECKVERSION());
}

}  // namespace
