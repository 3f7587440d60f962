/*
 * Keeps the player's options in one global record and carries them to and from a text file of "key
 * = value" lines. Loading hands each line to apply, which stores it or passes an unknown key to
 * the bindings' hook, and then brings a few values into range. Saving writes the whole record to a
 * temporary file that then takes the real name. Automatic choices are stored as "auto" and turned
 * into real values from the GPU kind or the host's locale variables.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "[settings] ")

settings_t g_settings;
bool g_gpu_integrated = false;
// Used by apply for the word "auto" and set by settings_resolve_defaults, so loading and resolving
// may come in either order: whichever runs second stores the right upscaler.
int32_t g_default_upscaler = 2;
int32_t g_default_res_mode = 0;
void (*g_settings_bind_load_hook)(const char *key, const char *value) = nullptr;
void (*g_settings_bind_save_hook)(FILE *f) = nullptr;

// The position in this table is the value of settings_t::language, and the two name tables below
// follow the same order. Position 0 is the automatic choice. write_all and settings_menu_language
// check for 1 to 12, which must match the table's length.
const char *const g_language_codes[SETTINGS_LANGUAGES] = {
    "auto", "ja", "en-US", "es", "fr", "de", "it", "nl", "ru", "ko", "zh-Hans", "zh-Hant", "pt-BR"};
const char *const g_language_names[SETTINGS_LANGUAGES] = {
    "Auto",   "Japanese", "English", "Spanish", "French",  "German",
    "Italian", "Dutch",   "Russian", "Korean",  "Chinese (Simplified)",
    "Chinese (Traditional)", "Portuguese (Brazil)"};
const char *const g_language_endonyms[SETTINGS_LANGUAGES] = {
    "Auto",     "日本語",   "English", "Español",  "Français", "Deutsch",
    "Italiano", "Nederlands", "Русский", "한국어", "简体中文", "繁體中文",
    "Português (Brasil)"};

namespace {

// Order and spelling both matter: the position indexes the touch arrays of the record, and the
// name ends the file's "touch_ctl_" keys. A renamed control no longer finds its saved line.
const char *const kTouchNames[SETTINGS_TOUCH_CONTROLS] = {
    "stick", "a", "b", "x", "y", "l", "r", "zl", "zr", "plus", "minus", "menu", "start", "edit"};
const char *const kCorners[5] = {"off", "top_left", "top_right", "bottom_left", "bottom_right"};
const char *const kShadows[6] = {"off", "0.5x", "default", "2x", "3x", "4x"};
const char *const kPrompts[4] = {"auto", "nintendo", "xbox", "playstation"};
const char *const kComment =
    "# Vellmark Zazere settings (edited from the in-game menu: F1, Esc, or Minus+Plus on a controller)";

std::mutex g_load_lock;
bool g_loaded = false;
std::mutex g_save_lock;  // the menus and the window loop save from different threads

int corner_of(const char *v) {
  for (int i = 1; i <= 4; i++)
    if (strcmp(v, kCorners[i]) == 0) return i;
  return 0;
}

// Keys are tried against the yes/no table, then the chain of names, and what is left goes to the
// hook. A repeated key overwrites the earlier value. Range checks on volume and rumble strength
// wait for load_now.
void apply(const char *key, const char *val) {
  settings_t &s = g_settings;
  struct Flag {
    const char *key;
    uint8_t *field;
  };
  const Flag flags[] = {
      {"fullscreen", &s.fullscreen},
      {"reverb", &s.reverb},
      {"movie_audio", &s.movie_audio},
      {"frame_interp", &s.frame_interp},
      {"metal_hud", &s.metal_hud},
      {"fps_advanced", &s.fps_advanced},
      {"dynamic_resolution", &s.dynamic_resolution},
      {"touch_stick_fixed", &s.touch_stick_fixed},
      {"touch_edit_button", &s.touch_edit_button},
      {"touch_dpad", &s.touch_dpad},
      {"rumble", &s.rumble},
      {"background_input", &s.background_input},
      {"pause_unfocused", &s.pause_unfocused},
      {"remember_window", &s.remember_window},
      {"face_buttons_by_label", &s.face_buttons_by_label},
      {"menu_tip_seen", &s.menu_tip_seen},
      {"aspect_asked", &s.aspect_asked},
      {"onedrive_kept", &s.onedrive_kept},
  };
  for (const Flag &f : flags)
    if (strcmp(key, f.key) == 0) {
      *f.field = atoi(val) != 0;
      return;
    }

  if (strcmp(key, "aspect") == 0) {
    s.aspect = strcmp(val, "original") == 0;
  } else if (strcmp(key, "volume") == 0) {
    s.volume = (float)atof(val);
  } else if (strcmp(key, "touch_opacity") == 0) {
    s.touch_opacity = (float)atof(val);
  } else if (strcmp(key, "touch_size") == 0) {
    s.touch_size = (float)atof(val);
  } else if (strcmp(key, "audio_output") == 0) {
    s.audio_output = strcmp(val, "5.1") == 0;
  } else if (strcmp(key, "show_fps") == 0) {
    int c = corner_of(val);
    // A corner's name gives its number; otherwise any nonzero number means top right. "top_left"
    // gives 1, "1" gives 2, "off" and "0" give 0.
    s.show_fps = c ? c : (atoi(val) != 0 ? 2 : 0);
  } else if (strcmp(key, "fps_corner") == 0) {
    int c = corner_of(val);
    if (c) s.fps_corner = c;
  } else if (strcmp(key, "resolution") == 0) {
    if (strcmp(val, "auto") == 0) {
      s.resolution_auto = 1;
      s.resolution = g_default_res_mode;
    } else {
      s.resolution_auto = 0;
      if (strcmp(val, "dynamic") == 0) {
        s.dynamic_resolution = 1;
        s.resolution = 0;
      } else if (strcmp(val, "50%") == 0) {
        s.resolution = 12;
      } else if (strcmp(val, "25%") == 0) {
        s.resolution = 11;
      } else if (strcmp(val, "75%") == 0 || strcmp(val, "67%") == 0) {
        s.resolution = 10;
      } else {
        int n = atoi(val);
        // atoi stops at the "x": "2x" gives 2, "match" has no digits and gives 0, and 5 or more
        // gives 4.
        s.resolution = n >= 5 ? 4 : (n >= 1 ? n : 0);
      }
    }
  } else if (strcmp(key, "upscaler") == 0) {
    if (strcmp(val, "auto") == 0) {
      s.upscaler_auto = 1;
      s.upscaler = g_default_upscaler;
    } else {
      s.upscaler_auto = 0;
      s.upscaler = strcmp(val, "bilinear") == 0 ? 0 : 2;
    }
  } else if (strcmp(key, "antialias") == 0) {
    s.antialias = strcmp(val, "off") != 0;
  } else if (strcmp(key, "shadows") == 0) {
    int v = 2;
    if (strcmp(val, "off") == 0) v = 0;
    else if (strcmp(val, "0.5x") == 0) v = 1;
    else if (strcmp(val, "2x") == 0 || strcmp(val, "high") == 0) v = 3;
    else if (strcmp(val, "3x") == 0) v = 4;
    else if (strcmp(val, "4x") == 0) v = 5;
    s.shadows = v;
  } else if (strcmp(key, "dynamic_min") == 0) {
    int v = atoi(val);
    s.dynamic_min = (v == 360 || v == 720) ? v : 540;
  } else if (strcmp(key, "fps_target") == 0) {
    s.fps_target = strcmp(val, "30") == 0 ? 1 : strcmp(val, "mixed") == 0 ? 2 : 0;
  } else if (strcmp(key, "ambient_occlusion") == 0) {
    s.ambient_occlusion = strcmp(val, "high") == 0 ? 1 : strcmp(val, "off") == 0 ? 2 : 0;
  } else if (strcmp(key, "touch_controls") == 0) {
    s.touch_controls = strcmp(val, "always") == 0 ? 1 : strcmp(val, "off") == 0 ? 2 : 0;
  } else if (strncmp(key, "touch_ctl_", 10) == 0) {
    for (int i = 0; i < SETTINGS_TOUCH_CONTROLS; i++) {
      if (strcmp(key + 10, kTouchNames[i]) != 0) continue;
      float x = -1, y = -1, scale = 1.0f;
      int hidden = 0;
      // The first three numbers are required and the hidden flag is optional. "0.5, 0.25, 1.2"
      // places the control and shows it; "-1, -1, 1, 1" hides it without a place, since a negative
      // coordinate means not placed.
      if (sscanf(val, "%f , %f , %f , %d", &x, &y, &scale, &hidden) >= 3) {
        s.touch_placed[i] = x >= 0 && y >= 0;
        s.touch_pos[i].x = x;
        s.touch_pos[i].y = y;
        s.touch_scale[i] = scale;
        s.touch_hidden[i] = hidden != 0;
      }
      break;
    }
  } else if (strcmp(key, "rumble_strength") == 0) {
    s.rumble_strength = atoi(val);
  } else if (strcmp(key, "window_size") == 0) {
    sscanf(val, "%dx%d", &s.window_w, &s.window_h);
  } else if (strcmp(key, "prompts") == 0) {
    int v = 0;
    for (int i = 1; i < 4; i++)
      if (strcmp(val, kPrompts[i]) == 0) v = i;
    s.prompts = v;
  } else if (strcmp(key, "language") == 0) {
    const char *code = val;
    if (strcmp(code, "zh-CN") == 0) code = "zh-Hans";
    if (strcmp(code, "zh-TW") == 0) code = "zh-Hant";
    int idx = 0;
    for (int i = 1; i < SETTINGS_LANGUAGES; i++)
      if (strcmp(code, g_language_codes[i]) == 0) idx = i;
    s.language = idx;
  } else if (g_settings_bind_load_hook) {
    g_settings_bind_load_hook(key, val);
  }
}

// The settings file opened for reading, or null. The open never waits: a
// pipe or a device of that name would hold the start for good. Anything but
// a regular file (a link to one is fine) is refused by name.
// A real settings file is a few dozen short lines. One far larger (a
// damaged disk, a sparse file) is not read, which would take seconds, nor
// replaced by a save: it stays as it is for the player to look at.
constexpr off_t SETTINGS_MAX_BYTES = 1 << 20;

bool oversized(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_size > SETTINGS_MAX_BYTES; }

FILE *open_settings(const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The checks look at the open descriptor, not at the path again, so they describe the very file
  // that is read. O_NONBLOCK was only for the open and is cleared once the file proves regular.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    slog("%s is not a regular file (a folder, a pipe or a device): the settings are the defaults\n", path);
    close(fd);
    return nullptr;
  }
  if (oversized(st)) {
    slog("%s has %lld bytes, far more than a settings file: not read, the settings are the defaults\n", path,
         (long long)st.st_size);
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
}

// Reads every line into the record, then settles values that depend on the whole file. Without a
// file it returns early, so aspect_asked and menu_tip_seen keep their 0 and the questions still
// count as open.
void load_now() {
  const char *path = settings_path();
  FILE *f = open_settings(path);
  if (!f) return;
  bool saw_tip = false, saw_aspect = false;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    char key[64], val[128];
    // Splits at the equals sign, with or without blanks around it: "volume=0.5" and "volume = 0.5"
    // both give two fields. The heading line stops after the key "#", as no equals sign follows,
    // and is skipped, as is a line with an empty value. Blanks after a value stay part of it, so
    // "off " is not the word "off".
    if (sscanf(line, " %63[^= ] = %127[^\n]", key, val) != 2) continue;
    if (strcmp(key, "menu_tip_seen") == 0) saw_tip = true;
    if (strcmp(key, "aspect_asked") == 0) saw_aspect = true;
    apply(key, val);
  }
  fclose(f);
  settings_t &s = g_settings;
  // A file from before these questions existed counts as answered.
  if (!saw_tip) s.menu_tip_seen = 1;
  if (!saw_aspect) s.aspect_asked = 1;
  // Done after the last line, so a visible counter's corner wins over fps_corner whichever line
  // came first.
  if (s.show_fps >= 1 && s.show_fps <= 4) s.fps_corner = s.show_fps;
  if (!(s.volume >= 0.0f)) s.volume = 0.0f;  // also catches NaN
  if (s.volume > 2.0f) s.volume = 2.0f;
  if (s.rumble_strength < 25 || s.rumble_strength > 100) s.rumble_strength = 100;
  slog("loaded %s\n", path);
}

// Writes words for apply to read back, so a new word is needed on both sides. The file comes from
// the record alone, plus the save hook's lines: comments a player added by hand do not survive a
// save.
void write_all(FILE *f) {
  const settings_t &s = g_settings;
  auto word = [](const char *const *table, int n, int v, const char *other) {
    return v >= 0 && v < n ? table[v] : other;
  };
  fprintf(f, "%s\n", kComment);
  fprintf(f, "aspect = %s\n", s.aspect == 1 ? "original" : "unlocked");
  fprintf(f, "fullscreen = %d\n", s.fullscreen);
  fprintf(f, "volume = %.2f\n", s.volume);
  fprintf(f, "audio_output = %s\n", s.audio_output == 1 ? "5.1" : "stereo");
  fprintf(f, "reverb = %d\n", s.reverb);
  fprintf(f, "movie_audio = %d\n", s.movie_audio);
  fprintf(f, "show_fps = %s\n", word(kCorners, 5, s.show_fps, "off"));
  fprintf(f, "fps_corner = %s\n",
          s.fps_corner >= 1 && s.fps_corner <= 4 ? kCorners[s.fps_corner] : "top_left");
  fprintf(f, "fps_advanced = %d\n", s.fps_advanced);
  fprintf(f, "frame_interp = %d\n", s.frame_interp);
  // The word "auto" is kept rather than the upscaler it stands for now, so a start on another GPU
  // can choose again.
  fprintf(f, "upscaler = %s\n",
          s.upscaler_auto ? "auto" : s.upscaler == 1 ? "metalfx" : s.upscaler == 2 ? "fsr1" : "bilinear");
  fprintf(f, "antialias = %s\n", s.antialias == 1 ? "smaa" : "off");
  fprintf(f, "shadows = %s\n", word(kShadows, 6, s.shadows, "default"));
  fprintf(f, "ambient_occlusion = %s\n",
          s.ambient_occlusion == 1 ? "high" : s.ambient_occlusion == 2 ? "off" : "switch");
  if (s.resolution_auto) {
    fprintf(f, "resolution = auto\n");
  } else if (s.resolution >= 1 && s.resolution <= 8) {
    fprintf(f, "resolution = %dx\n", s.resolution);
  } else {
    fprintf(f, "resolution = %s\n",
            s.resolution == 10 ? "75%" : s.resolution == 11 ? "25%" : s.resolution == 12 ? "50%" : "match");
  }
  fprintf(f, "dynamic_resolution = %d\n", s.dynamic_resolution);
  fprintf(f, "dynamic_min = %d\n", s.dynamic_min);
  fprintf(f, "fps_target = %s\n", s.fps_target == 1 ? "30" : s.fps_target == 2 ? "mixed" : "60");
  fprintf(f, "touch_controls = %s\n",
          s.touch_controls == 1 ? "always" : s.touch_controls == 2 ? "off" : "auto");
  fprintf(f, "touch_opacity = %.2f\n", s.touch_opacity);
  fprintf(f, "touch_stick_fixed = %d\n", s.touch_stick_fixed);
  fprintf(f, "touch_edit_button = %d\n", s.touch_edit_button);
  fprintf(f, "touch_size = %.2f\n", s.touch_size);
  fprintf(f, "touch_dpad = %d\n", s.touch_dpad);
  for (int i = 0; i < SETTINGS_TOUCH_CONTROLS; i++) {
    float scale = s.touch_scale[i] <= 0.1f ? 1.0f : s.touch_scale[i];
    if (s.touch_placed[i]) {
      fprintf(f, "touch_ctl_%s = %.4f, %.4f, %.2f, %d\n", kTouchNames[i], s.touch_pos[i].x, s.touch_pos[i].y,
              scale, s.touch_hidden[i] ? 1 : 0);
    } else if (s.touch_hidden[i]) {
      fprintf(f, "touch_ctl_%s = %.4f, %.4f, %.2f, %d\n", kTouchNames[i], -1.0, -1.0, scale, 1);
    } else if (s.touch_scale[i] > 0.1f && (s.touch_scale[i] - 1.0f > 0.01f || 1.0f - s.touch_scale[i] > 0.01f)) {
      // Reached only when the scale is more than 0.01 away from 1: 1.25 gets a line, while 1.005
      // and an unset scale get none.
      fprintf(f, "touch_ctl_%s = %.4f, %.4f, %.2f, %d\n", kTouchNames[i], -1.0, -1.0, scale, 0);
    }
  }
  fprintf(f, "rumble = %d\n", s.rumble);
  fprintf(f, "rumble_strength = %d\n", s.rumble_strength);
  fprintf(f, "background_input = %d\n", s.background_input);
  fprintf(f, "pause_unfocused = %d\n", s.pause_unfocused);
  fprintf(f, "remember_window = %d\n", s.remember_window);
  if (s.window_w > 0 && s.window_h > 0) fprintf(f, "window_size = %dx%d\n", s.window_w, s.window_h);
  fprintf(f, "prompts = %s\n", kPrompts[s.prompts & 3]);
  fprintf(f, "face_buttons_by_label = %d\n", s.face_buttons_by_label);
  fprintf(f, "language = %s\n",
          s.language >= 1 && s.language <= 12 ? g_language_codes[s.language] : "auto");
  fprintf(f, "aspect_asked = %d\n", s.aspect_asked);
  fprintf(f, "menu_tip_seen = %d\n", s.menu_tip_seen);
  fprintf(f, "onedrive_kept = %d\n", s.onedrive_kept);
  if (g_settings_bind_save_hook) g_settings_bind_save_hook(f);
}

std::string g_host_language_cache;
std::once_flag g_host_language_once;

}  // namespace

// An empty variable counts as unset. The result belongs to the environment or is a constant, so
// callers must not free it.
const char *settings_path(void) {
  const char *p = getenv("CORVHOST_SETTINGS");
  return p && *p ? p : "corvhost.ini";
}

void settings_load(void) {
  std::lock_guard<std::mutex> hold(g_load_lock);
  if (g_loaded) return;
  // Set before the read, so a failed or missing file is not tried again. The lock is held until
  // the read ends, so a second caller returns only with the values in place.
  g_loaded = true;
  load_now();
}

// Works in a fixed order: check the target, write a temporary file, push it to the disk, then
// rename. The lock also keeps two savers from sharing the one temporary name.
void settings_save(void) {
  std::lock_guard<std::mutex> hold(g_save_lock);
  const char *path = settings_path();
  // Whatever stands there that is no settings file stays.
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    slog("%s is not a regular file (a folder, a pipe or a device): the settings are not saved; move it away\n", path);
    return;
  }
  if (stat(path, &st) == 0 && oversized(st)) {
    slog("%s has %lld bytes, far more than a settings file: the settings are not saved; move it away\n", path,
         (long long)st.st_size);
    return;
  }
  // Beside the target, because rename works only within one file system.
  std::string tmp = std::string(path) + ".tmp";
  // A leftover temporary name is removed first (a link only by itself), so
  // the new file never writes through a link to somewhere else.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    slog("cannot write %s\n", path);
    return;
  }
  write_all(f);
  // fflush moves the buffered text to the system before fsync sends it to the disk, and ferror
  // catches a write that failed earlier.
  bool ok = fflush(f) == 0 && !ferror(f) && fsync(fileno(f)) == 0;
  // fclose stands first so that it runs even when ok is already false.
  ok = fclose(f) == 0 && ok;
  // Until the rename succeeds the old settings file is untouched; a failure only removes the
  // temporary one.
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    slog("cannot write %s\n", path);
    return;
  }
  // Make the rename itself durable.
  std::string dir = path;
  size_t slash = dir.rfind('/');
  // "conf/a.ini" gives "conf", "/a.ini" gives "/", and a bare name gives ".".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

// Fills in only what is still automatic; a chosen upscaler or resolution stays. An integrated GPU
// gets bilinear, any other fsr1, and the automatic resolution is match for both.
void settings_resolve_defaults(bool gpu_integrated) {
  const char *env = getenv("CORVHOST_INTEGRATED");
  if (env && *env) gpu_integrated = atoi(env) != 0;
  g_gpu_integrated = gpu_integrated;
  g_default_upscaler = gpu_integrated ? 0 : 2;
  g_default_res_mode = 0;
  settings_t &s = g_settings;
  if (s.upscaler_auto) s.upscaler = g_default_upscaler;
  if (s.resolution_auto) s.resolution = 0;
  const char *up = s.upscaler == 0 ? "bilinear" : s.upscaler == 1 ? "metalfx" : "fsr1";
  char res[16];
  if (s.resolution_auto) snprintf(res, sizeof res, "match");
  else if (s.resolution >= 1 && s.resolution <= 8) snprintf(res, sizeof res, "%dx", s.resolution);
  else snprintf(res, sizeof res, "%s",
                s.resolution == 10 ? "75%" : s.resolution == 11 ? "25%" : s.resolution == 12 ? "50%" : "match");
  slog("%s GPU: upscaler %s (%s), resolution %s (%s)%s, anti-aliasing %s\n",
       gpu_integrated ? "integrated" : "discrete / other", up, s.upscaler_auto ? "default" : "chosen", res,
       s.resolution_auto ? "default" : "chosen", s.dynamic_resolution ? ", dynamic" : "",
       s.antialias ? "smaa" : "off");
}

// Lowercases a copy, treats Chinese apart, and otherwise looks only at the part before the first
// separator. The result is a constant string. "de_CH.UTF-8@euro" becomes "de"; "C.UTF-8" passes
// the first test but its "c" matches nothing, so it gives null too.
const char *settings_map_host_language(const char *entry) {
  if (!entry || !*entry || strcmp(entry, "C") == 0 || strncmp(entry, "POSIX", 5) == 0) return nullptr;
  char low[64];
  size_t n = strnlen(entry, sizeof low - 1);
  for (size_t i = 0; i < n; i++) low[i] = (char)tolower((unsigned char)entry[i]);
  low[n] = 0;
  if (low[0] == 'z' && low[1] == 'h' && strchr("_-.@", low[2]) != nullptr) {
    // strchr also matches the terminating NUL: "zh" alone counts.
    low[strcspn(low, ".@")] = 0;
    bool tw = false;
    char *save = nullptr;
    // A script name decides at once, while a region is only remembered: "zh-Hans-HK" gives
    // "zh-Hans", "zh_HK.UTF-8" gives "zh-Hant", and "zh" alone falls to "zh-Hans".
    for (char *part = strtok_r(low, "_-", &save); part; part = strtok_r(nullptr, "_-", &save)) {
      if (strcmp(part, "hant") == 0) return "zh-Hant";
      if (strcmp(part, "hans") == 0) return "zh-Hans";
      if (strcmp(part, "hk") == 0 || strcmp(part, "mo") == 0 || strcmp(part, "tw") == 0) tw = true;
    }
    return tw ? "zh-Hant" : "zh-Hans";
  }
  size_t len = strcspn(low, ".@_-");
  if (len > 7) return nullptr;
  low[len] = 0;
  static const char *const same[] = {"ja", "ko", "ru", "nl", "de", "it", "fr", "es"};
  for (const char *c : same)
    if (strcmp(low, c) == 0) {
      for (int i = 1; i < SETTINGS_LANGUAGES; i++)
        if (strcmp(g_language_codes[i], c) == 0) return g_language_codes[i];
    }
  if (strcmp(low, "en") == 0) return "en-US";
  if (strcmp(low, "pt") == 0) return "pt-BR";
  return nullptr;
}

const char *settings_host_language(void) {
  // The locale's own order: LC_ALL, else LC_MESSAGES, else LANG; the LANGUAGE
  // priority list comes first but, as in gettext, only for a real locale.
  const char *locale = nullptr;
  // The first variable that is not empty decides, even when it holds "C"; the later ones are then
  // not looked at.
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *v = getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  bool real = locale && strcmp(locale, "C") != 0 && strncmp(locale, "POSIX", 5) != 0;
  const char *list = getenv("LANGUAGE");
  if (real && list && *list) {
    std::string all = list;
    size_t pos = 0;
    // Takes the entries between colons in turn: with "gl:de", "gl" maps to nothing and "de" is
    // returned. Empty entries are skipped, and after the last one pos lies past the end, which
    // stops the loop.
    while (pos <= all.size()) {
      size_t end = all.find(':', pos);
      if (end == std::string::npos) end = all.size();
      std::string one = all.substr(pos, end - pos);
      if (const char *code = settings_map_host_language(one.c_str())) return code;
      pos = end + 1;
    }
  }
  if (const char *code = settings_map_host_language(locale)) return code;
  return "en-US";
}

const char *settings_menu_language(void) {
  int l = g_settings.language;
  if (l >= 1 && l <= 12) return g_language_codes[l];
  // Runs once per process, even with several threads asking; a later change of the environment has
  // no effect.
  std::call_once(g_host_language_once, [] { g_host_language_cache = settings_host_language(); });
  return g_host_language_cache.c_str();
}

// Differs from the menu's language in one case: the menu can be Portuguese, and callers here get
// English instead.
const char *settings_language(void) {
  const char *l = settings_menu_language();
  return strcmp(l, "pt-BR") == 0 ? "en-US" : l;
}

const char *settings_language_name(void) {
  const char *l = settings_menu_language();
  for (int i = 0; i < SETTINGS_LANGUAGES; i++)
    if (strcmp(l, g_language_codes[i]) == 0) return g_language_names[i];
  return "English";
}

const char *touch_control_name(int index) {
  return index >= 0 && index < SETTINGS_TOUCH_CONTROLS ? kTouchNames[index] : "";
}

// The host's language, once worked out, stays, as its once-flag cannot be set back; the hooks and
// g_gpu_integrated stay too.
void settings_reset_for_test(void) {
  g_settings = settings_t{};
  g_default_upscaler = 2;
  g_default_res_mode = 0;
  std::lock_guard<std::mutex> hold(g_load_lock);
  g_loaded = false;
}
