// What the shader jobs call in the slow-frame report, which is built later:
// the one way translations are made (timed for the report) and the counts
// of builds and pipeline-cache hits. slow_placeholders.cpp holds weak
// stand-ins doing the least their callers need (the translation is passed
// through, nothing is counted); the report's own definitions replace them
// when it is linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <cstdint>

#include "nvn/maxwell.h"

// Translates through maxwell_translate and counts one translation with its
// time. Stand-in: passes the call through.
maxwell_result *slow_translate(const void *code, uint32_t limit, int32_t stage, const shader_key *key);
// One finished build of `kind` ("pipeline ..." kinds count as pipeline
// builds, the rest as program compiles) that took `ns`. Stand-in: nothing.
void slow_note_build(const char *kind, uint64_t ns);
// One pipeline that the pipeline cache served. Stand-in: nothing.
void slow_note_cache_hit(void);
