// The process's audio objects: the registry of renderers and audio outputs
// (8 of each) with pausing while the window is in the background and their
// release at every reboot; the host audio device behind them (SDL audio
// streams on the default playback device); and the clock that paces the
// audio threads whenever no device does.
#pragma once

#include <SDL3/SDL_audio.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

struct renderer_state;
struct audio_out_state;

enum : uint32_t {
  AUDIO_SLOTS = 8,
  // Result codes of the audio services (the audio module, 153).
  AUDIO_RESULT_INVALID_PARAMETER = (41u << 9) | 153u,
  AUDIO_RESULT_OUT_OF_RESOURCES = (42u << 9) | 153u,
};

// Guards the registry slots and the creation and destruction of streams.
// Never held while joining an audio thread.
extern pthread_mutex_t g_track_lock;
// Set while the window is in the background; streams opened then stay paused.
extern std::atomic<uint8_t> g_paused;

// Puts each non-null object into the first free slot of its table. False,
// with nothing registered, when a table is full. Takes g_track_lock.
bool audio_track(renderer_state *renderer, audio_out_state *output);
// Takes the objects out of every slot that holds them; true when one was
// registered. Takes g_track_lock.
bool audio_untrack(renderer_state *renderer, audio_out_state *output);
// The slots themselves (AUDIO_SLOTS each, null where free), for what the
// registry does to all of them (hle_audio_reset.h). Caller holds g_track_lock.
renderer_state **audio_renderer_slots(void);
audio_out_state **audio_output_slots(void);

// CORVHOST_NO_AUDIO set to anything but "0": no host streams at all.
bool audio_disabled(void);
// The CORVHOST_AUDIO_GAIN factor (cached; 1.0 when unset).
float audio_gain_factor(void);
// Initialises SDL's audio subsystem once per process; false (with SDL's
// error text) when it cannot, and then it is tried again at the next open.
bool audio_sdl_init(const char **error);
// A stream of the given sample format on the default playback device, with
// the CORVHOST_AUDIO_GAIN gain when that is set, playing unless g_paused is
// set. Null (with SDL's error text) on failure. Caller holds g_track_lock.
SDL_AudioStream *audio_open_stream(SDL_AudioFormat format, int channels, int rate, const char **error);
// What an audio object leaves behind when it is freed: its stream is
// destroyed under g_track_lock and its writable event handle closed (the
// event stays: the game may still hold the readable handle).
void audio_release(SDL_AudioStream **stream, uint32_t *event_w);
// Gain = the `volume` setting times the cached gain factor, set when it changed.
void audio_apply_gain(SDL_AudioStream *stream);

// The host address of `size` guest bytes at `addr`, or null when any of them
// lies outside the guest range (buffers and descriptors come from the game).
uint8_t *audio_guest(uint64_t addr, uint64_t size);

// The time source of the audio threads: the host's monotonic clock unless a
// test installs another.
struct audio_clock {
  uint64_t (*now_ns)(void);
  void (*sleep_until_ns)(uint64_t deadline);
};
void audio_set_clock(const audio_clock *clock);  // null: the host's clock
uint64_t audio_now_ns(void);
void audio_sleep_until_ns(uint64_t deadline);
void audio_sleep_ms(uint32_t ms);
