/*
 * Turns a scanned folder tree into an in-memory RomFS image layout and answers reads at any offset
 * of that image. romfs_layout scans the host folder and passes the tree to romfs_layout_tree,
 * which flattens it, gives each entry its table offset, places the file data and only then fills
 * the tables, because entries name each other by those offsets. The finished layout owns its
 * tables and its own copies of the host paths, so it outlives the tree. romfs_layout_read then
 * puts a range together from host files, tables and header.
 */
#include "setup/romfs_layout.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/rt_log.h"

RT_LOG_DEFINE(llog, "[setup] ");

using romfs_tree::file_node;
using romfs_tree::folder_node;
using romfs_tree::tree_lists;

namespace {

constexpr uint32_t DIR_ENTRY = 24;
constexpr uint32_t FILE_ENTRY = 32;

// Stores the lowest byte first whatever the host's byte order, so 0x50 becomes 50 00 00 00. The
// byte-wise store also needs no alignment of `p`.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 and 0 stay as they are.
uint64_t round4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// A null `error` or a zero size drops the message; a long one is cut to fit and still terminated.
// The format attribute lets the compiler check the arguments against `fmt`.
__attribute__((format(printf, 3, 4))) void set_error(char *error, size_t size, const char *fmt, ...) {
  if (!error || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error, size, fmt, ap);
  va_end(ap);
}

// Lets each error path end in one statement. Freeing also zeroes the layout, which is the state
// callers are promised after a failure.
bool fail(romfs_image_layout *layout) {
  romfs_layout_free(layout);
  return false;
}

// Entry offsets for a table of entries of `base` bytes plus the padded name;
// false when the table would outgrow `limit`.
template <typename Node, typename SetOffset>
bool assign_offsets(Node **nodes, int32_t count, uint32_t base, uint64_t limit, uint64_t *table_size,
                    SetOffset set_offset) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < count; i++) {
    // With a base of 24, the names "", "gfx" and "msg" take 24, 28 and 28 bytes, so their offsets
    // are 0, 24 and 52 and the table is 80 bytes long.
    uint64_t entry = base + round4(strlen(nodes[i]->name));
    if (sum + entry > limit) return false;
    set_offset(nodes[i], static_cast<uint32_t>(sum));
    sum += entry;
  }
  *table_size = sum;
  return true;
}

} // namespace

uint32_t romfs_bucket_count(uint32_t n) {
  if (n < 3) return 3;
  // Small counts are only made odd (4 gives 5, 17 stays 17). The search below would reject 17,
  // since it is divisible by a number in the list.
  if (n < 19) return n | 1;
  static const uint32_t primes[] = {2, 3, 5, 7, 11, 13, 17};
  // Counts up from n until no listed prime divides the candidate: 20, 21 and 22 fail on 2, 3 and
  // 2, so n = 20 gives 23.
  for (uint32_t c = n;; c++) {
    bool ok = true;
    for (uint32_t p : primes)
      if (c % p == 0) {
        ok = false;
        break;
      }
    if (ok) return c;
  }
}

// Rotates the hash right by 5 bits before mixing in each name byte. Bytes are taken as unsigned,
// since a sign-extended char would change the upper bits for names with bytes above 0x7F. An empty
// name under parent 0 hashes to 123456789, which lands in bucket 0 of 3.
uint32_t romfs_name_hash(uint32_t parent, const char *name, size_t length) {
  uint32_t h = parent ^ 123456789u;
  for (size_t i = 0; i < length; i++)
    h = ((h >> 5) | (h << 27)) ^ static_cast<unsigned char>(name[i]);
  return h;
}

void romfs_layout_free(romfs_image_layout *layout) {
  if (!layout) return;
  if (layout->file_spans)
    for (int32_t i = 0; i < layout->span_count; i++) free(layout->file_spans[i].host_path);
  free(layout->file_spans);
  free(layout->tables_block);
  memset(layout, 0, sizeof *layout);
}

// Zeroes `layout` without freeing it, so a layout that still owns memory must go through
// romfs_layout_free first. The tree stays the caller's: only the offsets in its nodes are written.
bool romfs_layout_tree(folder_node *root, const char *folder, uint64_t table_limit,
                       romfs_image_layout *layout, char *error, size_t error_size) {
  memset(layout, 0, sizeof *layout);
  tree_lists lists{};
  lists.folders = static_cast<folder_node **>(malloc(sizeof(folder_node *) * 64));
  lists.folder_capacity = 64;
  bool listed = lists.folders != nullptr;
  if (listed) {
    // flatten appends only what lies below the node it is given, so the root is put in by hand.
    // Being first gives it directory offset 0.
    lists.folders[lists.folder_count++] = root;
    listed = romfs_tree::flatten(root, &lists);
  }
  // Frees the two pointer arrays on every return below; the nodes they point to belong to the
  // tree.
  struct lists_guard {
    tree_lists *l;
    ~lists_guard() { romfs_tree::tree_lists_free(l); }
  } guard{&lists};
  if (!listed) {
    set_error(error, error_size, "not enough memory to lay out %s", folder);
    return fail(layout);
  }
  if (lists.file_count == 0) {
    set_error(error, error_size, "no files in %s", folder);
    return fail(layout);
  }

  // Entry offsets are 32-bit and 0xFFFFFFFF means none, so each entry table
  // must stay within the limit.
  uint64_t dir_table = 0, file_table = 0;
  bool fits = assign_offsets(lists.folders, lists.folder_count, DIR_ENTRY, table_limit, &dir_table,
                             [](folder_node *d, uint32_t o) { d->dir_table_offset = o; }) &&
              assign_offsets(lists.files, lists.file_count, FILE_ENTRY, table_limit, &file_table,
                             [](file_node *f, uint32_t o) { f->file_table_offset = o; });
  if (!fits) {
    set_error(error, error_size, "too many entries in %s for a RomFS image", folder);
    return fail(layout);
  }

  uint64_t data_end = 0;
  bool data_fits = true;
  for (int32_t i = 0; i < lists.file_count && data_fits; i++) {
    // Each file starts at the next multiple of 16 after the previous one: a 20-byte file at 0 puts
    // the next at 32. An empty file takes no room, so the file after it can share its offset. An
    // overflow ends the loop before a wrapped offset is used.
    uint64_t start;
    if (__builtin_add_overflow(data_end, 15, &start)) data_fits = false;
    start &= ~uint64_t{15};
    lists.files[i]->data_offset = start;
    if (__builtin_add_overflow(start, lists.files[i]->size, &data_end)) data_fits = false;
  }
  uint32_t dir_buckets = romfs_bucket_count(static_cast<uint32_t>(lists.folder_count));
  uint32_t file_buckets = romfs_bucket_count(static_cast<uint32_t>(lists.file_count));
  uint64_t dir_hash = 4ull * dir_buckets, file_hash = 4ull * file_buckets;
  uint64_t tables_offset = 0, tables_size = dir_hash + dir_table + file_hash + file_table, image_size = 0;
  // File offsets count from the data area, so its start in the image is added before rounding up
  // to 4: data ending at 37 gives 512 + 37 = 549, and the tables begin at 552.
  if (data_fits) data_fits = !__builtin_add_overflow(data_end, ROMFS_DATA_OFFSET + 3, &tables_offset);
  tables_offset &= ~uint64_t{3};
  if (data_fits) data_fits = !__builtin_add_overflow(tables_offset, tables_size, &image_size);
  if (!data_fits) {
    set_error(error, error_size, "too much data in %s for a RomFS image", folder);
    return fail(layout);
  }

  // Zeroed memory matters here: the padding after each name is never written and has to read as
  // zeros.
  uint8_t *block = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(tables_size)));
  romfs_file_span *spans =
      static_cast<romfs_file_span *>(calloc(static_cast<size_t>(lists.file_count), sizeof(romfs_file_span)));
  // Both pointers are stored before the check, so that fail frees the one that was allocated when
  // the other was not.
  layout->tables_block = block;
  layout->file_spans = spans;
  if (!block || !spans) {
    set_error(error, error_size, "not enough memory to lay out %s", folder);
    return fail(layout);
  }
  uint8_t *dh = block, *dt = dh + dir_hash, *fh = dt + dir_table, *ft = fh + file_hash;
  // Filling with 0xFF makes every bucket read as ROMFS_NONE, which is an empty chain.
  memset(dh, 0xFF, static_cast<size_t>(dir_hash));
  memset(fh, 0xFF, static_cast<size_t>(file_hash));

  for (int32_t i = 0; i < lists.folder_count; i++) {
    folder_node *d = lists.folders[i];
    uint8_t *e = dt + d->dir_table_offset;
    // The root has no parent node and names itself, since its own offset is 0.
    uint32_t parent = d->parent ? d->parent->dir_table_offset : 0;
    // flatten appends the subfolders of one folder together, in name order.
    uint32_t sibling = ROMFS_NONE;
    if (d->parent && i + 1 < lists.folder_count && lists.folders[i + 1]->parent == d->parent)
      sibling = lists.folders[i + 1]->dir_table_offset;
    size_t len = strlen(d->name);
    uint32_t bucket = romfs_name_hash(parent, d->name, len) % dir_buckets;
    put32(e + 0x00, parent);
    put32(e + 0x04, sibling);
    // Only the first subfolder and the first file are recorded; the others are reached through the
    // sibling field of each entry.
    put32(e + 0x08, d->subfolder_count ? d->subfolders[0]->dir_table_offset : ROMFS_NONE);
    put32(e + 0x0C, d->file_count ? d->files[0]->file_table_offset : ROMFS_NONE);
    // Pushes the entry onto the front of its bucket's chain: the old head becomes this entry's
    // next link, then the bucket points here. Swapping the two steps would link the entry to
    // itself. The first entry in a bucket inherits ROMFS_NONE, which ends the chain.
    memcpy(e + 0x10, dh + 4 * bucket, 4);
    put32(dh + 4 * bucket, d->dir_table_offset);
    put32(e + 0x14, static_cast<uint32_t>(len));
    memcpy(e + DIR_ENTRY, d->name, len);
  }
  for (int32_t i = 0; i < lists.file_count; i++) {
    file_node *f = lists.files[i];
    uint8_t *e = ft + f->file_table_offset;
    folder_node *p = f->parent;
    // ... and the files of one folder together, in name order.
    uint32_t sibling = ROMFS_NONE;
    if (i + 1 < lists.file_count && lists.files[i + 1]->parent == p)
      sibling = lists.files[i + 1]->file_table_offset;
    size_t len = strlen(f->name);
    // The parent's directory offset goes into the hash, so equal file names in different folders
    // usually land in different buckets.
    uint32_t bucket = romfs_name_hash(p->dir_table_offset, f->name, len) % file_buckets;
    put32(e + 0x00, p->dir_table_offset);
    put32(e + 0x04, sibling);
    put64(e + 0x08, f->data_offset);
    put64(e + 0x10, f->size);
    memcpy(e + 0x18, fh + 4 * bucket, 4);
    put32(fh + 4 * bucket, f->file_table_offset);
    put32(e + 0x1C, static_cast<uint32_t>(len));
    memcpy(e + FILE_ENTRY, f->name, len);
  }

  uint8_t *h = layout->image_head;
  put64(h + 0x00, ROMFS_HEADER_SIZE);
  // Four pairs of offset and size follow in image order, each table starting where the one before
  // it ends.
  put64(h + 0x08, tables_offset);
  put64(h + 0x10, dir_hash);
  put64(h + 0x18, tables_offset + dir_hash);
  put64(h + 0x20, dir_table);
  put64(h + 0x28, tables_offset + dir_hash + dir_table);
  put64(h + 0x30, file_hash);
  put64(h + 0x38, tables_offset + dir_hash + dir_table + file_hash);
  put64(h + 0x40, file_table);
  put64(h + 0x48, ROMFS_DATA_OFFSET);
  layout->tables_offset = tables_offset;
  layout->tables_size = tables_size;
  layout->image_size = image_size;

  for (int32_t i = 0; i < lists.file_count; i++) {
    file_node *f = lists.files[i];
    // Spans use image offsets while the file table keeps offsets within the data area: a file at
    // data offset 32 has its span at 0x220.
    spans[i].image_offset = ROMFS_DATA_OFFSET + f->data_offset;
    spans[i].size = f->size;
    spans[i].host_path = strdup(f->host_path);
    // Counted before the check, so fail frees the paths copied so far; the failed one is null,
    // which free accepts.
    layout->span_count = i + 1;
    if (!spans[i].host_path) {
      set_error(error, error_size, "not enough memory to lay out %s", folder);
      return fail(layout);
    }
  }
  return true;
}

bool romfs_layout(const char *folder, romfs_image_layout *layout, char *error, size_t error_size) {
  memset(layout, 0, sizeof *layout);
  bool oom = false;
  folder_node *root = romfs_tree::scan(folder, "", nullptr, 0, &oom);
  if (!root) {
    if (oom) set_error(error, error_size, "not enough memory to lay out %s", folder);
    else set_error(error, error_size, "can't read %s", folder);
    return false;
  }
  // The tree can go right after this call, as the layout copied the paths it needs.
  bool ok = romfs_layout_tree(root, folder, 0xFFFFFFFFull, layout, error, error_size);
  romfs_tree::free_tree(root);
  return ok;
}

bool romfs_layout_read(const romfs_image_layout *layout, uint64_t offset, void *out, size_t size) {
  uint8_t *dst = static_cast<uint8_t *>(out);
  if (size == 0) return true;
  uint64_t end;
  // A range that would run past the largest 64-bit offset is cut there instead of wrapping to a
  // small end.
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(size), &end)) end = UINT64_MAX;

  // Intersects [lo, hi) with the requested range and gives the result in image offsets; false when
  // they share no byte, which also drops empty files.
  auto overlap = [&](uint64_t lo, uint64_t hi, uint64_t *a, uint64_t *b) {
    *a = lo > offset ? lo : offset;
    *b = hi < end ? hi : end;
    return *a < *b;
  };
  uint64_t a, b;
  // Only what no file fills is zeroed, so small reads don't pay for clearing
  // the whole buffer; the head and tables are copied over their zeros last.
  size_t filled = 0;  // bytes of dst written so far
  auto zero_to = [&](size_t rel) {
    if (rel > filled) memset(dst + filled, 0, rel - filled);
    if (rel > filled) filled = rel;
  };

  // The first span that ends after `offset`: spans rise and don't overlap.
  int32_t lo = 0, hi = layout->span_count;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    const romfs_file_span &s = layout->file_spans[mid];
    // A span of 20 bytes at 0x200 ends at 0x214, so a read from 0x214 starts with the span after
    // it and the gap between them comes out as zeros.
    if (s.image_offset + s.size <= offset) lo = mid + 1;
    else hi = mid;
  }
  for (int32_t i = lo; i < layout->span_count && layout->file_spans[i].image_offset < end; i++) {
    const romfs_file_span &s = layout->file_spans[i];
    if (!overlap(s.image_offset, s.image_offset + s.size, &a, &b)) continue;
    zero_to(static_cast<size_t>(a - offset));
    int fd = open(s.host_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      RT_LOG_CAPPED(10, llog, "romfs: can't open %s (%s)\n", s.host_path, strerror(errno));
      zero_to(size);
      return false;
    }
    uint64_t pos = a;
    while (pos < b) {
      ssize_t n = pread(fd, dst + (pos - offset), static_cast<size_t>(b - pos),
                        static_cast<off_t>(pos - s.image_offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        RT_LOG_CAPPED(10, llog, "romfs: can't read %s (%s)\n", s.host_path, strerror(errno));
        close(fd);
        // Keeps the bytes already read and zeroes the rest, so the caller's buffer is fully
        // written even when the result is false.
        filled = static_cast<size_t>(pos - offset);
        zero_to(size);
        return false;
      }
      if (n == 0) break; // shrank since the scan: the rest reads as zeros
      pos += static_cast<uint64_t>(n);
    }
    close(fd);
    // After a short file `filled` stops at the last byte read, and zero_to clears the rest of this
    // span's share.
    filled = static_cast<size_t>(pos - offset);
    zero_to(static_cast<size_t>(b - offset));
  }
  // Clears what lies behind the last span, including any part of the range beyond the end of the
  // image; such a read still succeeds.
  zero_to(size);
  if (overlap(0, sizeof layout->image_head, &a, &b))
    memcpy(dst + (a - offset), layout->image_head + a, static_cast<size_t>(b - a));
  if (layout->tables_block &&
      overlap(layout->tables_offset, layout->tables_offset + layout->tables_size, &a, &b))
    memcpy(dst + (a - offset), layout->tables_block + (a - layout->tables_offset), static_cast<size_t>(b - a));
  return true;
}
