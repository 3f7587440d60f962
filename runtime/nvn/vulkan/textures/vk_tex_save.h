// Saving a game texture as a PNG file (screenshots and debug captures): the
// texture is drawn through the present shader into an RGBA8 image of the
// part of it the game drew, read back, and written. Captures of a frame
// ("frame_" in the path) take the last present's source rectangle; images
// are flipped to upright when the game draws with a lower-left origin,
// unless the path names a window capture.
//
// On the thread that records the back end's GPU work; waits for the GPU.
#pragma once

#include <cstdint>

struct vk_texture;

void renderer_save_texture_tex(vk_texture *texture, const char *path);

// Writes RGBA pixels as a PNG file (its folder made when missing) and logs
// it; the window's captures write through it too.
bool vk_save_png(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height);
// The capture rectangle (u, v, w, h) of the last present, which the present
// path sets on each present; captures of a frame take it.
float *vk_shot_crop(void);

// What the save reads of a texture and a path, decided before recording.
struct vk_save_plan {
  bool save;          // false: nothing to write (no colour image, or an empty region)
  unsigned width, height;  // of the PNG
  float rect[4];      // source rectangle (u, v, w, h) in texture coordinates
  bool flip;
};
vk_save_plan vk_save_decide(const vk_texture *texture, const char *path, const float crop[4], bool origin_lower_left);
