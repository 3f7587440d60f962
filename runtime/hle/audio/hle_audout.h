// "audout:u": the simple audio output service. The game appends buffers of
// interleaved signed 16-bit samples; one host thread per output plays them
// through an SDL audio stream (or waits out their length without one),
// releases them and signals the buffer event; the game then takes the
// released buffers back.
#pragma once

#include <SDL3/SDL_audio.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

struct kevent;

enum : uint32_t {
  AUDOUT_QUEUE_MAX = 64,
  AUDOUT_DESCRIPTOR_SIZE = 40,
  AUDOUT_EMPTY_BUFFER = 4096,  // bytes of silence an empty append stands for
};

struct audout_buffer {
  uint64_t tag;  // the game's buffer address
  uint64_t size;
  uint64_t addr;  // 0 for an empty buffer
};

struct audio_out_state {
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t state;  // 1 stopped (initial), 0 started
  audout_buffer queue[AUDOUT_QUEUE_MAX];
  int32_t queued;
  uint64_t released[AUDOUT_QUEUE_MAX];
  int32_t released_count;
  uint64_t played;  // sample frames of released buffers
  // Guards state, queue, released list and played count.
  pthread_mutex_t lock;
  SDL_AudioStream *stream;
  FILE *dump;  // CORVHOST_AUDOUT_WAV: raw copy of every played buffer
  uint32_t dump_bytes;
  kevent *event;
  uint32_t event_w, event_r;
  pthread_t thread;
  bool thread_started;
  std::atomic<uint8_t> stop;
};

// Stops and joins the output thread, destroys the stream, closes the dump
// and frees the record. The output must be out of the registry.
void audout_destroy(audio_out_state *o);
