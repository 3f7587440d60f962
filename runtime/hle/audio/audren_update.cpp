// The renderer's update request and response.
#include "hle/audio/audren_update.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hle/audio/audren_dsp.h"
#include "hle/audio/audren_fx.h"
#include "platform/rt_log.h"

// Turns one request into changes to the renderer's voices, channel volumes, effects, mixes and
// sink, and fills the response as it goes. audren_update cuts the input into sections by the sizes
// in its header, then walks them in turn while a writer's cursor moves through the response.
// Channel volumes are taken in before voices, and effects are sorted once their records are read.
// Misplaced sections come out empty, so the helpers that parse one entry can take its bytes as
// present.
RT_LOG_DEFINE(ulog, "[audren] ");

namespace {

// A section of the input: its bytes, or none when it does not lie wholly
// inside the buffer.
struct section {
  const uint8_t *p = nullptr;
  uint64_t size = 0;
};

// The offset is checked against the buffer size first, so the subtraction cannot wrap. In a
// 100-byte buffer, offset 90 with size 20 comes back empty, since only 10 bytes are left.
section section_at(const uint8_t *in, uint64_t in_size, int64_t off, uint64_t size) {
  if (off < 0 || uint64_t(off) > in_size || size > in_size - uint64_t(off)) return {};
  return {in + off, size};
}

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
int16_t rds16(const uint8_t *p) {
  int16_t v;
  memcpy(&v, p, 2);
  return v;
}
float rdf(const uint8_t *p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}

// The bounded response buffer. A write that does not fit whole is dropped, and with no output
// buffer size is 0, so fits fails from the start. The caller moves cur.
struct writer {
  uint8_t *p;
  uint64_t size;
  uint64_t cur = AUDREN_HEADER_SIZE;
  bool fits(uint64_t n) const { return cur <= size && n <= size - cur; }
  void put(uint64_t at, const void *v, uint64_t n) {
    if (at <= size && n <= size - at) memcpy(p + at, v, n);
  }
  void put32(uint64_t at, uint32_t v) { put(at, &v, 4); }
};

bool log_on() {
  const char *v = getenv("CORVHOST_AUDIO_LOG");
  return v && *v;
}
bool wavebuf_log_on() {
  static const bool on = log_on();
  return on;
}
bool dump_wavebuf_on() {
  static const bool on = [] {
    const char *v = getenv("CORVHOST_AUDIO_DUMPWB");
    return v && *v;
  }();
  return on;
}

// Process-wide, as the once-only warnings and the log copies are.
std::atomic<uint32_t> g_fx_types_seen{0};
std::atomic<bool> g_wavebuf_dumped{false};
uint8_t g_fx_logged[16][FX_ENTRY_SIZE];

void log_wavebuf(const audren_core *r, uint32_t vi, uint32_t k, const audren_voice *v) {
  const audren_wavebuf *w = &v->wb[k];
  ulog(
      "f%llu v%ld wb%d fmt %u rate %u ch %u pitch %.3f vol %.3f mix %d res %u addr %llx size %llx [%u,%u) loop %u/%d "
      "eos %u ctx %llx ds %llx\n",
      (unsigned long long)r->frames_rendered, long(vi), int(k), v->format, v->sample_rate, v->channels, v->pitch,
      v->volume, v->mix_id, v->res_ids[0], (unsigned long long)w->addr, (unsigned long long)w->size, uint32_t(w->start),
      uint32_t(w->end), w->loop, w->loop_count, w->eos, (unsigned long long)w->ctx_addr,
      (unsigned long long)v->coef_addr);
  if (const uint8_t *c = v->coef_addr ? audren_mem_at(&r->mem, v->coef_addr, 38) : nullptr) {
    std::string line;
    char part[16];
    for (int i = 0; i < 19; i++) {
      snprintf(part, sizeof part, " %d", rds16(c + i * 2));
      line += part;
    }
    ulog("  coefs v%ld:%s\n", long(vi), line.c_str());
  }
}

// The first large ADPCM buffer with a table, for offline listening.
void dump_wavebuf(const audren_core *r, const audren_voice *v, const audren_wavebuf *w) {
  if (v->format != AUDREN_ADPCM || w->size <= (1u << 20) || !v->coef_addr) return;
  const uint8_t *table = audren_mem_at(&r->mem, v->coef_addr, 32);
  const uint8_t *data = audren_mem_at(&r->mem, w->addr, w->size);
  // The exchange is tested last, so a buffer whose memory cannot be read does not use up the one
  // dump.
  if (!table || !data || g_wavebuf_dumped.exchange(true)) return;
  int16_t ctx[3] = {};
  if (const uint8_t *c = w->ctx_addr ? audren_mem_at(&r->mem, w->ctx_addr, 6) : nullptr) memcpy(ctx, c, 6);
  FILE *f = fopen("build/wb_dump.bin", "wb");
  if (!f) return;
  // The table follows these 16 bytes, then the three context values (zero without a context
  // address), then the data from byte 54.
  const uint32_t head[4] = {uint32_t(w->size), uint32_t(w->start), uint32_t(w->end), w->ctx_addr ? 1u : 0u};
  fwrite(head, 4, 4, f);
  fwrite(table, 1, 32, f);
  fwrite(ctx, 2, 3, f);
  fwrite(data, 1, w->size, f);
  fclose(f);
  ulog("dumped wave buffer %llx (%llx bytes) ds %llx ctx %d %d %d\n", (unsigned long long)w->addr,
       (unsigned long long)w->size, (unsigned long long)v->coef_addr, ctx[0], ctx[1], ctx[2]);
}

void update_voice(audren_core *r, uint32_t vi, const uint8_t *e, uint8_t *out_entry) {
  audren_voice *v = &r->voices[vi];
  const bool is_new = e[0x08] != 0;
  // A new voice starts from a cleared record, so a filter that is on from the outset counts as
  // newly switched on below. Slots marked as handed over hold no buffer still waiting to be taken.
  if (is_new) {
    memset(v, 0, sizeof *v);
    v->mix_id = -1;
    v->splitter_id = UINT32_MAX;
    for (audren_wavebuf &w : v->wb) w.handed_over = 1;
    v->fresh = 1;
    v->play_state = AUDREN_STOPPED;
  }
  v->in_use = 1;
  switch (e[0x0A]) {
    case 0: v->play_state = AUDREN_PLAYING; break;
    case 1:
      // A stop repeated to a voice that has already stopped must not turn it back into a pending
      // request.
      if (v->play_state != AUDREN_STOPPED) v->play_state = AUDREN_STOP_REQUESTED;
      break;
    case 2: v->play_state = AUDREN_PAUSED; break;
    default: break;
  }
  v->format = e[0x0B];
  v->sample_rate = rd32(e + 0x0C);
  v->channels = uint8_t(std::min<uint32_t>(rd32(e + 0x18), AUDREN_MAX_CHANNELS));
  v->pitch = rdf(e + 0x1C);
  v->volume = rdf(e + 0x20);
  v->wavebuf_count = rd32(e + 0x3C);
  v->coef_addr = rd64(e + 0x48);
  v->mix_id = int32_t(rd32(e + 0x58));
  v->splitter_id = rd32(e + 0x5C);
  for (uint32_t c = 0; c < AUDREN_MAX_CHANNELS; c++) v->res_ids[c] = rd32(e + 0x140 + c * 4);
  memcpy(&v->flags, e + 0x15C, 2);
  v->flush_count += e[0x159];
  if (e[0x158]) v->dropped = 0;

  for (int f = 0; f < 2; f++) {
    const uint8_t *b = e + 0x24 + f * 12;
    // Only the change from off to on raises bq_reset; a filter that stays on through later updates
    // does not raise it again.
    if (b[0] && !v->bq_enabled[f]) {
      v->bq_reset[f] = 1;
      if (log_on())
        ulog("v%ld biquad%d on: %d %d %d / %d %d\n", long(vi), f, rds16(b + 2), rds16(b + 4), rds16(b + 6),
             rds16(b + 8), rds16(b + 10));
    }
    v->bq_enabled[f] = b[0];
    // Coefficients are 16-bit fixed point with 14 fraction bits: 16384 becomes 1.0, 8192 becomes
    // 0.5 and -32768 becomes -2.0.
    for (int i = 0; i < 5; i++) v->bq[f][i] = float(rds16(b + 2 + i * 2)) * (1.0f / 16384.0f);
  }
  if (v->splitter_id != UINT32_MAX && v->mix_id < 0) RT_LOG_ONCE(ulog, "splitter destinations not implemented\n");
  // These channels may have served another voice. Their valid flags must go before the slot loop,
  // which reads them to decide whether a buffer is still held. The modulo keeps the game's ids
  // inside chans.
  if (is_new)
    for (uint32_t c = 0; c < v->channels; c++) memset(r->chans[v->res_ids[c] % r->voice_capacity].valid, 0, 4);

  const audren_channel *first = &r->chans[v->res_ids[0] % r->voice_capacity];
  const char digit = audren_revision_digit(r->p.revision);
  for (uint32_t k = 0; k < AUDREN_WAVEBUFS; k++) {
    audren_wavebuf *slot = &v->wb[k];
    const uint8_t *w = e + 0x60 + k * AUDREN_WAVEBUF_IN;
    // The address goes only once the slot has been handed over and the first channel no longer
    // holds it valid. A buffer still waiting has handed_over 0 and keeps its address.
    if (!first->valid[k] && slot->handed_over) slot->addr = 0;
    // A nonzero byte leaves the slot as it is; copying the entry again would clear handed_over and
    // offer the same buffer twice.
    if (w[0x1A] != 0) continue;
    slot->addr = rd64(w);
    slot->size = rd64(w + 0x08);
    slot->start = int32_t(rd32(w + 0x10));
    slot->end = int32_t(rd32(w + 0x14));
    slot->loop = w[0x18];
    slot->eos = w[0x19];
    slot->loop_count = int32_t(rd32(w + 0x1C));
    slot->ctx_addr = rd64(w + 0x20);
    slot->loop_start = rd32(w + 0x30);
    slot->loop_end = rd32(w + 0x34);
    // For revision digits 0 to 7 the loop count and range just read are overridden, so those input
    // bytes have no effect.
    if (digit >= '0' && digit <= '7') {
      slot->loop_count = -1;
      slot->loop_start = slot->loop_end = 0;
    }
    slot->handed_over = 0;
    if (wavebuf_log_on()) log_wavebuf(r, vi, k, v);
    if (dump_wavebuf_on()) dump_wavebuf(r, v, slot);
  }

  // Only the valid flags were cleared for a new voice, so the channel's played and consumed counts
  // may still be those of its former user.
  if (is_new || v->fresh) return;  // the response entry stays zero
  memcpy(out_entry, &first->played, 8);
  memcpy(out_entry + 8, &first->consumed, 4);
  out_entry[12] = v->dropped;
}

void log_effect(const audren_core *r, uint32_t slot, const uint8_t *e) {
  const uint8_t type = e[0];
  if (type >= 1 && type <= 31) {
    const uint32_t bit = 1u << type;
    // fetch_or returns the bits from before the call, so if two renderers meet a type at once,
    // just one logs it.
    if (!(g_fx_types_seen.fetch_or(bit) & bit))
      ulog("effect type %u used%s: slot %u mix %d enabled %u\n", type,
           type >= FX_TYPE_DELAY && type <= FX_TYPE_I3DL2 ? "" : " (not implemented)", slot, int32_t(rd32(e + 4)),
           e[2]);
  }
  if (slot >= 16 || !log_on() || memcmp(g_fx_logged[slot], e, FX_ENTRY_SIZE) == 0) return;
  memcpy(g_fx_logged[slot], e, FX_ENTRY_SIZE);
  std::string line;
  char part[16];
  for (int i = 0; i < 28; i++) {
    snprintf(part, sizeof part, " %08x", rd32(e + i * 4));
    line += part;
  }
  ulog("f%llu effect %u:%s\n", (unsigned long long)r->frames_rendered, slot, line.c_str());
}

// Lists the slots whose order value is below the effect count. The stable sort keeps equal values
// in slot order: four slots with orders 2, 0, 9, 0 give slots 1, 3, 0 and a count of 3.
void order_effects(audren_core *r) {
  uint32_t n = 0;
  for (uint32_t s = 0; s < r->p.effects; s++)
    if (r->effects[s].order < r->p.effects) r->fx_order[n++] = s;
  std::stable_sort(r->fx_order, r->fx_order + n,
                   [r](uint32_t a, uint32_t b) { return r->effects[a].order < r->effects[b].order; });
  r->fx_order_count = n;
}

void update_mix(audren_core *r, int64_t index, const uint8_t *e) {
  if (index < 0 || uint64_t(index) >= r->mix_count) return;
  audren_mix *m = &r->mixes[index];
  m->volume = rdf(e);
  m->buffer_count = std::min<uint32_t>(rd32(e + 0x08), AUDREN_MIX_BUFFERS);
  m->in_use = e[0x0C];
  m->dest = int32_t(rd32(e + 0x924));
  m->dest_splitter = rd32(e + 0x928);
  memcpy(m->matrix, e + 0x24, sizeof m->matrix);
  // The sample buffer is allocated at a mix's first update and then kept, so the routing is logged
  // once. After a failed allocation buf stays null and the next update tries again.
  if (m->buf) return;
  m->buf = static_cast<float *>(calloc(size_t(AUDREN_MIX_BUFFERS) * r->p.samples_per_frame, sizeof(float)));
  if (!m->buf) return;
  std::string line;
  char part[48];
  for (uint32_t s = 0; s < AUDREN_MIX_BUFFERS; s++)
    for (uint32_t d = 0; d < AUDREN_MIX_BUFFERS; d++)
      if (m->matrix[s][d] != 0) {
        snprintf(part, sizeof part, " %u>%u=%.3f", s, d, m->matrix[s][d]);
        line += part;
      }
  ulog("mix %d used %u vol %.3f bufs %u dest %d:%s\n", int(index), m->in_use, m->volume, m->buffer_count, m->dest,
       line.c_str());
}

}  // namespace

void audren_update(audren_core *r, const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size) {
  uint32_t head[16] = {};
  if (in && in_size) memcpy(head, in, std::min<uint64_t>(in_size, sizeof head));
  // The header names the voices before their channel resources, though the
  // resources come first in the buffer.
  const uint32_t behaviour_size = head[0x04 / 4], pool_size = head[0x08 / 4];
  const uint32_t voice_size = head[0x0C / 4], res_size = head[0x10 / 4];
  const uint32_t fx_size = head[0x14 / 4], mix_size = head[0x18 / 4], sink_size = head[0x1C / 4];
  const uint32_t perf_size = head[0x20 / 4], total = head[0x3C / 4];

  // Front sections follow the header in order, the behaviour section first;
  // the mix, sink and performance sections are found back from the total
  // size. Sums are 64-bit.
  const int64_t pool_off = int64_t(AUDREN_HEADER_SIZE) + behaviour_size, res_off = pool_off + pool_size;
  const int64_t voice_off = res_off + res_size;
  const int64_t fx_off = voice_off + voice_size, split_off = fx_off + fx_size;
  // With a total of 0x1000 and sizes 0x40, 0x140 and 0x930, performance starts at 0xFC0, sinks at
  // 0xE80 and mixes at 0x550. A total too small for its sections gives a negative offset, which
  // section_at turns into an empty section.
  const int64_t perf_off = int64_t(total) - perf_size, sink_off = perf_off - sink_size, mix_off = sink_off - mix_size;
  const section pools = section_at(in, in_size, pool_off, pool_size);
  const section res = section_at(in, in_size, res_off, res_size);
  const section voices = section_at(in, in_size, voice_off, voice_size);
  const section fx = section_at(in, in_size, fx_off, fx_size);
  const section mixes = section_at(in, in_size, mix_off, mix_size);
  const section sinks = section_at(in, in_size, sink_off, sink_size);
  const section perf = section_at(in, in_size, perf_off, perf_size);

  if (out && out_size) memset(out, 0, out_size);
  writer w{out, out ? out_size : 0};
  w.put32(0x00, head[0]);

  const uint64_t pool_count = pools.size / AUDREN_POOL_IN;
  for (uint64_t i = 0; i < pool_count && w.fits(16); i++, w.cur += 16) {
    uint32_t state = rd32(pools.p + i * AUDREN_POOL_IN + 0x10);
    if (state == 2)
      state = 3;
    else if (state == 4)
      state = 5;
    w.put32(w.cur, state);
  }
  w.put32(0x08, uint32_t(pool_count * 16));

  const uint64_t res_count = std::min<uint64_t>(res.size / AUDREN_RES_IN, r->voice_capacity);
  for (uint64_t i = 0; i < res_count; i++) {
    const uint8_t *e = res.p + i * AUDREN_RES_IN;
    const uint32_t id = rd32(e);
    // A resource names its own channel, so entries may come in any order. One not in use leaves
    // the stored volumes alone.
    if (id >= r->voice_capacity) continue;
    audren_channel_mix *cm = &r->chmix[id];
    cm->in_use = e[0x64];
    if (cm->in_use) memcpy(cm->vol, e + 0x04, sizeof cm->vol);
  }

  w.put32(0x0C, r->voice_capacity * 16);
  // Each request states anew which voices are in use. A voice with no entry, or with a zero byte
  // at 0x09, stays out of use but keeps its record.
  for (uint32_t v = 0; v < r->voice_capacity; v++) r->voices[v].in_use = 0;
  const uint64_t voice_count = std::min<uint64_t>(voices.size / AUDREN_VOICE_IN, r->voice_capacity);
  // The walk ends when the response has no room for another entry, which is what lets update_voice
  // write straight to its 16 bytes.
  for (uint64_t v = 0; v < voice_count && w.fits(16); v++, w.cur += 16) {
    const uint8_t *e = voices.p + v * AUDREN_VOICE_IN;
    if (e[0x09]) update_voice(r, uint32_t(v), e, out + w.cur);
  }

  const uint64_t fx_count = fx.size / FX_ENTRY_SIZE;
  w.put32(0x14, uint32_t(fx_count * 16));
  for (uint64_t e = 0; e < fx_count && w.fits(16); e++, w.cur += 16) {
    const uint8_t *entry = fx.p + e * FX_ENTRY_SIZE;
    const uint8_t status = entry[2] ? 3 : 4;
    w.put(w.cur, &status, 1);
    // Entries beyond the renderer's effect count get a status but have no record to update.
    if (e >= r->p.effects) continue;
    fx_entry_update(&r->effects[e], entry);
    log_effect(r, uint32_t(e), entry);
  }
  order_effects(r);

  if (r->p.splitters) {
    const section split = section_at(in, in_size, split_off, 4);
    if (split.p && rd32(split.p) == AUDREN_SPLITTER_MAGIC) RT_LOG_ONCE(ulog, "splitter section present (ignored)\n");
  }

  const char digit = audren_revision_digit(r->p.revision);
  // The changed form has a 32-byte head and entries that name their own mix index. It needs both a
  // revision digit outside 0 to 6 and the magic word; otherwise an entry's position is its index.
  const bool changed_form =
      !(digit >= '0' && digit <= '6') && mixes.size >= 32 && rd32(mixes.p) == AUDREN_CHANGED_MIX_MAGIC;
  if (!changed_form) {
    for (uint64_t i = 0; i < mixes.size / AUDREN_MIX_IN; i++) update_mix(r, int64_t(i), mixes.p + i * AUDREN_MIX_IN);
  } else {
    // The stated count is cut to the whole entries present: a 5000-byte section holds 4968 / 2352,
    // so at most 2 are read.
    const uint64_t count = std::min<uint64_t>(rd32(mixes.p + 4), (mixes.size - 32) / AUDREN_MIX_IN);
    for (uint64_t i = 0; i < count; i++) {
      const uint8_t *e = mixes.p + 32 + i * AUDREN_MIX_IN;
      update_mix(r, int32_t(rd32(e + 0x10)), e);
    }
  }

  for (uint64_t i = 0; i < sinks.size / AUDREN_SINK_IN; i++) {
    const uint8_t *e = sinks.p + i * AUDREN_SINK_IN;
    // There is one sink record, so if several entries have type 1 the last one wins.
    if (e[0] != 1) continue;
    r->sink.in_use = e[1];
    r->sink.inputs = uint8_t(std::min<uint32_t>(rd32(e + 0x120), AUDREN_MAX_CHANNELS));
    memcpy(r->sink.input, e + 0x124, AUDREN_MAX_CHANNELS);
  }
  w.put32(0x1C, r->p.sinks * 32);
  w.cur += uint64_t(r->p.sinks) * 32;

  const uint32_t perf_out = perf.size ? 16 : 0;
  w.put32(0x20, perf_out);
  w.put32(0x04, 176);
  w.put32(0x28, 16);
  // The 192 bytes are the 176 and 16 put in the header above. Two pools, four voices, one effect,
  // one sink and no performance section give 64 + 32 + 64 + 16 + 32 + 192 = 400, with the frame
  // count at 384.
  const uint64_t total_out = w.cur + perf_out + 192;
  w.put32(0x3C, uint32_t(total_out));
  if (total_out <= out_size) w.put(total_out - 16, &r->frames_rendered, 8);
}
