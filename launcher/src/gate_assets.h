// The page's files, compiled into the program Brotli-compressed and looked up
// by their URL path. The table itself is written by the page's build
// (tools/gate_pack.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct EmbeddedAsset {
  const char *path;  // URL path, "/index.html" or "/assets/..."
  const char *mime;
  const uint8_t *data;  // Brotli stream
  size_t size;
  size_t raw_size;
};

std::span<const EmbeddedAsset> embedded_assets();

const EmbeddedAsset *find_asset(std::string_view path);

// The asset's content; none when its stream does not decode to exactly
// raw_size bytes.
std::optional<std::string> asset_content(const EmbeddedAsset &asset);
