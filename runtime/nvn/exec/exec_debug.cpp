// The pipeline-key comparison (see exec_debug.h).
#include "nvn/exec/exec_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nvn/vulkan/shaders/vk_pipe_key.h"

namespace {

// Appends to a text while it has room; `at` is where the text ends.
struct diff_text {
  char *text;
  // `at` stays at most `size` - 1 once anything is written, which keeps room for the terminating
  // zero that vsnprintf writes.
  size_t size, at;
  // Counts calls to add, including those that find no room, so the result of pk_diff does not
  // depend on the size of the text.
  int n = 0;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    n++;
    if (!text || at + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int w = vsnprintf(text + at, size - at, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted. With size 16, `at` 10 and w 9, 19
    // is past the end, so `at` becomes 15 and later calls only count.
    if (w > 0) at = at + size_t(w) < size ? at + size_t(w) : size - 1;
  }
};

// -1 stands for a key without a program, which keeps the null case printable.
int ready_of(const program_rec *p) { return p ? rec_state_load(&p->state) : -1; }

}  // namespace

int pk_diff(const pipeline_key *a, const pipeline_key *b, char *text, size_t size) {
  // A null text gets size 0, so the comparison still runs and only counts.
  diff_text d{text, text ? size : 0, 0};
  if (text && size) text[0] = 0;
  if (a->program != b->program)
    d.add(" program %p/%p (ready %d/%d);", static_cast<const void *>(a->program), static_cast<const void *>(b->program),
          ready_of(a->program), ready_of(b->program));
  if (a->ncolor != b->ncolor) d.add(" ncolor %u/%u;", a->ncolor, b->ncolor);
  // Slots at or past ncolor are compared too, so a leftover format in an unused slot counts as a
  // difference.
  for (int i = 0; i < PIPE_MAX_COLOR; i++)
    if (a->color_fmt[i] != b->color_fmt[i]) d.add(" color%d %d/%d;", i, int(a->color_fmt[i]), int(b->color_fmt[i]));
  if (a->depth_fmt != b->depth_fmt) d.add(" depth %d/%d;", int(a->depth_fmt), int(b->depth_fmt));
  if (a->stencil_fmt != b->stencil_fmt) d.add(" stencil %d/%d;", int(a->stencil_fmt), int(b->stencil_fmt));
  if (a->samples != b->samples) d.add(" samples %u/%u;", a->samples, b->samples);
  if (a->attr_mask != b->attr_mask) d.add(" attr_mask %#x/%#x;", a->attr_mask, b->attr_mask);
  for (int i = 0; i < PIPE_MAX_ATTRS; i++) {
    if (a->attr_fmt[i] != b->attr_fmt[i]) d.add(" attr%d fmt %u/%u;", i, a->attr_fmt[i], b->attr_fmt[i]);
    if (a->attr_off[i] != b->attr_off[i]) d.add(" attr%d off %u/%u;", i, a->attr_off[i], b->attr_off[i]);
    if (a->attr_binding[i] != b->attr_binding[i])
      d.add(" attr%d bind %u/%u;", i, a->attr_binding[i], b->attr_binding[i]);
  }
  if (a->binding_mask != b->binding_mask) d.add(" streams %#x/%#x;", a->binding_mask, b->binding_mask);
  for (int i = 0; i < PIPE_MAX_BINDINGS; i++) {
    if (a->stride[i] != b->stride[i]) d.add(" stride%d %u/%u;", i, a->stride[i], b->stride[i]);
    if (a->divisor[i] != b->divisor[i]) d.add(" divisor%d %u/%u;", i, a->divisor[i], b->divisor[i]);
  }
  for (int i = 0; i < PIPE_MAX_COLOR; i++) {
    // Blend state is reported without its values; each differing slot still adds one to the count.
    if (a->blend[i] != b->blend[i]) d.add(" blend%d differs;", i);
    if (a->write_mask[i] != b->write_mask[i]) d.add(" write_mask%d %#x/%#x;", i, a->write_mask[i], b->write_mask[i]);
  }
  if (a->blend_mask != b->blend_mask) d.add(" blend_on %#x/%#x;", unsigned(a->blend_mask), unsigned(b->blend_mask));
  if (a->alpha_to_coverage != b->alpha_to_coverage)
    d.add(" a2c %u/%u;", unsigned(a->alpha_to_coverage), unsigned(b->alpha_to_coverage));
  if (a->topology != b->topology) d.add(" topo %u/%u;", unsigned(a->topology), unsigned(b->topology));
  if (a->polygon_fill != b->polygon_fill) d.add(" fill %u/%u;", unsigned(a->polygon_fill), unsigned(b->polygon_fill));
  // The byte scan below runs only when every named field matched, so the result counts either
  // fields or bytes, not a mix.
  if (d.n) return d.n;
  // Bytes no field names (the recolour flag, padding) still tell two keys
  // apart for the table, so a reader sees where.
  const uint8_t *x = reinterpret_cast<const uint8_t *>(a), *y = reinterpret_cast<const uint8_t *>(b);
  // Covers the whole struct, padding included, so 0 is returned only for keys that are identical
  // byte for byte.
  for (size_t i = 0; i < sizeof(pipeline_key); i++)
    if (x[i] != y[i]) d.add(" byte %zu %02x/%02x;", i, unsigned(x[i]), unsigned(y[i]));
  return d.n;
}
