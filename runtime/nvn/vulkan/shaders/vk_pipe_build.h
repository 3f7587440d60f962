// The jobs that fill program, compute and pipeline records: translation on
// the translator thread (or inline), and compilation and pipeline building
// on the build workers (vk_shader_jobs.h). Each job ends by publishing its
// record's state, ready or failed; a failure is final and logged.
//
//   program_rec *p = ...;                 // a miss in the executor's table
//   if (sync_shaders()) translate_program(p);
//   else run_translate(translate_program, p);   // then compile_program runs
//   ...
//   pipeline_rec *r = pipeline_rec_new(&key);
//   run_job(build_pipeline, r);
#pragma once

#include <cstdint>

#include "nvn/vulkan/shaders/vk_pipe_key.h"

// Translates the program's stages under translate_lock, with the
// translator's globals set for each stage: vertex, then geometry (when it
// has one), then fragment (an empty one for a vertex-only program; none
// after a failed geometry stage). Returns whether every stage translated; on
// a failure the program is marked failed and the failure logged. Also called
// directly by start-up preparation.
bool translate_program_now(program_rec *program);

// The translator job: translate_program_now, then (with CORVHOST_SAVE_MSL)
// the texts under build/glsl, the geometry-stage and vertex-only log lines,
// and run_job(compile_program, program).
void translate_program(void *program);

// Translates a compute program (stage 5) under translate_lock, on the
// calling thread; the result goes into both result slots of the record.
// `limit` is the embedded-constant offset, 0x10000 when there is none;
// `label` names the program in the log. False (and the record failed) when
// it did not translate.
bool translate_compute(compute_rec *record, const void *code, uint64_t limit, uint64_t label);

// Worker jobs. compile_program: SPIR-V, reflection, modules (and the FS
// without EarlyFragmentTests), dynamic uniform buffers, layouts.
// build_pipeline: the graphics pipeline of a pipeline record's key.
// build_compute: the compute pipeline, and the packed module of a 1x1x1
// program. build_cs_fold: the packed pipeline of one dispatch shape
// (fold_variant).
void compile_program(void *program);
void build_pipeline(void *pipeline);
void build_compute(void *record);
void build_cs_fold(void *variant);

// Whether 1x1x1 compute work-groups are packed into 64-wide ones:
// CORVHOST_VK_CS_FOLD (a number) when set, else on for the vendors 0x5143
// and 0x13B5. Decided and logged once.
bool cs_fold_on(void);

// The packed form of a compute text (malloc'd; the caller frees it), or null
// when the text cannot be packed: it lacks "void main() {\n", or its
// invocations may share state or see the work-group's shape ("shared ",
// "barrier(", "gl_NumWorkGroups", "gl_GlobalInvocationID", "gl_Subgroup",
// "gl_WorkGroupSize", or "subgroup" other than in a GL_KHR_shader_ extension
// name). Specialization constants 3..5 carry the dispatch's group counts.
char *cs_fold_glsl(const char *text);
