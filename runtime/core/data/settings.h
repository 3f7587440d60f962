// The player's settings: one global record with its defaults, read from
// corvhost.ini once per process and written whole whenever a setting changes.
#pragma once

#include <cstdint>
#include <cstdio>

enum { SETTINGS_TOUCH_CONTROLS = 14, SETTINGS_LANGUAGES = 13 };

struct settings_t {
  int32_t aspect = 0;  // 1 original, 0 unlocked
  uint8_t fullscreen = 0;
  int32_t resolution = 0;  // 0 match, 1..8 "%dx", 10 75%, 11 25%, 12 50%
  uint8_t resolution_auto = 1;
  uint8_t dynamic_resolution = 0;
  int32_t upscaler = 2;  // 0 bilinear, 1 metalfx, 2 fsr1
  uint8_t upscaler_auto = 1;
  int32_t antialias = 0;          // 1 smaa
  int32_t ambient_occlusion = 0;  // 0 switch, 1 high, 2 off
  int32_t shadows = 2;            // off, 0.5x, default, 2x, 3x, 4x
  int32_t fps_target = 0;         // 0 60, 1 30, 2 mixed
  int32_t dynamic_min = 540;
  float volume = 1.0f;
  int32_t audio_output = 0;  // 0 stereo, 1 5.1
  uint8_t reverb = 1;
  uint8_t movie_audio = 1;
  uint8_t frame_interp = 0;
  uint8_t metal_hud = 0;  // read, never written
  int32_t show_fps = 0;   // 0 off, 1..4 corners
  int32_t fps_corner = 1;
  uint8_t fps_advanced = 0;
  uint8_t rumble = 1;
  int32_t rumble_strength = 100;
  uint8_t background_input = 1;
  uint8_t pause_unfocused = 0;
  uint8_t remember_window = 0;
  int32_t window_w = 0, window_h = 0;
  int32_t language = 0;  // index into the language table, 0 automatic
  int32_t prompts = 0;   // 0 auto, 1 nintendo, 2 xbox, 3 playstation
  uint8_t face_buttons_by_label = 0;
  uint8_t aspect_asked = 0;
  uint8_t menu_tip_seen = 0;
  uint8_t onedrive_kept = 0;
  int32_t touch_controls = 0;  // 0 auto, 1 always, 2 off
  uint8_t touch_stick_fixed = 0;
  uint8_t touch_dpad = 0;
  uint8_t touch_edit_button = 1;
  float touch_opacity = 0.6f;
  float touch_size = 1.0f;
  uint8_t touch_placed[SETTINGS_TOUCH_CONTROLS] = {};
  struct {
    float x, y;
  } touch_pos[SETTINGS_TOUCH_CONTROLS] = {};
  float touch_scale[SETTINGS_TOUCH_CONTROLS] = {};
  uint8_t touch_hidden[SETTINGS_TOUCH_CONTROLS] = {};
};

extern settings_t g_settings;
extern bool g_gpu_integrated;
extern int32_t g_default_upscaler;
extern int32_t g_default_res_mode;

extern const char *const g_language_codes[SETTINGS_LANGUAGES];
extern const char *const g_language_names[SETTINGS_LANGUAGES];
extern const char *const g_language_endonyms[SETTINGS_LANGUAGES];

// Reads the settings file once per process; later calls return at once.
void settings_load(void);
// Writes every setting. The file is replaced whole (temporary file, then a
// rename), so a crash or a full disk never leaves it half-written.
void settings_save(void);
// The settings file's path: CORVHOST_SETTINGS, else corvhost.ini in the
// working folder.
const char *settings_path(void);
// Chooses the automatic upscaler and resolution once the GPU is known.
void settings_resolve_defaults(bool gpu_integrated);
const char *settings_menu_language(void);
const char *settings_language(void);
// For tools: a C name.
extern "C" const char *settings_language_name(void);
const char *touch_control_name(int index);

// Maps one host locale entry ("de_CH.UTF-8@euro", "zh-TW", "C") to a language
// code of the table, or null when it maps to nothing.
const char *settings_map_host_language(const char *entry);
// The host's preferred language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
const char *settings_host_language(void);

// For tests: forget that the file was read, and restore the defaults.
void settings_reset_for_test(void);

// The input bindings keep their lines in the settings file too, and set
// these when they are linked: `load` gets every line the reader does not know,
// `save` appends the bindings' lines after the settings' own. Unset, such
// lines are dropped.
extern void (*g_settings_bind_load_hook)(const char *key, const char *value);
extern void (*g_settings_bind_save_hook)(FILE *f);
