// A plain LZ4 block decoder (the published block format, no frame header).
#pragma once

#include <cstddef>

// Decodes one LZ4 block from src into dst and returns the number of bytes
// written. Decoding stops, without an error, at the first sequence that would
// read past the end of the input (literals, the match offset or a length
// byte), write past dst_cap, or copy a match from before dst; what was written
// up to that point counts. An empty input writes nothing. src and dst must
// not overlap.
// A C name, so tools written in C find it.
extern "C" size_t rt_lz4_decompress(const void *src, size_t src_len, void *dst, size_t dst_cap);
