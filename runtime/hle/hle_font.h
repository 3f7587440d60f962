// Shared fonts: a host font file for each of the console's six shared-font
// types, placed in guest memory and handed to the game through nn::pl. Reads
// plain TrueType/OpenType files, font collections (the first face is cut out
// into a standalone font) and the console's scrambled ".bfttf" format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum { PL_FONT_TYPES = 6 };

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

// Loads one font file into a slot (scrambled, collection or plain font,
// chosen by name and content), with or without the check for a space and
// U+25A1. False, after its log line, when the file is unusable.
bool font_load_file(int slot, const char *path, bool check_glyphs);

// The slot that answers for a shared-font type: loads every font on the
// first call after a boot; a type above 5 or an empty slot answers slot 0.
int font_for(uint32_t type);
// Guest address and size of a slot (0 while it is empty).
uint64_t font_slot_addr(int slot);
uint64_t font_slot_size(int slot);

// Reset hook: empties the slots; the next query loads again.
void pl_reset(void);
