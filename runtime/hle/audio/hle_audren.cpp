// "audren:u", "IAudioRenderer", "IAudioDevice" and the render threads.
#include "hle/audio/hle_audren.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "hle/audio/audren_render.h"
#include "hle/audio/audren_update.h"
#include "hle/audio/hle_audio.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(alog, "[audren] ");

namespace {

const char kDeviceName[] = "AudioTvOutput";

bool env_on(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// Read once and kept for the life of the process: -1 when unset, and 0 for text that does not
// start with a number.
int32_t audio_solo() {
  static const int32_t v = [] {
    const char *s = getenv("CORVHOST_AUDIO_SOLO");
    return s && *s ? int32_t(strtol(s, nullptr, 10)) : -1;
  }();
  return v;
}

bool hf_report() {
  static const bool on = env_on("CORVHOST_AUDIO_HF");
  return on;
}

uint32_t wanted_channels() { return g_settings.audio_output == 1 ? 6 : 2; }

void signal_event(kevent *e) {
  pthread_mutex_lock(&g_klock);
  kernel_signal(e);
  pthread_mutex_unlock(&g_klock);
}

// Adds one frame of 32-bit float samples to the WAV file. The header is rewritten with the current
// length every 256 rendered frames, so that the file stays readable if the process ends without
// renderer_destroy.
void wav_append(renderer_state *r, uint32_t frame) {
  const uint32_t bytes = frame * r->wav_channels * 4;
  if (fwrite(r->core.out, 1, bytes, r->wav) != bytes) return;
  r->wav_bytes += bytes;
  if ((r->core.frames_rendered & 0xFF) == 0) {
    audren_wav_head(r->wav, r->wav_channels, r->core.p.sample_rate, r->wav_bytes);
    fflush(r->wav);
  }
}

// Each pass waits until more sound is wanted, renders a frame under r->lock, hands it to the
// stream and signals the event. The stream's queue level sets the pace, or the clock when there is
// no stream.
void *renderer_tick(void *arg) {
  renderer_state *r = static_cast<renderer_state *>(arg);
  const uint32_t frame = std::min<uint32_t>(r->core.p.samples_per_frame, AUDREN_MAX_FRAME);
  uint32_t target = queue_target(r, frame);
  // For example, 240 samples at 48000 Hz last 5000000 ns.
  const uint64_t frame_ns = uint64_t(frame) * 1000000000ull / r->core.p.sample_rate;
  bool have_next = false;
  uint64_t next = 0;
  while (!r->stop) {
    if (wanted_channels() != r->core.out_channels) {
      // Keeps audio_set_background from using the stream while it is replaced. Because this thread
      // takes the lock, joining it with g_track_lock held could deadlock.
      pthread_mutex_lock(&g_track_lock);
      if (r->stream) SDL_DestroyAudioStream(r->stream);
      r->stream = nullptr;
      renderer_open_stream(r);
      pthread_mutex_unlock(&g_track_lock);
      target = queue_target(r, frame);
    }
    // A paused device does not drain the queue, so rendering and the event signals pause here too,
    // until the device resumes or stop is set.
    if (r->stream) {
      while (!r->stop && SDL_GetAudioStreamQueued(r->stream) >= int(target)) audio_sleep_ms(1);
    } else {
      const uint64_t now = audio_now_ns();
      if (!have_next) next = now, have_next = true;
      if (next > now) audio_sleep_until_ns(next);
      // Deadlines advance from the previous deadline, not from the time of waking, so late
      // wake-ups do not add up.
      next += frame_ns;
    }
    if (r->stop) break;

    const uint32_t channels = r->core.out_channels;
    audren_render_opts opts = {};
    opts.effects_off = !g_settings.reverb;
    opts.solo = audio_solo();
    opts.hf_report = hf_report();
    // Keeps request_update from changing the core in the middle of a frame.
    pthread_mutex_lock(&r->lock);
    const bool started = r->core.state == 0;
    if (started) {
      audren_render_frame(&r->core, &opts);
      r->core.frames_rendered++;
    } else {
      // A stopped renderer still queues silence and signals its event, so the stream stays filled
      // and a game waiting on the event keeps running.
      memset(r->core.out, 0, sizeof(float) * frame * channels);
    }
    pthread_mutex_unlock(&r->lock);

    if (r->stream) {
      audio_apply_gain(r->stream);
      SDL_PutAudioStreamData(r->stream, r->core.out, int(frame * channels * 4));
    }
    // The file has one channel count, fixed when it was opened, so frames rendered with another
    // count are left out, as is the silence of a stopped renderer.
    if (r->wav && started && channels == r->wav_channels) wav_append(r, frame);
    signal_event(r->event);
  }
  return nullptr;
}

bool dump_updates() {
  static const bool on = env_on("CORVHOST_AUDIO_DUMP");
  return on;
}

void dump_update(long number, const uint8_t *in, uint64_t size, uint32_t revision) {
  char path[64];
  // The path is relative to the working directory; when build/ does not exist there, the open
  // fails and nothing is written.
  snprintf(path, sizeof path, "build/audren_in_%ld.bin", number);
  FILE *f = fopen(path, "wb");
  if (!f) return;
  fwrite(in, 1, size, f);
  fclose(f);
  alog("dumped %s (%llu bytes, rev %08x)\n", path, (unsigned long long)size, revision);
}

// Counts the accepted updates of all renderers together and is not reset at a reboot, so each
// numbered dump is written at most once per process.
std::atomic<long> g_update_count{0};

// Runs one update from the game against the core and writes the answer to its out buffer. When a
// buffer is missing, empty or out of range, the core is untouched and the reply keeps the zero
// word audio_renderer put there.
void request_update(renderer_state *r, const ipc_request *req) {
  ipc_buffer in, out;
  if (!ipc_in_buffer(req, &in) || !ipc_out_buffer(req, &out) || !in.size || !out.size) return;
  const uint8_t *src = audio_guest(in.addr, in.size);
  uint8_t *dst = audio_guest(out.addr, out.size);
  if (!src || !dst) {
    RT_LOG_CAPPED(10, alog, "update buffers outside guest memory (in %llx/%llx, out %llx/%llx): ignored\n",
                  (unsigned long long)in.addr, (unsigned long long)in.size, (unsigned long long)out.addr,
                  (unsigned long long)out.size);
    return;
  }
  const long number = ++g_update_count;
  if (dump_updates() && (number == 300 || number == 2000 || number == 6000 || number == 12000)) {
    uint32_t rev = 0;
    memcpy(&rev, src, std::min<uint64_t>(in.size, 4));
    dump_update(number, src, in.size, rev);
  }
  pthread_mutex_lock(&r->lock);
  audren_update(&r->core, src, in.size, dst, out.size);
  pthread_mutex_unlock(&r->lock);
}

void reply_word(ipc_response *resp, uint32_t v) { ipc_reply_u32(resp, v); }

void audio_renderer(service_object *svc, const ipc_request *req, ipc_response *resp) {
  renderer_state *r = static_cast<renderer_state *>(svc->state);
  // Comes first so that commands without a value, and any command after the renderer is gone,
  // still answer with a zero word.
  ipc_reply_zeros(resp, 4);
  if (!r) return;
  switch (req->command) {
    case 0: reply_word(resp, r->core.p.sample_rate); return;
    case 1: reply_word(resp, r->core.p.samples_per_frame); return;
    case 2: reply_word(resp, r->core.p.mix_buffers); return;
    case 3: {
      pthread_mutex_lock(&r->lock);
      const uint32_t s = r->core.state;
      pthread_mutex_unlock(&r->lock);
      reply_word(resp, s);
      return;
    }
    case 4:
    case 10: request_update(r, req); return;
    case 5:
    case 6:
      pthread_mutex_lock(&r->lock);
      r->core.state = req->command == 5 ? 0 : 1;
      pthread_mutex_unlock(&r->lock);
      return;
    case 7: ipc_reply_copy_handle(resp, r->event_r); return;
    case 8: return;
    case 9: reply_word(resp, 100); return;
    default: alog("IAudioRenderer cmd %u (ok)\n", req->command);
  }
}

void audio_device(service_object *, const ipc_request *req, ipc_response *resp) {
  ipc_buffer out = {};
  uint8_t *dst = ipc_out_buffer(req, &out) ? audio_guest(out.addr, out.size) : nullptr;
  switch (req->command) {
    case 0:
    case 6:
      if (dst && out.size >= 256) memcpy(dst, kDeviceName, sizeof kDeviceName);
      ipc_reply_u32(resp, 1);
      return;
    case 3:
    case 10:
      if (dst) {
        // A 256-byte buffer gets the 14 bytes of the name with its terminator, then 242 zeros; a
        // buffer under 14 bytes gets a cut name without a terminator.
        const uint64_t n = std::min<uint64_t>(out.size, sizeof kDeviceName);
        memcpy(dst, kDeviceName, n);
        memset(dst + n, 0, out.size - n);
      }
      return;
    case 4:
    case 11:
    case 12: {
      uint32_t w = 0, rd = 0;
      kernel_create_event_pair(&w, &rd);
      ipc_reply_copy_handle(resp, rd);
      return;
    }
    case 5: ipc_reply_u32(resp, wanted_channels()); return;
    case 8: {
      const float one = 1.0f;
      ipc_reply_at(resp, 0, &one, 4);
      return;
    }
    default: return;
  }
}

void audren_close(service_object *obj) {
  renderer_state *r = static_cast<renderer_state *>(obj->state);
  // A false audio_untrack means that audio_reset has already claimed the renderer and will destroy
  // it itself.
  if (!r || !audio_untrack(r, nullptr)) return;
  renderer_destroy(r);
  alog("renderer closed\n");
}

// Sets up the core, the registry slot, the lock, the stream, the WAV file, the event and last the
// thread, which uses all of them. A refusal before the lock exists is undone by hand; after that
// renderer_destroy undoes everything.
void open_renderer(const ipc_request *req, ipc_response *resp) {
  audren_params p;
  audren_params_read(req->data, req->data_size, &p);
  renderer_state *r = new renderer_state();
  const audren_mem mem = {GUEST_LO, GUEST_HI, static_cast<const uint8_t *>(guest_ptr(GUEST_LO))};
  char why[128];
  const audren_init_result verdict = audren_core_init(&r->core, &p, &mem, why, sizeof why);
  if (verdict != AUDREN_INIT_OK) {
    alog("renderer refused (%s): %u Hz, %u samples/frame, %u voices, %u sub-mixes, %u effects\n", why, p.sample_rate,
         p.samples_per_frame, p.voices, p.sub_mixes, p.effects);
    resp->result = verdict == AUDREN_INIT_BAD_PARAMS ? AUDIO_RESULT_INVALID_PARAMETER : AUDIO_RESULT_OUT_OF_RESOURCES;
    delete r;
    return;
  }
  if (!audio_track(r, nullptr)) {
    alog("renderer refused: all %u renderers are open\n", AUDIO_SLOTS);
    resp->result = AUDIO_RESULT_OUT_OF_RESOURCES;
    audren_core_free(&r->core);
    delete r;
    return;
  }
  pthread_mutex_init(&r->lock, nullptr);
  pthread_mutex_lock(&g_track_lock);
  renderer_open_stream(r);
  pthread_mutex_unlock(&g_track_lock);
  if (const char *path = getenv("CORVHOST_AUDIO_WAV"); path && *path) {
    r->wav = fopen(path, "wb");
    // Must follow renderer_open_stream, which chooses out_channels.
    r->wav_channels = r->core.out_channels;
    if (r->wav) audren_wav_head(r->wav, r->wav_channels, p.sample_rate, 0);
  }
  r->event = kernel_create_event_pair(&r->event_w, &r->event_r);
  if (int e = pthread_create(&r->thread, nullptr, renderer_tick, r); e != 0) {
    alog("renderer refused: cannot start its thread: %s\n", strerror(e));
    resp->result = AUDIO_RESULT_OUT_OF_RESOURCES;
    audio_untrack(r, nullptr);
    renderer_destroy(r);
    return;
  }
  r->thread_started = true;
  alog("renderer %u Hz, %u samples/frame, %u voices, %u mixes, %u mix buffers, %u splitters, %u effects\n",
       p.sample_rate, p.samples_per_frame, r->core.voice_capacity, r->core.mix_count, p.mix_buffers, p.splitters,
       p.effects);
  service_object *obj = service_new("IAudioRenderer", audio_renderer, r);
  obj->close = audren_close;
  // Lets renderer_destroy clear the object's state pointer at a reboot, so that later requests on
  // it find null instead of a freed renderer.
  r->object = obj;
  ipc_return_object(resp, obj);
}

void audren_u(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0: open_renderer(req, resp); return;
    case 1: ipc_reply_u64(resp, 0x1000000); return;
    case 2:
    case 4: ipc_return_object(resp, service_new("IAudioDevice", audio_device, nullptr)); return;
    default: alog("cmd %u (ok)\n", req->command);
  }
}

}  // namespace

IPC_SERVICE("audren:u", audren_u);

// Writes the 44-byte header at the start of the file, then returns to the end so that samples can
// be appended. For 1920 data bytes in stereo at 48000 Hz the RIFF size is 1956, the byte rate
// 384000 and the block size 8.
void audren_wav_head(FILE *f, uint32_t channels, uint32_t rate, uint32_t data_bytes) {
  uint8_t h[44];
  auto put32 = [&](int at, uint32_t v) { memcpy(h + at, &v, 4); };
  auto put16 = [&](int at, uint16_t v) { memcpy(h + at, &v, 2); };
  memcpy(h, "RIFF", 4);
  put32(4, 36 + data_bytes);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 3);  // IEEE float
  put16(22, uint16_t(channels));
  put32(24, rate);
  put32(28, rate * channels * 4);
  put16(32, uint16_t(channels * 4));
  put16(34, 32);
  memcpy(h + 36, "data", 4);
  put32(40, data_bytes);
  fseek(f, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, f);
  fseek(f, 0, SEEK_END);
}

// The caller holds g_track_lock and has already destroyed any previous stream. On failure
// r->stream stays null and renderer_tick runs by the clock.
void renderer_open_stream(renderer_state *r) {
  // Set before the early returns: renderer_tick compares it with the wanted count and would
  // otherwise try to reopen on every pass.
  r->core.out_channels = wanted_channels();
  if (audio_disabled()) return;
  const char *err = "";
  if (!audio_sdl_init(&err)) {
    alog("SDL audio init failed: %s\n", err);
    return;
  }
  r->stream = audio_open_stream(SDL_AUDIO_F32LE, int(r->core.out_channels), int(r->core.p.sample_rate), &err);
  if (!r->stream) alog("SDL audio open failed: %s\n", err);
}

// Gives the queue level, in bytes, below which renderer_tick renders again. The minimum is four
// render frames of floats: 240 samples in stereo give 240 * 2 * 16 = 7680 bytes.
uint32_t queue_target(renderer_state *r, uint32_t frame) {
  const uint32_t channels = r->core.out_channels;
  const uint32_t base = frame * channels * 16;
  if (!r->stream) return base;
  SDL_AudioSpec spec;
  int period = 0;
  if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(r->stream), &spec, &period) || period <= 0) return base;
  const uint64_t f = spec.freq > 0 ? uint64_t(spec.freq) : 48000;
  // One render frame plus two device periods converted to the renderer's rate. For 240 samples at
  // 48000 Hz and a 44100 Hz device with a period of 1024, that is 240 + 2229 = 2469 samples, or
  // 19752 bytes in stereo.
  const uint64_t candidate = (frame + uint64_t(r->core.p.sample_rate) * uint64_t(period) * 2 / f) * channels * 4;
  // The cap keeps the value positive when renderer_tick casts it to int.
  const uint32_t target = uint32_t(std::min<uint64_t>(std::max<uint64_t>(base, candidate), INT32_MAX));
  alog("device %d Hz, %d ch, %d frames/period; %u ch out, queue target %u samples\n", spec.freq, spec.channels, period,
       channels, target / (channels * 4));
  return target;
}

// The renderer must be out of the registry and g_track_lock not held, since both the thread and
// audio_release may take it. Everything after the join relies on the thread being finished.
void renderer_destroy(renderer_state *r) {
  r->stop = 1;
  if (r->thread_started) pthread_join(r->thread, nullptr);
  audio_release(&r->stream, &r->event_w);
  if (r->wav) {
    // Brings the length up to date with the frames written since the last periodic rewrite.
    audren_wav_head(r->wav, r->wav_channels, r->core.p.sample_rate, r->wav_bytes);
    fclose(r->wav);
  }
  if (r->object) r->object->state = nullptr;
  audren_core_free(&r->core);
  pthread_mutex_destroy(&r->lock);
  delete r;
}
