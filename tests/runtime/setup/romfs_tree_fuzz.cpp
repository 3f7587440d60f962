// A game-file tree built in memory from arbitrary bytes (folders, files with
// names and sizes, as a scan of the player's folder would find them: sorted
// by name, no name twice in a folder, none beginning with '.'), laid out as
// a RomFS image: a layout either fails with a reason or gives an image whose
// file spans are 16-byte aligned from 0x200 on, in order, apart and before
// the tables, whose tables end the image, and whose head and tables are
// served from memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "setup/romfs_layout.h"
#include "setup/romfs_tree.h"

using romfs_tree::file_node;
using romfs_tree::folder_node;

namespace {

struct reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
};

template <typename T>
void push_sorted(T ***items, int32_t *count, int32_t *cap, T *item) {
  if (*count == *cap) {
    *cap = *cap ? *cap * 2 : 4;
    *items = static_cast<T **>(realloc(*items, sizeof(T *) * size_t(*cap)));
    if (!*items) abort();
  }
  int32_t i = *count;
  while (i > 0 && strcmp((*items)[i - 1]->name, item->name) > 0) {
    (*items)[i] = (*items)[i - 1];
    i--;
  }
  (*items)[i] = item;
  ++*count;
}

bool taken(const folder_node *f, const char *name) {
  for (int32_t i = 0; i < f->subfolder_count; i++)
    if (!strcmp(f->subfolders[i]->name, name)) return true;
  for (int32_t i = 0; i < f->file_count; i++)
    if (!strcmp(f->files[i]->name, name)) return true;
  return false;
}

std::string name_of(reader &r) {
  std::string s;
  const int len = 1 + r.byte() % 12;
  for (int i = 0; i < len; i++) {
    char c = char(r.byte());
    if (c == '/' || c == '\0') c = 'a' + (i % 26);
    s += c;
  }
  if (s[0] == '.') s[0] = '_';
  return s;
}

char *join(const char *folder, const std::string &name) { return strdup((std::string(folder) + "/" + name).c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  const uint8_t limit_byte = r.byte();
  const uint64_t table_limit = (limit_byte & 1) ? uint64_t(1) << 20 : 64 + uint64_t(limit_byte) * 8;
  folder_node *root = static_cast<folder_node *>(calloc(1, sizeof(folder_node)));
  root->name = strdup("");
  root->host_path = strdup("/nonexistent-romfs-fuzz");
  folder_node *at = root;
  int depth = 0;
  while (r.n) {
    const uint8_t op = r.byte();
    if ((op & 3) == 2) {  // up one folder
      if (at->parent) {
        at = at->parent;
        depth--;
      }
      continue;
    }
    const std::string name = name_of(r);
    if (taken(at, name.c_str())) continue;
    if ((op & 3) == 1) {
      if (depth >= romfs_tree::SCAN_MAX_DEPTH) continue;
      folder_node *f = static_cast<folder_node *>(calloc(1, sizeof(folder_node)));
      f->name = strdup(name.c_str());
      f->host_path = join(at->host_path, name);
      f->parent = at;
      push_sorted(&at->subfolders, &at->subfolder_count, &at->subfolder_capacity, f);
      at = f;
      depth++;
    } else {
      file_node *f = static_cast<file_node *>(calloc(1, sizeof(file_node)));
      f->name = strdup(name.c_str());
      f->host_path = join(at->host_path, name);
      f->parent = at;
      f->size = (op & 3) == 3 ? (uint64_t(r.byte()) << 32 | uint64_t(r.byte()) << 8) : r.byte();
      push_sorted(&at->files, &at->file_count, &at->file_capacity, f);
    }
  }
  romfs_image_layout layout;
  char error[256] = "";
  if (!romfs_layout_tree(root, "fuzz", table_limit, &layout, error, sizeof error)) {
    if (!error[0]) abort();
    romfs_tree::free_tree(root);
    return 0;
  }
  uint64_t next = ROMFS_DATA_OFFSET;
  for (int32_t i = 0; i < layout.span_count; i++) {
    const romfs_file_span &s = layout.file_spans[i];
    if (s.image_offset < next || s.image_offset % 16 || !s.host_path) abort();
    next = s.image_offset + s.size;
  }
  if (layout.tables_offset < next || layout.tables_offset % 4) abort();
  if (layout.tables_offset + layout.tables_size != layout.image_size) abort();
  uint64_t head_size;
  memcpy(&head_size, layout.image_head, 8);
  if (head_size != ROMFS_HEADER_SIZE) abort();
  // The head and the tables come from memory: no host file is opened.
  uint8_t head[ROMFS_HEADER_SIZE];
  if (!romfs_layout_read(&layout, 0, head, sizeof head)) abort();
  if (layout.tables_size) {
    std::string tables(layout.tables_size, '\0');
    if (!romfs_layout_read(&layout, layout.tables_offset, tables.data(), tables.size())) abort();
    if (memcmp(tables.data(), layout.tables_block, tables.size()) != 0) abort();
  }
  romfs_layout_free(&layout);
  romfs_tree::free_tree(root);
  return 0;
}
