// The start screen: the runtime's own menu in the game window before the
// game boots (PLAY, SETTINGS, SET UP GAME FILES, QUIT over the game's title
// picture). launcher_run returns when PLAY goes ahead; QUIT and closing the
// window end the process with code 0. Main thread (the window's) only.
#pragma once

extern int g_start_screen;  // 1 while launcher_run runs

void launcher_run(const char *game_folder);

// The ImGui key of a CORVHOST_LAUNCHER_KEYS name, 0 for none (an ImGuiKey);
// "south" and "east" name SDL pad buttons instead: LAUNCHER_KEY_SDL_PAD with
// the SDL button number, sent as SDL events through the loop's pad mapping.
enum : int { LAUNCHER_KEY_SDL_PAD = 0x10000 };
int launcher_key_of(const char *name, int len);
// The key events the script sends on drawn frame `frame`: calls `send(key,
// down)` for each. "N:name" presses the key on frame N and lets it go on
// N + 2, "N:name*H" holds it from N to N + H. "N:tap@x/y" pushes a touch-screen finger at fractions of
// the window instead, down on frame N and up on frame N + 2.
void launcher_key_script(const char *script, int frame, void (*send)(int key, bool down, void *), void *ctx);
