// Saving a game texture as a PNG file (screenshots and debug captures): the
// texture is drawn through the present shader into an RGBA8 image of the
// part of it the game drew, read back, and written. Captures of a frame
// ("frame_" in the path) take the last present's source rectangle; images
// are flipped to upright when the game draws with a lower-left origin,
// unless the path names a window capture.
//
// On the thread that records the back end's GPU work; waits for the GPU.
#pragma once

struct vk_texture;

void renderer_save_texture_tex(vk_texture *texture, const char *path);

// What the save reads of a texture and a path, decided before recording.
struct vk_save_plan {
  bool save;          // false: nothing to write (no colour image, or an empty region)
  unsigned width, height;  // of the PNG
  float rect[4];      // source rectangle (u, v, w, h) in texture coordinates
  bool flip;
};
vk_save_plan vk_save_decide(const vk_texture *texture, const char *path, const float crop[4], bool origin_lower_left);
