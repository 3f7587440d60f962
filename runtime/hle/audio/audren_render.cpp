// One audio frame of a renderer.
#include "hle/audio/audren_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "hle/audio/audren_dsp.h"
#include "hle/audio/audren_fx.h"
#include "hle/audio/audren_fx_chain.h"
#include "platform/rt_log.h"

// Renders one frame: voices are decoded, resampled, filtered and added to their mixes, sub-mixes
// are sent on towards mix 0, and mix 0 becomes the interleaved output. Voice channels wait in a
// batch and reach their mix only when flush_batch runs, so the last flush has to come before any
// effect. Channel state is found through a voice's resource ids and may be shared between voices,
// which limits what can wait together. Each voice keeps its last gains so that changes are ramped.
RT_LOG_DEFINE(rlog, "[audren] ");

namespace {

// The modulo keeps any id inside the array, so different ids can meet in one entry.
audren_channel *chan_of(audren_core *r, const audren_voice *v, uint32_t ch) {
  return &r->chans[v->res_ids[ch] % r->voice_capacity];
}
audren_channel_mix *chmix_of(audren_core *r, const audren_voice *v, uint32_t ch) {
  return &r->chmix[v->res_ids[ch] % r->voice_capacity];
}

// Samples of one wave buffer from region position `pos`; fewer than k when
// the data ends first, none when it lies outside guest memory.
uint32_t take(audren_core *r, const audren_voice *v, uint32_t ch, const audren_wavebuf *wb, int64_t pos, uint32_t k,
              int16_t *out, audren_channel *cs) {
  if (k == 0 || pos < 0) return 0;
  const uint8_t *data = audren_mem_at(&r->mem, wb->addr, wb->size);
  if (!data || !wb->addr) return 0;
  const uint64_t nch = v->channels ? v->channels : 1, p = uint64_t(pos);
  switch (v->format) {
    case AUDREN_PCM16: {
      // A frame is one sample for every channel: 4096 bytes of stereo hold 1024. Channel 1 at
      // position 10 then starts at byte (10 * 2 + 1) * 2 = 42.
      const uint64_t frames = wb->size / 2 / nch;
      if (p >= frames) return 0;
      k = uint32_t(std::min<uint64_t>(k, frames - p));
      if (nch == 1) {
        memcpy(out, data + p * 2, size_t(k) * 2);
      } else {
        const uint8_t *from = data + (p * nch + ch) * 2;
        for (uint32_t i = 0; i < k; i++, from += nch * 2) memcpy(&out[i], from, 2);
      }
      return k;
    }
    case AUDREN_PCM_FLOAT: {
      const uint64_t frames = wb->size / 4 / nch;
      if (p >= frames) return 0;
      k = uint32_t(std::min<uint64_t>(k, frames - p));
      for (uint32_t i = 0; i < k; i++) {
        float f;
        memcpy(&f, data + ((p + i) * nch + ch) * 4, 4);
        const float s = f * 32767.0f;
        // s == s fails only for NaN, which becomes silence. The clamp must precede the cast, as
        // converting a float outside int16_t's range is undefined.
        out[i] = s == s ? int16_t(std::clamp(s, -32768.0f, 32767.0f)) : 0;
      }
      return k;
    }
    case AUDREN_ADPCM: {
      const uint8_t *table = audren_mem_at(&r->mem, v->coef_addr, ADPCM_COEFS * 2);
      if (!table || !v->coef_addr) return 0;
      int16_t coefs[ADPCM_COEFS];
      memcpy(coefs, table, sizeof coefs);
      // adpcm_h1 and adpcm_h2 carry the decoder's history from call to call, so samples must be
      // decoded in playing order. k isn't cut to the data here; the decoder is given wb->size
      // instead.
      adpcm_decode(data, wb->size, p, k, coefs, &cs->adpcm_h1, &cs->adpcm_h2, out);
      return k;
    }
    default: return 0;
  }
}

// Process-wide and unlocked, as a diagnostic may be.
double g_hf_total[AUDREN_MAX_VOICES];

bool audio_solo_matches(const audren_render_opts *o, uint32_t voice) {
  return o->solo < 0 || uint32_t(o->solo) == voice;
}

// Voice channels are rendered in batches: each is decoded and resampled
// into a buffer of its own as its voice comes, then the batch's filters run
// side by side (a biquad is one long chain of dependent steps, and four of
// them in one vector cost what one costs alone), then every channel is
// mixed and every voice finished in voice order, so that each mix buffer
// sums exactly what it summed one channel at a time, in the same order.
struct channel_job {
  audren_voice *v;
  uint32_t vi, ch;
  audren_channel *cs;
  audren_mix *dest;
  float *buf;
  bool last;  // the voice's last channel: the voice is finished after it
};
struct channel_batch {
  channel_job jobs[AUDREN_BATCH_CHANNELS];
  uint32_t count;
};

// Makes this frame's gains the starting point of the next ramps. prev_volume belongs to the whole
// voice, so doing this before the last channel is mixed would rob the remaining channels of their
// ramp.
void finish_voice(audren_core *r, audren_voice *v) {
  for (uint32_t ch = 0; ch < v->channels; ch++) {
    audren_channel_mix *cm = chmix_of(r, v, ch);
    memcpy(cm->prev, cm->vol, sizeof cm->vol);
  }
  v->bq_reset[0] = v->bq_reset[1] = 0;
  v->prev_volume = v->volume;
}

// Stage 0 runs over the whole batch before stage 1, so every channel still passes them in order.
// Enabled channels fill up to four lanes: of seven, four run together and then three. A channel
// state may occur only once in a batch, since lanes sharing it would each start from the same old
// values.
void run_filters(channel_batch *b, uint32_t n) {
  for (int f = 0; f < 2; f++) {
    const float *coefs[4];
    float *states[4], *bufs[4];
    uint32_t lanes = 0;
    for (uint32_t k = 0; k < b->count; k++) {
      const channel_job &j = b->jobs[k];
      if (!j.v->bq_enabled[f]) continue;
      if (j.v->bq_reset[f]) j.cs->bq_state[f][0] = j.cs->bq_state[f][1] = 0;
      coefs[lanes] = j.v->bq[f], states[lanes] = j.cs->bq_state[f], bufs[lanes] = j.buf;
      if (++lanes == 4) {
        biquad_run_lanes(coefs, states, bufs, lanes, n);
        lanes = 0;
      }
    }
    if (lanes == 1) biquad_run(coefs[0], states[0], bufs[0], n);
    else if (lanes > 1) biquad_run_lanes(coefs, states, bufs, lanes, n);
  }
}

void flush_batch(audren_core *r, channel_batch *b, const audren_render_opts *opts) {
  const uint32_t n = r->p.samples_per_frame;
  run_filters(b, n);
  // Goertzel's method: a resonator tuned to 19582 Hz runs over the block, and its last two values
  // give the power at that frequency.
  const double hf_coef = opts->hf_report ? 2 * std::cos(2 * M_PI * 19582.0 / r->p.sample_rate) : 0;
  for (uint32_t k = 0; k < b->count; k++) {
    const channel_job &j = b->jobs[k];
    audren_voice *v = j.v;
    if (opts->hf_report) {
      double s1 = 0, s2 = 0;
      for (uint32_t i = 0; i < n; i++) {
        const double s = j.buf[i] + hf_coef * s1 - s2;
        s2 = s1;
        s1 = s;
      }
      g_hf_total[j.vi] += (s1 * s1 + s2 * s2 - hf_coef * s1 * s2) * double(v->volume) * v->volume / n;
    }
    if (j.dest && audio_solo_matches(opts, j.vi)) {
      const audren_channel_mix *cm = chmix_of(r, v, j.ch);
      const uint32_t bufs = std::min<uint32_t>(j.dest->buffer_count, AUDREN_MIX_BUFFERS);
      for (uint32_t d = 0; d < bufs; d++) {
        // At a channel gain of 0.8, a volume going from 1 to 0.5 ramps from 0.8 to 0.4. A gain
        // that has just dropped to 0 still gets its fade; only a pair of zeros is skipped.
        const float now = v->volume * cm->vol[d], before = v->prev_volume * cm->prev[d];
        if (now == 0 && before == 0) continue;
        mix_ramp(j.dest->buf + size_t(d) * n, j.buf, n, before, now);
      }
    }
    // Also reached by a voice without a destination or silenced by solo, so its stored gains stay
    // current.
    if (j.last) finish_voice(r, v);
  }
  b->count = 0;
}

void render_voice(audren_core *r, audren_voice *v, uint32_t vi, const audren_render_opts *opts, channel_batch *b) {
  const uint32_t n = r->p.samples_per_frame;
  audren_mix *dest = nullptr;
  if (v->mix_id >= 0 && uint32_t(v->mix_id) < r->mix_count && r->mixes[v->mix_id].in_use && r->mixes[v->mix_id].buf)
    dest = &r->mixes[v->mix_id];
  double step = double(v->sample_rate) / double(r->p.sample_rate) * double(v->pitch);
  // step is the number of source samples per output sample: 32000 into 48000 at pitch 1 gives
  // 0.667. The negated comparison also catches NaN.
  if (!(step > 0) || step > 8) step = 1.0;
  if (v->channels == 0) {
    finish_voice(r, v);
    return;
  }
  for (uint32_t ch = 0; ch < v->channels; ch++) {
    audren_channel *cs = chan_of(r, v, ch);
    // A channel state that a waiting channel also uses (voices that name
    // one resource share it) must see that channel's filter run first.
    bool shared = b->count == AUDREN_BATCH_CHANNELS;
    for (uint32_t k = 0; k < b->count && !shared; k++) shared = b->jobs[k].cs == cs;
    if (shared) flush_batch(r, b, opts);
    float *buf = r->res + size_t(b->count) * n;
    // frac is the part of a source sample left over from the last frame. With n 240, step 0.75 and
    // frac 0.5, 180.5 samples are due: 180 are decoded and 0.5 is kept.
    const double want = double(cs->frac) + step * n;
    const uint32_t m = want >= double(AUDREN_MAX_FRAME) ? uint32_t(AUDREN_MAX_FRAME) : uint32_t(want);
    memcpy(r->src, cs->hist, sizeof cs->hist);
    const uint32_t got = audren_decode(r, v, ch, cs, m, r->src + AUDREN_HISTORY);
    // When the voice runs dry the rest is silence; otherwise samples of an earlier channel would
    // still lie in r->src and be played.
    std::fill(r->src + AUDREN_HISTORY + got, r->src + AUDREN_HISTORY + m, int16_t(0));
    resample_cubic(r->src, m, cs->frac, step, n, buf);
    const double frac = want - m;
    // If AUDREN_MAX_FRAME capped m, the remainder can be 1 or more, and it is dropped.
    cs->frac = frac >= 0 && frac < 1 ? float(frac) : 0.0f;
    memcpy(cs->hist, r->src + m, sizeof cs->hist);
    b->jobs[b->count++] = {v, vi, ch, cs, dest, buf, ch + 1 == v->channels};
  }
}

void hf_log(audren_core *r) {
  std::string line;
  char part[160];
  for (uint32_t vi = 0; vi < r->voice_capacity; vi++) {
    if (g_hf_total[vi] > 1e6) {
      const audren_voice *v = &r->voices[vi];
      snprintf(part, sizeof part, " v%u=%.0f(%llx bq %d%d %.3f/%.3f fmt %u rate %u pitch %.3f)", vi,
               g_hf_total[vi] / 1e6, (unsigned long long)v->wb[0].addr, v->bq_enabled[0], v->bq_enabled[1], v->bq[1][0],
               v->bq[1][3], v->format, v->sample_rate, v->pitch);
      line += part;
    }
    g_hf_total[vi] = 0;
  }
  rlog("hf f%llu:%s\n", (unsigned long long)r->frames_rendered, line.c_str());
}

// Hops from a sub-mix to the final mix, plus one; at most 64.
uint32_t mix_depth(const audren_core *r, uint32_t k) {
  uint32_t depth = 1, cur = k;
  while (depth < AUDREN_GRAPH_MIXES) {
    const int32_t d = r->mixes[cur].dest;
    if (d <= 0 || uint32_t(d) >= r->mix_count || !r->mixes[d].in_use) break;
    depth++;
    cur = uint32_t(d);
  }
  return depth;
}

void send_mix(audren_core *r, uint32_t k) {
  const uint32_t n = r->p.samples_per_frame;
  const audren_mix *src = &r->mixes[k];
  const int32_t d = src->dest;
  if (d < 0 || uint32_t(d) >= r->mix_count || uint32_t(d) == k) return;
  audren_mix *dst = &r->mixes[d];
  if (!dst->in_use || !dst->buf || !src->buf) return;
  for (uint32_t c = 0; c < src->buffer_count; c++)
    for (uint32_t b = 0; b < dst->buffer_count; b++) {
      const float g = src->volume * src->matrix[c][b];
      if (g == 0) continue;
      const float *s = src->buf + size_t(c) * n;
      float *o = dst->buf + size_t(b) * n;
      for (uint32_t j = 0; j < n; j++) o[j] += g * s[j];
    }
}

}  // namespace

// Fills `out` from the queued wave buffers, moving from one to the next until m samples are there
// or the current slot isn't valid. Position, loop count and slot are kept per channel, so each
// channel works through the same buffers by itself. Returns the number of samples delivered;
// padding is up to the caller.
uint32_t audren_decode(audren_core *r, audren_voice *v, uint32_t ch, audren_channel *cs, uint32_t m, int16_t *out) {
  uint32_t decoded = 0;
  while (decoded < m && cs->valid[cs->cur_slot % AUDREN_WAVEBUFS]) {
    const uint32_t slot = cs->cur_slot % AUDREN_WAVEBUFS;
    const audren_wavebuf *wb = &v->wb[slot];
    // offset is back at 0 at the start of each pass, so a looping buffer loads its context again
    // every time round.
    if (v->format == AUDREN_ADPCM && cs->offset == 0 && wb->ctx_addr) {
      if (const uint8_t *c = audren_mem_at(&r->mem, wb->ctx_addr, 6)) {
        memcpy(&cs->adpcm_header, c, 2);
        memcpy(&cs->adpcm_h1, c + 2, 2);
        memcpy(&cs->adpcm_h2, c + 4, 2);
      }
    }
    int64_t start = wb->start, end = wb->end;
    if (cs->loop_counter > 0 && wb->loop_start != 0 && wb->loop_start <= wb->loop_end) {
      start = wb->loop_start;
      end = wb->loop_end;
    }
    // A negative start names no sample of the buffer: the region is empty.
    const int64_t len = start < 0 ? 0 : std::min<int64_t>(end - start, INT32_MAX);
    const int64_t avail = std::max<int64_t>(len - cs->offset, 0);
    const uint32_t k = uint32_t(std::min<int64_t>(avail, m - decoded));
    const uint32_t taken = take(r, v, ch, wb, start + cs->offset, k, out + decoded, cs);
    decoded += taken;
    cs->offset += int32_t(taken);
    cs->played += taken;
    // Running out of data before the region ends doesn't finish the buffer yet: the next turn
    // takes nothing and falls through to the code below.
    if (taken > 0 && cs->offset < len) continue;

    cs->offset = 0;
    bool finish = true, stop_here = false;
    if (wb->loop) {
      const int32_t before = cs->loop_counter;
      if (cs->loop_counter < INT32_MAX) cs->loop_counter++;
      // `before` counts the passes already finished, so a loop_count of 2 plays the buffer three
      // times. A negative count loops without end.
      if (wb->loop_count < 0 || (before < wb->loop_count && taken > 0)) finish = false;
      // Without this, an endless loop over a region that yields nothing would never leave the
      // while.
      stop_here = taken == 0;
      if ((v->flags & 1) && taken > 0) cs->played = 0;
    }
    if (finish) {
      cs->valid[slot] = 0;
      cs->loop_counter = 0;
      cs->consumed++;
      cs->cur_slot = (cs->cur_slot + 1) % AUDREN_WAVEBUFS;
      if (wb->eos) cs->played = 0;
    }
    if (stop_here) break;
  }
  return decoded;
}

void audren_render_frame(audren_core *r, const audren_render_opts *opts) {
  const uint32_t n = r->p.samples_per_frame;
  for (uint32_t i = 0; i < r->mix_count; i++)
    if (r->mixes[i].buf) memset(r->mixes[i].buf, 0, sizeof(float) * AUDREN_MIX_BUFFERS * n);

  channel_batch batch;
  batch.count = 0;
  for (uint32_t vi = 0; vi < r->voice_capacity; vi++) {
    audren_voice *v = &r->voices[vi];
    if (!v->in_use) continue;
    const uint32_t nch = v->channels;
    // What follows rewrites channel states (a waiting channel's filter
    // state among them) only on a voice's first frame, a flush or a stop.
    if (batch.count && (v->fresh || v->flush_count > 0 || v->play_state == AUDREN_STOP_REQUESTED))
      flush_batch(r, &batch, opts);
    if (v->fresh) {
      for (uint32_t ch = 0; ch < nch; ch++) memset(chan_of(r, v, ch), 0, sizeof(audren_channel));
      // Starting at the target volume keeps a new voice from ramping away from an old value.
      v->prev_volume = v->volume;
      v->fresh = 0;
    }
    if (v->flush_count > 0) {
      // The first buffer dropped is the one playing, so the next one starts
      // from its beginning (and loads its ADPCM context), not from where the
      // dropped one was.
      const uint32_t c = chan_of(r, v, 0)->cur_slot;
      for (uint32_t i = 0; i < v->flush_count; i++) {
        const uint32_t s = (c + i) % AUDREN_WAVEBUFS;
        for (uint32_t ch = 0; ch < nch; ch++) {
          audren_channel *cs = chan_of(r, v, ch);
          cs->valid[s] = 0;
          cs->cur_slot = (cs->cur_slot + 1) % AUDREN_WAVEBUFS;
          cs->consumed++;
          cs->offset = 0;
          cs->loop_counter = 0;
        }
        // Marks the buffer as already passed on, so the hand-over step for playing voices doesn't
        // make it valid again.
        v->wb[s].handed_over = 1;
      }
      v->flush_count = 0;
    }
    if (v->play_state == AUDREN_STOP_REQUESTED) {
      for (uint32_t s = 0; s < AUDREN_WAVEBUFS; s++) {
        v->wb[s].handed_over = 1;
        for (uint32_t ch = 0; ch < nch; ch++) {
          audren_channel *cs = chan_of(r, v, ch);
          if (!cs->valid[s]) continue;
          cs->cur_slot = (cs->cur_slot + 1) % AUDREN_WAVEBUFS;
          cs->consumed++;
          cs->valid[s] = 0;
        }
      }
      for (uint32_t ch = 0; ch < nch; ch++) {
        audren_channel *cs = chan_of(r, v, ch);
        cs->played = 0;
        cs->offset = 0;
        cs->loop_counter = 0;
        cs->frac = 0;
        memset(cs->hist, 0, sizeof cs->hist);
        cs->adpcm_header = cs->adpcm_h1 = cs->adpcm_h2 = 0;
      }
      v->play_state = AUDREN_STOPPED;
      continue;
    }
    if (v->play_state != AUDREN_PLAYING) continue;
    for (uint32_t s = 0; s < AUDREN_WAVEBUFS; s++) {
      // handed_over is kept per voice and valid per channel: a buffer is offered once, and each
      // channel clears its own flag when it has finished with it.
      if (v->wb[s].handed_over) continue;
      for (uint32_t ch = 0; ch < nch; ch++) chan_of(r, v, ch)->valid[s] = 1;
      v->wb[s].handed_over = 1;
    }
    const audren_channel *first = chan_of(r, v, 0);
    const bool any_valid = first->valid[0] || first->valid[1] || first->valid[2] || first->valid[3];
    if (any_valid && v->wavebuf_count != 0 && !v->dropped) render_voice(r, v, vi, opts, &batch);
  }
  if (batch.count) flush_batch(r, &batch, opts);
  if (opts->hf_report && r->frames_rendered % 200 == 0) hf_log(r);

  const uint32_t graph = std::min<uint32_t>(r->mix_count, AUDREN_GRAPH_MIXES);
  uint8_t depth[AUDREN_GRAPH_MIXES] = {};
  for (uint32_t k = 1; k < graph; k++)
    if (r->mixes[k].in_use) depth[k] = uint8_t(mix_depth(r, k));
  // Goes from the deepest mixes to the shallowest, so along a chain a mix has received its inputs
  // before its own effects run. Unused mixes keep depth 0, which never matches, and mix 0 is left
  // for the output stage.
  for (uint32_t d = AUDREN_GRAPH_MIXES; d >= 1; d--)
    for (uint32_t k = 1; k < graph; k++) {
      if (depth[k] != d) continue;
      apply_effects(r, k, &r->mixes[k], opts->effects_off);
      send_mix(r, k);
    }

  const uint32_t channels = r->out_channels == 6 ? 6 : 2;
  float *out = r->out;
  audren_mix *fin = &r->mixes[0];
  if (!fin->in_use || !fin->buf) {
    memset(out, 0, sizeof(float) * n * channels);
    fx_report_frame(r->frames_rendered, n);
    return;
  }
  apply_effects(r, 0, fin, opts->effects_off);
  const audren_sink *sink = &r->sink;
  const uint32_t inputs = sink->in_use ? std::min<uint32_t>(sink->inputs, AUDREN_MAX_CHANNELS) : 0;
  for (uint32_t j = 0; j < n; j++) {
    float v[AUDREN_MAX_CHANNELS] = {};
    for (uint32_t i = 0; i < inputs; i++) {
      // Sink indices are signed bytes from the game.
      const int8_t idx = sink->input[i];
      // The final mix's volume is applied here, after its effects, just as send_mix does for
      // sub-mixes. An index that names no buffer leaves its input at 0.
      if (idx >= 0 && uint32_t(idx) < fin->buffer_count) v[i] = fin->buf[size_t(idx) * n + j] * fin->volume;
    }
    if (channels == 6) {
      for (uint32_t c = 0; c < 6; c++) out[j * 6 + c] = to_output(v[c]);
    } else if (inputs >= 6) {
      // Folds six inputs into two: 2 and 3 go to both sides, 4 only to the left and 5 only to the
      // right.
      out[j * 2] = to_output(v[0] + 0.707f * v[2] + 0.251f * v[3] + 0.707f * v[4]);
      out[j * 2 + 1] = to_output(v[1] + 0.707f * v[2] + 0.251f * v[3] + 0.707f * v[5]);
    } else {
      out[j * 2] = to_output(v[0]);
      out[j * 2 + 1] = to_output(v[1]);
    }
  }
  fx_report_frame(r->frames_rendered, n);
}
