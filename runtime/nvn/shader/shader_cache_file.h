// The pipeline-cache tag and the atomic replacement of cache files.
//
// The tag is one line of text naming the runtime version, the shader
// translator's revision, the cache format and the GPU; the Vulkan back end
// keeps it beside its pipeline-cache files and uses a cache only when its
// tag file holds exactly this text. Cache files live under "cache" in the
// data root, which is the working folder.
//
// The shader seen list (shader_seen.h) writes through the same file write.
#pragma once

#include <cstddef>

// "<version> translator <revision> cache <format> | <device text>" into the
// buffer (cut to its size); returns the length of the whole text.
int shader_cache_tag(char *buffer, size_t size, const char *device);

// Whether the file exists and holds exactly the tag (a line end after it is
// a difference).
bool shader_cache_tag_ok(const char *path, const char *tag);

// Replaces the file at `path` (under "cache", which is made when missing)
// with the data: written to a temporary file of a name no other writer uses
// ("<path>.<pid>-<n>.tmp") and synced, then renamed over the old file in one
// step and the folder synced, so a reader, or a run after a crash, finds the
// old file or the new one whole, never a mix. On any failure the temporary file is removed, the old file
// stays, and false is returned.
bool shader_cache_write(const char *path, const void *data, size_t size);

// shader_cache_write of the tag text without its terminating zero.
bool shader_cache_tag_write(const char *path, const char *tag);

// Removes temporary files that writers of `path` left behind when their
// process ended before the rename (their process no longer exists).
// Returns how many were removed.
int shader_cache_clean_temps(const char *path);
