/*
 * Supplies the start screen's fonts, its background picture and its hand-drawn effects.
 * launcher_load_fonts goes through font files in order of preference and sets g_font_small,
 * g_font_menu and g_font_title. load_background has title_picture decode one movie frame, then
 * uploads the pixels as the texture g_bg. The drawing helpers append to an ImGui draw list;
 * menu_item lays band beneath text_fx for the selected entry. Fonts must be loaded before
 * menu_item runs, because it dereferences g_font_menu.
 */
#include "ui/start/launcher_draw.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "imgui_internal.h"
#include "nvn/vulkan/overlay/vk_imgui.h"
#include "core/data/rt_paths.h"
#include "core/data/rt_resource.h"
#include "ui/start/launcher_state.h"
#include "ui/i18n/i18n.h"
#include "ui/i18n/i18n_fonts.h"
// Last: it renames the FFmpeg calls.
#include "hle/movie/movie_av_calls.h"

namespace {

// Font data stays with the atlas: ImGui 1.92 reads glyphs lazily.
std::vector<std::vector<uint8_t>> &font_data() {
  // Growing the outer vector moves the inner ones, which keep their heap blocks, so pointers
  // already given to ImGui stay valid as fonts are added.
  static std::vector<std::vector<uint8_t>> d;
  return d;
}

bool read_font(const std::string &path, std::vector<uint8_t> &out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  // Anything shorter can't hold even the four-byte signature at the start of a font file.
  return out.size() >= 4;
}

ImFont *add_font(ImFontAtlas *atlas, const std::string &path, float size, const ImWchar *ranges, bool merge,
                 float merge_scale) {
  std::vector<uint8_t> bytes;
  if (!read_font(path, bytes)) return nullptr;
  font_data().push_back(std::move(bytes));
  std::vector<uint8_t> &kept = font_data().back();
  ImFontConfig cfg;
  // The vector owns these bytes; if the atlas owned them too, they would be freed twice.
  cfg.FontDataOwnedByAtlas = false;
  snprintf(cfg.Name, sizeof cfg.Name, "%s", path.c_str());
  // A file that isn't a font is refused by ImGui; the next candidate is tried.
  ImGuiIO &io = ImGui::GetIO();
  // Both switches are saved here and put back right after the one call, so errors elsewhere are
  // reported as before.
  const bool assert_on = io.ConfigErrorRecoveryEnableAssert, log_on = io.ConfigErrorRecoveryEnableDebugLog;
  io.ConfigErrorRecoveryEnableAssert = false;
  io.ConfigErrorRecoveryEnableDebugLog = false;
  ImFont *font = atlas->AddFontFromMemoryTTF(kept.data(), int(kept.size()), size, &cfg, ranges);
  io.ConfigErrorRecoveryEnableAssert = assert_on;
  io.ConfigErrorRecoveryEnableDebugLog = log_on;
  // Follows the new font directly, since ImGui's merge mode joins glyphs to the font added last.
  if (font && merge) i18n_merge_fonts(atlas, size, merge_scale);
  return font;
}

struct candidate {
  std::string path;
  bool large;  // the shipped UI font and a player's choice are drawn at their own, larger sizes
};

// The order is the preference: launcher_load_fonts stops at the first file that loads at both the
// small and the menu size.
std::vector<candidate> candidates(void) {
  std::vector<candidate> c;
  if (const char *f = getenv("CORVHOST_LAUNCHER_FONT")) c.push_back({f, true});
  char res[4096];
  if (rt_resource("Baloo2-SemiBold.ttf", "third_party/fonts/Baloo2/Baloo2-SemiBold.ttf", res, sizeof res))
    c.push_back({res, true});
  c.push_back({std::string(rt_data_root()) + "/fonts/nintendo_udsgr_std_003.ttf", false});
  c.push_back({"/System/Library/Fonts/Avenir Next.ttc", false});
  c.push_back({"/System/Library/Fonts/Helvetica.ttc", false});
  c.push_back({"C:/Windows/Fonts/segoeui.ttf", false});
  return c;
}

bool usable(const std::string &path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string g_font_path;

// Blends the four 8-bit channels separately; adding 0.5 rounds, so halfway from 0 to 255 gives
// 128. t must lie in 0 to 1, or a channel could spill into its neighbour.
ImU32 lerp_col(ImU32 a, ImU32 b, float t) {
  ImU32 out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    float ca = float((a >> shift) & 0xff), cb = float((b >> shift) & 0xff);
    out |= ImU32(ca + t * (cb - ca) + 0.5f) << shift;
  }
  return out;
}

}  // namespace

std::string launcher_font_file(void) { return g_font_path; }

void launcher_load_fonts(void) {
  static const ImWchar title_ranges[] = {0x20, 0x7E, 0};
  g_font_title = g_font_menu = g_font_small = nullptr;
  g_font_path.clear();
  ImFontAtlas *atlas = ImGui::GetIO().Fonts;
  // The atlas is cleared before the buffers because its fonts still point into them.
  atlas->Clear();
  font_data().clear();
  i18n_fonts_stale(atlas);
  for (const candidate &c : candidates()) {
    if (!usable(c.path)) continue;
    const float small = c.large ? 52.5f : 30, menu = c.large ? 96.2f : 52, title = c.large ? 211.6f : 92;
    const float merge = c.large ? 0.8f : 1.0f;
    ImFont *s = add_font(atlas, c.path, small, i18n_glyph_ranges(), true, merge);
    // Both sizes must load from the same file. If either fails, atlas and buffers are emptied, so
    // nothing of this candidate remains when the next one is tried.
    ImFont *m = s ? add_font(atlas, c.path, menu, i18n_glyph_ranges(), true, merge) : nullptr;
    if (!m) {
      atlas->Clear();
      font_data().clear();
      continue;
    }
    g_font_small = s;
    g_font_menu = m;
    g_font_title = add_font(atlas, c.path, title, title_ranges, false, 1.0f);
    // The title size is optional: without it the menu font serves, and the candidate still counts
    // as loaded.
    if (!g_font_title) g_font_title = m;
    g_font_path = c.path;
    return;
  }
  // No candidate loaded, so g_font_path stays empty and one font serves all three roles.
  ImFont *d = atlas->AddFontDefault();
  g_font_title = g_font_menu = g_font_small = d;
}

bool title_picture(const std::string &movie, std::string &rgba, int *w, int *h) {
  // The picture is a nicety: without FFmpeg the page shows none.
  if (!movie_av_ready()) return false;
  // The pointers start out null so that the shared cleanup at the end works from whichever step
  // failed; FFmpeg's free functions accept null there.
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, movie.c_str(), nullptr, nullptr) < 0) return false;
  AVCodecContext *dec = nullptr;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  bool ok = false;
  int si = -1;
  const AVCodec *codec = nullptr;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (si >= 0 && codec && pkt && frame && (dec = avcodec_alloc_context3(codec)) &&
      avcodec_parameters_to_context(dec, fmt->streams[si]->codecpar) >= 0 && avcodec_open2(dec, codec, nullptr) >= 0) {
    const AVRational tb = fmt->streams[si]->time_base;
    // Converts six seconds to the stream's own units: a time base of 1/1000 gives 6000.
    const int64_t target = int64_t(6.0 / (double(tb.num) / double(tb.den)));
    // Lands on a keyframe at or before the target, since decoding can't start between keyframes.
    // The loop then decodes forward and discards frames until one reaches the target.
    av_seek_frame(fmt, si, target, AVSEEK_FLAG_BACKWARD);
    bool got = false;
    // If the packets run out before such a frame appears, got stays false and there is no picture.
    while (!got && av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == si && avcodec_send_packet(dec, pkt) >= 0) {
        while (!got && avcodec_receive_frame(dec, frame) >= 0) {
          // The accepted frame isn't unreferenced, as its pixels are still needed for the
          // conversion below.
          if (frame->best_effort_timestamp >= target) got = true;
          else av_frame_unref(frame);
        }
      }
      av_packet_unref(pkt);
    }
    if (got && frame->width > 0 && frame->height > 0) {
      // Width and height stay the same; just the pixel format changes, to RGBA.
      SwsContext *sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (sws) {
        // Four bytes per pixel, so 1920 by 1080 takes 8,294,400 bytes. Widening the first factor
        // keeps the product out of int range.
        rgba.assign(size_t(frame->width) * frame->height * 4, '\0');
        uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(rgba.data()), nullptr, nullptr, nullptr};
        int stride[4] = {frame->width * 4, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        sws_freeContext(sws);
        *w = frame->width;
        *h = frame->height;
        ok = true;
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return ok;
}

void load_background(void *) {
  std::string rgba;
  int w = 0, h = 0;
  if (!title_picture(g_root + "/romfs/region_common/movie/title.webm", rgba, &w, &h)) return;
  uint64_t tex = vk_imgui_texture_rgba(rgba.data(), w, h);
  if (!tex) return;
  g_bg = tex;
  g_bg_w = w;
  g_bg_h = h;
}

void text_fx(ImDrawList *list, ImFont *font, float size, ImVec2 pos, ImU32 top, ImU32 bottom, const char *text,
             float shadow) {
  // The shadow is drawn twice, at the full and at half the offset, and before the text so that it
  // lies underneath.
  if (shadow > 0) {
    const ImU32 sc = IM_COL32(4, 8, 30, 110);
    list->AddText(font, size, ImVec2(pos.x + shadow, pos.y + shadow), sc, text);
    list->AddText(font, size, ImVec2(pos.x + shadow / 2, pos.y + shadow / 2), sc, text);
  }
  // Remembers where this text's vertices begin, so the gradient leaves the shadow and earlier
  // drawing alone.
  const int first = list->VtxBuffer.Size;
  list->AddText(font, size, pos, top, text);
  if (top == bottom) return;
  for (int i = first; i < list->VtxBuffer.Size; i++) {
    ImDrawVert &v = list->VtxBuffer[i];
    // For size 100 at y 0, the top colour holds down to 20 and the bottom colour from 85 on; 52.5
    // gives t = 0.5, an even mix.
    float t = (v.pos.y - (pos.y + 0.2f * size)) / (0.65f * size);
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    v.col = lerp_col(top, bottom, t);
  }
}

// alpha scales the star's size as well as its opacity, so it shrinks while it fades.
void sparkle(ImDrawList *list, ImVec2 centre, float size, float alpha, float angle) {
  if (alpha <= 0) return;
  list->AddCircleFilled(centre, 0.55f * size * alpha, IM_COL32(255, 230, 150, int(60 * alpha)));
  ImVec2 pts[8];
  for (int k = 0; k < 8; k++) {
    // Points sit 45 degrees apart; even ones reach the full radius and odd ones 0.22 of it, which
    // makes four spikes.
    const float a = angle + float(k) * 3.14159265f / 4, r = (k % 2 == 0 ? 1.0f : 0.22f) * size * alpha;
    pts[k] = ImVec2(centre.x + r * cosf(a), centre.y + r * sinf(a));
  }
  list->AddConvexPolyFilled(pts, 8, IM_COL32(255, 248, 215, int(235 * alpha)));
}

namespace {
// The glow band: a core solid to three quarters of the label and fading to
// the right, with fading top and bottom edges.
void band(ImDrawList *dl, float x0, float xs, float x1, float y0, float y1, float e, int r, int g, int b, int a) {
  // Both ends share the same red, green and blue, so the fade changes opacity and not hue.
  const ImU32 on = IM_COL32(r, g, b, a), off = IM_COL32(r, g, b, 0);
  const float ys[4] = {y0, y0 + e, y1 - e, y1};
  // The three rows fade in, hold and fade out. In each, the left rectangle runs evenly from x0 to
  // xs and the right one fades to nothing at x1. Corner colours go clockwise from the upper left.
  for (int row = 0; row < 3; row++) {
    const ImU32 top = row == 0 ? off : on, bot = row == 2 ? off : on;
    const ImU32 top_r = off, bot_r = off;
    dl->AddRectFilledMultiColor(ImVec2(x0, ys[row]), ImVec2(xs, ys[row + 1]), top, top, bot, bot);
    dl->AddRectFilledMultiColor(ImVec2(xs, ys[row]), ImVec2(x1, ys[row + 1]), top, top_r, bot_r, bot);
  }
}
}  // namespace

bool menu_item(const char *label, bool enabled) {
  ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
  if (!enabled) ImGui::BeginDisabled();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 ts = ImGui::CalcTextSize(label);
  const float W = ts.x, H = ts.y;
  // The label is also the ID, so two entries with the same text in one window would clash.
  ImGui::PushID(label);
  // Hides ImGui's own focus frame, because the glow band shows the focus instead.
  ImGui::PushStyleColor(ImGuiCol_NavCursor, IM_COL32(0, 0, 0, 0));
  const bool pressed = ImGui::InvisibleButton("##b", ImVec2(W + 40, H + 6), ImGuiButtonFlags_EnableNav);
  ImGui::PopStyleColor();
  // One light: the pointer moving onto an entry moves the focus there, so
  // the entry that is lit is the one Enter and the pad's A press.
  const ImGuiIO &io = ImGui::GetIO();
  // Asks for real pointer movement, so a mouse resting on an entry doesn't pull the focus back
  // from the keyboard or pad.
  if (enabled && (io.MouseDelta.x != 0 || io.MouseDelta.y != 0) && ImGui::IsItemHovered() && !ImGui::IsItemFocused()) {
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    ImGui::SetNavCursorVisible(true);
  }
  // Read after the hover step, so an entry the pointer has just focused lights up in this frame.
  const bool selected = ImGui::IsItemFocused();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  ImU32 top = IM_COL32(250, 250, 255, 255), bottom = top;
  if (!enabled) {
    top = bottom = IM_COL32(170, 175, 200, 140);
  } else if (selected) {
    // For a label 200 wide and 100 high, the core ends 150 right of the text's start and the fade
    // 550 right of it; the left end is the window's edge.
    const float x0 = ImGui::GetWindowPos().x, xs = pos.x + 0.75f * W, x1 = pos.x + W + 3.5f * H;
    const float y0 = pos.y - 0.088f * H, y1 = pos.y + 1.044f * H, e = 0.22f * H;
    // The dark layer goes down first and the faint amber one tints it.
    band(dl, x0, xs, x1, y0, y1, e, 6, 10, 34, 150);
    band(dl, x0, xs, x1, y0, y1, e, 255, 190, 80, 34);
    top = IM_COL32(255, 214, 64, 255);
    bottom = IM_COL32(255, 160, 50, 255);
  }
  text_fx(dl, ImGui::GetFont(), ImGui::GetFontSize(), pos, top, bottom, label, enabled ? 0.05f * H : 0.0f);
  ImGui::PopID();
  if (g_menu_gap >= 0) {
    ImGui::Dummy(ImVec2(0, g_menu_gap * H));
  } else {
    // A negative gap pulls the next entry up by moving the cursor, since a spacer can't have
    // negative height: -0.2 at a height of 100 moves it up 20.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + g_menu_gap * H));
  }
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopFont();
  return pressed && enabled;
}
