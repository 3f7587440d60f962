/* Packs the test game's programs into a shader container, the form in which
 * a game ships its GPU programs, and writes the variant list that names the
 * scene's one draw:
 *   tg_shader_pack <container file> <variant list>
 * The container holds the scene's program with a vertex and a fragment
 * stage and the compute scenario's program, each stage record pointing at
 * its control section and its code; the list line carries the code hashes
 * (FNV-1a 64 of each stage's code and constant data) and the draw's fixed
 * state as the runtime notes it. */
#include <stdio.h>
#include <stdlib.h>

#include "testgame_programs.h"

static void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

static uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

enum {
  BLOCK = 64,           /* the first block */
  TABLE = 128,          /* program table: two 64-byte entries */
  STAGES = 256,         /* the scene's stage list: six offsets at 8..48 */
  CS_STAGES = 320,      /* the compute program's */
  VS_REC = 384,         /* stage records, 32 bytes each */
  FS_REC = 416,
  CS_REC = 448,
  VS_CTL = 512,         /* control sections, 1872 bytes read */
  FS_CTL = VS_CTL + 1872,
  CS_CTL = FS_CTL + 1872,
  VS_CODE = 8192,
};

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tg_shader_pack <container> <variant list>\n");
    return 2;
  }
  const uint32_t vs_size = tg_program_size(TG_SCENE_VS_WORDS), fs_size = tg_program_size(TG_SCENE_FS_WORDS);
  const uint32_t cs_size = (uint32_t)(8 * TG_CS_FILL_WORDS);
  const uint32_t fs_code = VS_CODE + ((vs_size + 255u) & ~255u);
  const uint32_t cs_code = fs_code + ((fs_size + 255u) & ~255u);
  const uint32_t size = cs_code + cs_size;
  uint8_t *c = calloc(1, size);
  uint8_t control[TG_PROGRAM_CONTROL];
  if (!c) return 1;
  memcpy(c, "BNSH\0\0\0\0", 8);
  put16(c + 12, 0xFEFF);
  put16(c + 22, BLOCK);
  tg_put32(c + 28, size);
  memcpy(c + BLOCK, "grsc", 4);
  tg_put32(c + BLOCK + 28, 2);
  put64(c + BLOCK + 32, TABLE);
  put64(c + TABLE + 16, STAGES);
  put64(c + TABLE + 64 + 16, CS_STAGES);
  put64(c + STAGES + 8, VS_REC);
  put64(c + STAGES + 48, FS_REC);
  put64(c + CS_STAGES + 8, CS_REC);
  const uint32_t recs[3] = {VS_REC, FS_REC, CS_REC}, ctls[3] = {VS_CTL, FS_CTL, CS_CTL};
  const uint32_t codes[3] = {VS_CODE, fs_code, cs_code}, sizes[3] = {vs_size, fs_size, cs_size};
  for (int s = 0; s < 3; s++) {
    put64(c + recs[s] + 8, ctls[s]);
    put64(c + recs[s] + 16, codes[s]);
    tg_put32(c + recs[s] + 24, sizes[s]);
    if (s < 2)
      tg_program_control(control, sizes[s]);
    else
      tg_compute_control(control, TG_CS_FILL_WORDS);
    memcpy(c + ctls[s], control, 1872);
  }
  tg_program_bytes(c + VS_CODE, tg_scene_vs, TG_SCENE_VS_WORDS, 1, 0);
  tg_program_bytes(c + fs_code, tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
  memcpy(c + cs_code, tg_cs_fill, cs_size);

  FILE *f = fopen(argv[1], "wb");
  if (!f || fwrite(c, 1, size, f) != size || fclose(f) != 0) {
    fprintf(stderr, "tg_shader_pack: cannot write %s\n", argv[1]);
    return 1;
  }
  /* The scene's draw: window origin and depth mode 0 (flags 3), two
   * attributes of NVN format 22 at byte offsets 0 and 8 of stream 0 (stride
   * 16), one RGBA8 target (37), every channel written, no blending,
   * triangles. */
  f = fopen(argv[2], "wb");
  if (!f || fprintf(f, "G vs=%016llx fs=%016llx f=3 a=16,10016 s=10/0 c=25 d=0 n=1 m=f b=0 B= k=0 t=2 p=1\n",
                    (unsigned long long)fnv1a(c + VS_CODE, vs_size),
                    (unsigned long long)fnv1a(c + fs_code, fs_size)) < 0 ||
      fclose(f) != 0) {
    fprintf(stderr, "tg_shader_pack: cannot write %s\n", argv[2]);
    return 1;
  }
  free(c);
  return 0;
}
