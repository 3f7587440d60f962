// Code hashes and code fingerprints of guest shader stages.
//
// Guest shader code is known by its content: the same code at another
// address, in another run or in the game files gets the same 64-bit FNV-1a
// hash. A translated program keeps one fingerprint per stage, so the
// program lookup notices when the guest code under a known address has
// changed since it was translated ("stale program") without hashing the
// code on every draw: the check reads five values.
//
// This unit holds the hash and the fingerprint only; the variant records
// built on the same hash live beside it once they exist.
#pragma once

#include <cstddef>
#include <cstdint>

struct program_stage;

enum : uint64_t {
  SHADER_FNV_BASIS = 0xcbf29ce484222325ull,
  SHADER_FNV_PRIME = 0x100000001b3ull,
};

// FNV-1a 64 of the bytes; an empty range gives the offset basis.
uint64_t shader_code_hash(const void *data, size_t length);

// FNV-1a 64 over the stage's code and constant data (offset + size bytes
// from the code address); 0 when the stage has no code or its constant-data
// offset is 0.
uint64_t shader_stage_hash(const program_stage *stage);

// The fingerprint of one stage of a translated program, zero-filled with its
// record. state: 0 not set yet, 1 set, 2 stale or unusable (never compared
// again).
struct shader_fp {
  uint64_t hash;        // stage hash when the fingerprint was set
  uint32_t size;        // constant-data offset + constant size
  uint32_t samples[4];  // words at byte 0 (128 from 132 bytes on), size/12, 2*(size/12), the last word
  uint8_t state;
};
static_assert(sizeof(shader_fp) == 32, "a fingerprint is 32 bytes in the program records");

// Sets the fingerprint from the bound stage the first time, and compares it
// afterwards: a changed size or sample word marks it stale and logs
// "[shader] stale program: ..." (the first 16 times in the process). `name`
// is "vs", "fs", "gs" or "cs". A fingerprint belongs to one program, whose
// callers serialise its checks. Returns whether the fingerprint is stale:
// it was set and the code under it changed (now or at an earlier check), so
// the caller translates the stage again. A fingerprint that could never be
// set (no code, no constant-data offset) is unusable, not stale.
bool shader_fp_check(shader_fp *fp, const program_stage *stage, const char *name);
// Whether a fingerprint was set and has since gone stale.
inline bool shader_fp_stale(const shader_fp *fp) { return fp->state == 2 && fp->size != 0; }
