// Process start-up of the platform layer and the system description for the
// start-up line.
#pragma once

#include <cstddef>
#include <cstdint>

// Called once by main after the setup options were read: ignores SIGPIPE,
// takes log ownership when it applies (plat_log.h), then checks the
// processor and ends the process with code 1 when it lacks AVX2, FMA or BMI2.
void plat_init(void);

// Whether the processor has AVX2, FMA and BMI2.
bool plat_cpu_ok(void);

struct plat_system {
  char os[128];       // "<distribution> (<kernel release>, <arch>)"
  char cpu[128];      // processor name, blanks trimmed; "" when unknown
  int32_t cores;      // physical cores, 0 when unknown
  int32_t threads;    // online logical processors, 0 when unknown
  uint64_t memory;    // total physical memory in bytes, 0 when unknown
  const char *package;  // "zip"
};

void plat_system_info(plat_system *out);

// Pieces of the "[info]" line made from the record: the core text
// (" %d cores", " / %d threads" when there are more threads, " %d threads"
// with only the thread count, or "") and the memory text ("RAM unknown",
// "%llu GB RAM" or "%llu.%llu GB RAM", GiB rounded to the nearest tenth).
void plat_core_text(const plat_system *s, char *out, size_t size);
void plat_memory_text(const plat_system *s, char *out, size_t size);

// The name of the host symbol holding `address` (and its offset from the
// symbol's start), or the file name of its module when it has no symbol;
// null when no module holds it.
const char *plat_symbol(const void *address, uint64_t *offset_out);

// Console output for command-line use: begin says whether standard error is
// usable, write puts raw bytes on it, tty tells whether it is a terminal.
bool plat_cli_begin(void);
void plat_cli_write(const void *data, size_t size);
bool plat_cli_tty(void);
