/*
 * The guest CPU context and the guest address map.
 *
 * This header is shared by the runtime (C++) and the game library (C): every
 * translated guest function and every host function that stands in for one
 * takes a guest_context pointer as its only argument and answers through it.
 * The offsets checked below are an interface between the two binaries; the
 * game library is built against this file on the player's machine, so they
 * must never move.
 *
 * Guest addresses are host addresses: the runtime reserves the whole guest
 * range at start-up, so a guest pointer is dereferenced directly.
 */
#ifndef VELL_RUNTIME_CPU_H
#define VELL_RUNTIME_CPU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One 128-bit vector register; a float argument or result lives in the low
 * 32 or 64 bits. */
typedef union guest_vreg {
  uint8_t b[16];
  uint16_t h[8];
  uint32_t s[4];
  uint64_t d[2];
  float f[4];
  double f64[2];
} guest_vreg;

/* The state of one guest thread: 1024 bytes, little-endian. The runtime uses
 * only the named words; the reserved spans belong to the translated code. */
typedef struct guest_context {
  uint64_t x[31];          /*   0: x0..x30; x29 frame pointer, x30 link register */
  uint64_t x31;            /* 248: printed as "x31" in crash reports only */
  uint64_t sp;             /* 256: guest stack pointer */
  uint64_t pc;             /* 264: guest address being called; dispatch reads it */
  uint8_t reserved_272[16];
  uint64_t tpidrro;        /* 288: guest address of the 512-byte thread-local area */
  uint64_t word_296;       /* 296: all ones at thread creation; never read by the runtime */
  uint64_t reserved_304;
  void *owner;             /* 312: host pointer to the owning kernel thread record */
  uint8_t reserved_320[192];
  guest_vreg v[32];        /* 512: V0..V31 */
} guest_context;

/* Every translated function and every HLE function has this shape. */
typedef void (*guest_fn)(guest_context *ctx);

/* Guest address map. */
#define GUEST_LO                 0x7000000000ull
#define GUEST_HI                 0x7320000000ull /* exclusive */
#define GUEST_MAIN_BASE          0x7000000000ull
#define GUEST_SDK_BASE           0x7004000000ull
#define GUEST_SUBSDK0_BASE       0x7006000000ull
#define GUEST_HLE_STUB_BASE      0x7080000000ull /* dispatched, never executed */
#define GUEST_HLE_STUB_STRIDE    16ull
#define GUEST_HLE_STUB_MAX       4096u
#define GUEST_TLS_BASE           0x7090000000ull
#define GUEST_TLS_SIZE           512ull
#define GUEST_TLS_COMMIT         0x100000ull     /* committed at kernel start */
#define GUEST_HLE_HEAP_BASE      0x7092000000ull
#define GUEST_HLE_HEAP_END       0x70A0000000ull
#define GUEST_HLE_HEAP_SIZE      (GUEST_HLE_HEAP_END - GUEST_HLE_HEAP_BASE) /* 0xE000000 */
#define GUEST_ALIAS_BASE         0x7100000000ull
#define GUEST_ALIAS_SIZE         0x100000000ull
#define GUEST_STACK_BASE         0x7200000000ull
#define GUEST_STACK_END          0x7240000000ull
#define GUEST_HEAP_BASE          0x7240000000ull
#define GUEST_HEAP_MAX           0xD0000000ull

/* Offsets of the words the runtime and the game library agree on. */
#define GUEST_CTX_SIZE           1024
#define GUEST_CTX_LR             240
#define GUEST_CTX_X31            248
#define GUEST_CTX_SP             256
#define GUEST_CTX_PC             264
#define GUEST_CTX_TPIDRRO        288
#define GUEST_CTX_WORD_296       296
#define GUEST_CTX_OWNER          312
#define GUEST_CTX_V0             512

#ifdef __cplusplus
#define GUEST_STATIC_ASSERT static_assert
#else
#define GUEST_STATIC_ASSERT _Static_assert
#endif

GUEST_STATIC_ASSERT(sizeof(guest_vreg) == 16, "vector register is 16 bytes");
GUEST_STATIC_ASSERT(sizeof(guest_context) == GUEST_CTX_SIZE, "guest_context is 1024 bytes");
GUEST_STATIC_ASSERT(offsetof(guest_context, x) == 0, "x0 at 0");
GUEST_STATIC_ASSERT(offsetof(guest_context, x) + 8 * 30 == GUEST_CTX_LR, "x30 (LR) at 240");
GUEST_STATIC_ASSERT(offsetof(guest_context, x31) == GUEST_CTX_X31, "x31 at 248");
GUEST_STATIC_ASSERT(offsetof(guest_context, sp) == GUEST_CTX_SP, "SP at 256");
GUEST_STATIC_ASSERT(offsetof(guest_context, pc) == GUEST_CTX_PC, "PC at 264");
GUEST_STATIC_ASSERT(offsetof(guest_context, tpidrro) == GUEST_CTX_TPIDRRO, "TPIDRRO at 288");
GUEST_STATIC_ASSERT(offsetof(guest_context, word_296) == GUEST_CTX_WORD_296, "word 296");
GUEST_STATIC_ASSERT(offsetof(guest_context, owner) == GUEST_CTX_OWNER, "owner at 312");
GUEST_STATIC_ASSERT(offsetof(guest_context, v) == GUEST_CTX_V0, "V0 at 512");
GUEST_STATIC_ASSERT(sizeof(void *) == 8, "64-bit host only");
GUEST_STATIC_ASSERT(GUEST_HLE_HEAP_SIZE == 0xE000000ull, "HLE heap size");
GUEST_STATIC_ASSERT(GUEST_HEAP_BASE + GUEST_HEAP_MAX <= GUEST_HI, "game heap fits the range");

/* Host pointer for a guest address (they are the same number). */
static inline void *guest_ptr(uint64_t addr) { return (void *)(uintptr_t)addr; }

#ifdef __cplusplus
}
#endif

#endif /* VELL_RUNTIME_CPU_H */
