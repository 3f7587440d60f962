// Helpers of the file-system tests: scratch folders, whole-file reads and
// writes, and the host's own tools (sha256sum, find) as references.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A new empty folder under the temporary folder.
std::string fs_test_folder(const char *tag);
void fs_test_write(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> fs_test_read(const std::string &path);
bool fs_test_exists(const std::string &path);
// Output of a command run through /bin/sh (the arguments are ours, quoted).
std::string fs_test_run(const std::string &command);
// sha256sum's digest of a file ("" when it fails).
std::string fs_test_sha256(const std::string &path);
// Deterministic bytes for a seed.
std::vector<uint8_t> fs_test_bytes(size_t size, uint32_t seed);

// A RomFS image built in memory, the way the console's tools lay one out
// (header, directory and file hash tables, directory and file tables, file
// data), holding a file for each path (components joined by "/"); file i
// holds fs_test_bytes(size_of(i), i). Folders are made from the paths.
std::vector<uint8_t> fs_test_romfs_image(const std::vector<std::string> &paths, size_t (*size_of)(size_t));
