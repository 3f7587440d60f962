// Shared fonts: a host font file for each of the console's six shared-font
// types, placed in guest memory and handed to the game through nn::pl. Reads
// plain TrueType/OpenType files, font collections (the first face is cut out
// into a standalone font) and the console's scrambled ".bfttf" format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hle/font/hle_font_parse.h"

enum { PL_FONT_TYPES = 6 };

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
