// The audio registry, the host audio device and the audio threads' clock.
#include "hle/audio/hle_audio.h"

#include <SDL3/SDL.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cpu.h"
#include "core/kernel/kernel_objects.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

// Keeps the tables of live renderers and outputs, opens and releases their SDL streams, and gives
// the audio threads their time and sleep calls. The tables hold plain pointers and own nothing;
// they change under g_track_lock, which also covers the destruction of a stream. Time and sleep go
// through two replaceable function pointers, so audio_set_clock can put another clock under the
// same callers.
RT_LOG_DEFINE(alog, "[audio] ");

pthread_mutex_t g_track_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint8_t> g_paused{0};

namespace {

renderer_state *g_rens[AUDIO_SLOTS];
audio_out_state *g_outs[AUDIO_SLOTS];

pthread_mutex_t g_sdl_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_sdl_ready = false;

// Audio waits are 1 ms polls and frame deadlines: a plain absolute sleep is
// precise enough, and spinning the last stretch would cost a core per thread.
void host_sleep_until(uint64_t deadline) {
  const timespec ts = {time_t(deadline / 1000000000), long(deadline % 1000000000)};
  // The deadline is absolute, so starting again after a signal does not lengthen the sleep.
  // clock_nanosleep returns its error instead of setting errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::atomic<uint64_t (*)(void)> g_now{plat_now_ns};
std::atomic<void (*)(uint64_t)> g_sleep{host_sleep_until};

template <typename T>
int free_slot(T *const (&slots)[AUDIO_SLOTS]) {
  for (uint32_t i = 0; i < AUDIO_SLOTS; i++)
    if (!slots[i]) return int(i);
  return -1;
}

template <typename T>
bool remove_from(T *(&slots)[AUDIO_SLOTS], T *obj) {
  bool found = false;
  for (T *&s : slots)
    if (s == obj) s = nullptr, found = true;
  return found;
}

}  // namespace

bool audio_track(renderer_state *renderer, audio_out_state *output) {
  pthread_mutex_lock(&g_track_lock);
  // Both slots are found before either is filled, so a full table leaves nothing half registered.
  const int rs = renderer ? free_slot(g_rens) : -1, os = output ? free_slot(g_outs) : -1;
  const bool ok = (!renderer || rs >= 0) && (!output || os >= 0);
  if (ok) {
    if (renderer) g_rens[rs] = renderer;
    if (output) g_outs[os] = output;
  }
  pthread_mutex_unlock(&g_track_lock);
  return ok;
}

bool audio_untrack(renderer_state *renderer, audio_out_state *output) {
  pthread_mutex_lock(&g_track_lock);
  bool found = false;
  if (renderer) found |= remove_from(g_rens, renderer);
  if (output) found |= remove_from(g_outs, output);
  pthread_mutex_unlock(&g_track_lock);
  return found;
}

// The table has AUDIO_SLOTS entries with nulls among them; hold g_track_lock while walking it.
renderer_state **audio_renderer_slots(void) { return g_rens; }
audio_out_state **audio_output_slots(void) { return g_outs; }

bool audio_disabled(void) {
  static const bool off = [] {
    const char *v = getenv("CORVHOST_NO_AUDIO");
    // Unset, empty and "0" all leave audio on. The answer is fixed at the first call.
    return v && *v && strcmp(v, "0") != 0;
  }();
  return off;
}

namespace {
bool gain_env(float *out) {
  const char *v = getenv("CORVHOST_AUDIO_GAIN");
  if (!v || !*v) return false;
  *out = strtof(v, nullptr);
  return true;
}
}  // namespace

float audio_gain_factor(void) {
  static const float g = [] {
    float v = 1.0f;
    return gain_env(&v) ? v : 1.0f;
  }();
  return g;
}

bool audio_sdl_init(const char **error) {
  pthread_mutex_lock(&g_sdl_lock);
  // A failure is not remembered, so the next call tries again; after a success SDL is not
  // initialised twice.
  if (!g_sdl_ready) g_sdl_ready = SDL_InitSubSystem(SDL_INIT_AUDIO);
  const bool ok = g_sdl_ready;
  if (!ok && error) *error = SDL_GetError();
  pthread_mutex_unlock(&g_sdl_lock);
  return ok;
}

SDL_AudioStream *audio_open_stream(SDL_AudioFormat format, int channels, int rate, const char **error) {
  const SDL_AudioSpec spec = {format, channels, rate};
  SDL_AudioStream *s = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  if (!s) {
    if (error) *error = SDL_GetError();
    return nullptr;
  }
  float gain;
  if (gain_env(&gain)) SDL_SetAudioStreamGain(s, gain);
  // SDL opens such a stream paused, so leaving out the resume keeps a stream opened during a pause
  // silent.
  if (!g_paused) SDL_ResumeAudioStreamDevice(s);
  return s;
}

void audio_release(SDL_AudioStream **stream, uint32_t *event_w) {
  // The stream is destroyed and its pointer cleared under one lock, so a thread that holds the
  // lock never finds a freed stream. It is let go before g_klock is taken, so the two are not
  // nested here. Cleared fields make a second release harmless.
  pthread_mutex_lock(&g_track_lock);
  if (*stream) SDL_DestroyAudioStream(*stream);
  *stream = nullptr;
  pthread_mutex_unlock(&g_track_lock);
  if (*event_w) {
    pthread_mutex_lock(&g_klock);
    kernel_close_handle_locked(*event_w);
    pthread_mutex_unlock(&g_klock);
    *event_w = 0;
  }
}

void audio_apply_gain(SDL_AudioStream *stream) {
  // A volume of 0.5 and a factor of 0.5 give a gain of 0.25. The stream is touched only when the
  // value differs.
  const float gain = g_settings.volume * audio_gain_factor();
  if (SDL_GetAudioStreamGain(stream) != gain) SDL_SetAudioStreamGain(stream, gain);
}

uint8_t *audio_guest(uint64_t addr, uint64_t size) {
  // Comparing size with the room left avoids addr + size, which could wrap past the end of the
  // address range.
  if (addr < GUEST_LO || addr >= GUEST_HI || size > GUEST_HI - addr) return nullptr;
  return static_cast<uint8_t *>(guest_ptr(addr));
}

void audio_set_clock(const audio_clock *clock) {
  g_now = clock ? clock->now_ns : plat_now_ns;
  g_sleep = clock ? clock->sleep_until_ns : host_sleep_until;
}
uint64_t audio_now_ns(void) { return g_now.load()(); }
void audio_sleep_until_ns(uint64_t deadline) { g_sleep.load()(deadline); }
// The product is 64-bit because 5000 ms is already 5,000,000,000 ns, more than 32 bits hold.
void audio_sleep_ms(uint32_t ms) { audio_sleep_until_ns(audio_now_ns() + uint64_t(ms) * 1000000); }
