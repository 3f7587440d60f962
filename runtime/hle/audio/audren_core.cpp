// The audio renderer's records: open parameters, limits and lifetime.
#include "hle/audio/audren_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t at32(const uint8_t *data, uint32_t size, uint32_t off) {
  uint32_t v = 0;
  if (off + 4 <= size) memcpy(&v, data + off, 4);
  return v;
}

template <typename T>
T *zeroed(size_t count) {
  return static_cast<T *>(calloc(count, sizeof(T)));
}

}  // namespace

void audren_params_read(const uint8_t *data, uint32_t size, audren_params *p) {
  p->sample_rate = at32(data, size, 0x00);
  p->samples_per_frame = at32(data, size, 0x04);
  p->mix_buffers = at32(data, size, 0x08);
  p->sub_mixes = at32(data, size, 0x0C);
  p->voices = at32(data, size, 0x10);
  p->sinks = at32(data, size, 0x14);
  p->effects = at32(data, size, 0x18);
  p->perf_frames = at32(data, size, 0x1C);
  p->splitters = at32(data, size, 0x24);
  p->revision = at32(data, size, 0x30);
}

audren_init_result audren_core_init(audren_core *r, const audren_params *p, const audren_mem *mem, char *why,
                                    size_t why_size) {
  memset(r, 0, sizeof *r);
  // A renderer that cannot be rendered is refused here rather than left to
  // divide by its rate, spin on empty frames or overrun the frame scratch.
  const char *bad = nullptr;
  if (p->sample_rate == 0)
    bad = "sample rate 0";
  else if (p->samples_per_frame == 0)
    bad = "0 samples per frame";
  else if (p->samples_per_frame > AUDREN_MAX_FRAME)
    bad = "more samples per frame than the mixer holds (4096)";
  else if (p->voices == 0)
    bad = "voice capacity 0";
  else if (p->sub_mixes == UINT32_MAX)
    bad = "sub-mix count too large";
  if (bad) {
    snprintf(why, why_size, "%s", bad);
    return AUDREN_INIT_BAD_PARAMS;
  }
  // Mix and effect records are allocated whole at open and walked every
  // frame; counts no game could use would only exhaust memory or stall the
  // render thread, so they are refused as out of resources.
  const uint64_t records = (uint64_t(p->sub_mixes) + 1) * sizeof(audren_mix) +
                           uint64_t(p->effects ? p->effects : 1) * (sizeof(audren_effect) + sizeof(uint32_t));
  if (records > AUDREN_MAX_RECORD_BYTES) {
    snprintf(why, why_size, "%u mixes and %u effects need more than %u MiB of records", p->sub_mixes + 1, p->effects,
             AUDREN_MAX_RECORD_BYTES >> 20);
    return AUDREN_INIT_NO_MEMORY;
  }
  r->p = *p;
  r->voice_capacity = p->voices < AUDREN_MAX_VOICES ? p->voices : AUDREN_MAX_VOICES;
  r->mix_count = p->sub_mixes + 1;
  r->effect_slots = p->effects ? p->effects : 1;
  r->state = 1;
  r->out_channels = 2;
  if (mem) r->mem = *mem;
  r->voices = zeroed<audren_voice>(r->voice_capacity);
  r->chmix = zeroed<audren_channel_mix>(r->voice_capacity);
  r->chans = zeroed<audren_channel>(r->voice_capacity);
  r->mixes = zeroed<audren_mix>(r->mix_count);
  r->effects = zeroed<audren_effect>(r->effect_slots);
  r->fx_order = zeroed<uint32_t>(r->effect_slots);
  r->src = zeroed<int16_t>(AUDREN_HISTORY + AUDREN_MAX_FRAME);
  r->res = zeroed<float>(size_t(AUDREN_MAX_FRAME) * AUDREN_BATCH_CHANNELS);
  r->out = zeroed<float>(size_t(AUDREN_MAX_FRAME) * AUDREN_MAX_CHANNELS);
  if (!r->voices || !r->chmix || !r->chans || !r->mixes || !r->effects || !r->fx_order || !r->src || !r->res ||
      !r->out) {
    audren_core_free(r);
    snprintf(why, why_size, "no memory for %u mixes and %u effects", p->sub_mixes + 1, p->effects);
    return AUDREN_INIT_NO_MEMORY;
  }
  return AUDREN_INIT_OK;
}

void audren_core_free(audren_core *r) {
  if (r->mixes)
    for (uint32_t i = 0; i < r->mix_count; i++) free(r->mixes[i].buf);
  if (r->effects)
    for (uint32_t i = 0; i < r->effect_slots; i++) fx_free(&r->effects[i]);
  free(r->voices);
  free(r->chmix);
  free(r->chans);
  free(r->mixes);
  free(r->effects);
  free(r->fx_order);
  free(r->src);
  free(r->res);
  free(r->out);
  memset(r, 0, sizeof *r);
}
