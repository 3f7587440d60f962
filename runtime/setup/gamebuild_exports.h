// The check that takes the place of linking against an import library: the
// game library's undefined symbols resolve against the runtime when it is
// loaded, so every one that no linked system library provides must be one
// the runtime exports.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The names an ELF file's dynamic symbol table defines (`defined`) and the
// strong undefined names that carry no symbol version, that is that no
// library the file was linked against provides (`needed`). False with the
// reason in `why` when the file is no readable 64-bit ELF file.
bool elf_dynamic_names(const char *path, std::vector<std::string> *defined, std::vector<std::string> *needed,
                       std::string *why);

// True when every name the library needs is defined by the runtime. Otherwise
// false, with the missing names (at most a few, comma-separated) or the
// reason the files could not be read in `missing`.
bool gamebuild_check_exports(const char *library, const char *runtime, char *missing, size_t size);
