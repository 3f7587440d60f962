// "audren:u": the audio renderer service. Opening a renderer starts one host
// thread that renders a frame whenever the host stream runs low (or on its
// own clock without a stream), appends it to an SDL audio stream of 32-bit
// floats and signals the renderer event, which paces the game's audio loop.
// "IAudioRenderer" takes the game's update requests; "IAudioDevice" names the
// one output device.
#pragma once

#include <SDL3/SDL_audio.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "hle/audio/audren_core.h"

struct kevent;
struct service_object;

struct renderer_state {
  audren_core core;
  // Guards the core's records between the update requests and the render
  // thread, which holds it for the whole of one frame.
  pthread_mutex_t lock;
  kevent *event;
  uint32_t event_w, event_r;
  service_object *object;   // the game's "IAudioRenderer"
  SDL_AudioStream *stream;  // the render thread's own, or null
  pthread_t thread;
  bool thread_started;
  std::atomic<uint8_t> stop;
  // CORVHOST_AUDIO_WAV: a float WAV copy of what was rendered.
  FILE *wav;
  uint32_t wav_bytes;
  uint32_t wav_channels;
};

// Stops and joins the render thread, destroys its stream, finishes the WAV
// copy and frees everything. The renderer must be out of the registry.
void renderer_destroy(renderer_state *r);
// Opens the renderer's stream for the channel count the `audio_output`
// setting asks for (2 or 6); nothing with audio switched off. Caller holds
// g_track_lock.
void renderer_open_stream(renderer_state *r);
// The bytes the render thread keeps queued on the stream for frames of
// `frame` samples.
uint32_t queue_target(renderer_state *r, uint32_t frame);
// Writes the 44-byte head of a float WAV file and returns to its end.
void audren_wav_head(FILE *f, uint32_t channels, uint32_t rate, uint32_t data_bytes);
