// Variant records and the preparation check. A variant record describes
// which program variant and pipeline state a draw needed, so that start-up
// preparation of later runs can build the same pipelines ahead of time; the
// executor builds one from the execution state when it needs a new pipeline
// and variant recording is on. The preparation check explains, for a
// pipeline that preparation did not provide, which prepared pipeline came
// closest.
//
// Command-list thread only; the preparation tables are read under prep_lock.
#pragma once

#include <cstdint>

#include "nvn/shader/prep_table.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"

// Fills a graphics variant record from the execution state and the draw
// mode; `flag` goes to bit 2 of the flags. Returns the topology class.
int rec_from_state(shader_rec *rec, int flag, uint32_t mode);

// CORVHOST_PREP_CHECK (a number other than 0), read once.
bool prep_check_on(void);
// Logs how close start-up preparation came to a pipeline it did not provide.
void prep_check(const pipeline_key *key, uint64_t vs_hash, uint64_t fs_hash, const shader_rec *rec);
