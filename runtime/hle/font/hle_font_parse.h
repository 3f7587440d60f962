// Font file parsing for the shared fonts: the character-map lookup, the
// console's scrambled ".bfttf" format and cutting a face out of a collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The scrambled format: word 0 is this signature in the file's byte order,
// and every later word is XORed with the key (taken in that same order).
constexpr uint32_t BFTTF_SIGNATURE = 0x36F81A1Eu;
constexpr uint32_t BFTTF_KEY = 0x49621806u;

// Whether the font's character map gives the code point a glyph. Every read
// is checked against `len`: a damaged font answers false, never reads past
// its end.
bool font_has(const uint8_t *font, size_t len, uint32_t code_point);

// Unscrambles a ".bfttf" file into the font it carries. False when the file
// is not a valid scrambled font (bad signature, length or font tag).
bool font_unscramble_bfttf(const uint8_t *file, size_t len, std::vector<uint8_t> *out);

// Cuts the first face of a "ttcf" collection into a standalone font whose
// tables start at 4-byte aligned offsets. False for a damaged collection.
bool font_cut_collection(const uint8_t *file, size_t len, std::vector<uint8_t> *out);
