// "lm": the game's log packets.
#pragma once

#include <cstddef>
#include <cstdint>

enum { LM_LINE_MAX = 1023 };

// Joins the text, file, function, module and thread fields of one packet
// with " | " into `line` (LM_LINE_MAX + 1 bytes). False for a packet too
// short to hold a field.
bool lm_join_packet(const uint8_t *packet, size_t size, char *line);
