// The tools and shipped files a game-code build needs: the generator, the C
// compiler (the system's clang, which also links), the headers and the entry
// source of the game library, the list of SDK functions the runtime
// implements, and the runtime's own export list, which the built library's
// undefined symbols are checked against. They are found in the installed
// layout beside the program first and in a source checkout second;
// CORVHOST_GEN and CORVHOST_CC put a generator or compiler of the player's
// choice in place of the found ones.
#pragma once

enum { BUILD_TOOL_PATH = 1100 };

struct build_tools {
  char generator[BUILD_TOOL_PATH];
  char generator_script[BUILD_TOOL_PATH];  // empty when the generator is a program of its own
  char compiler[BUILD_TOOL_PATH];
  unsigned char zig;                       // always 0: the compiler is never zig here
  char header_folder[BUILD_TOOL_PATH];     // holds cpu.h, simd.h, simd_fp.h, gamelib.h
  char entry_source[BUILD_TOOL_PATH];
  char hle_symbols[BUILD_TOOL_PATH];
  char import_library[BUILD_TOOL_PATH];    // the runtime itself: its dynamic symbols are the export list
  char linker_options[BUILD_TOOL_PATH];    // always empty: no shipped linker options
};

// Fills the record (cleared first) as far as the search gets; true when every
// required entry was found.
bool find_tools(build_tools *tools);
// Whether a build can start at all.
bool gamebuild_available(void);
