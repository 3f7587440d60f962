// PNG files: read into and written from 8-bit RGBA pixels.
#pragma once

#include <cstdint>
#include <vector>

// Reads a PNG file as RGBA; false when it is missing or not a readable PNG.
bool rt_png_load(const char *path, std::vector<uint8_t> &rgba, int &width, int &height);
// Writes RGBA pixels (stride = width * 4) as a PNG file.
bool rt_png_save(const char *path, const uint8_t *rgba, int width, int height);
