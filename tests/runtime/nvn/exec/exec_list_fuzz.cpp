// The command-list walk over record streams built from arbitrary bytes, as a
// game could leave them in its command memory: up to four lists, each a
// barrier and then records of any opcode with any arguments and payload
// length, size fields too short, unaligned or too long, jumps to a later list, and calls
// of later lists with any count. The fields that carry host records the
// runtime wrote (program, pools, texture targets and operands) hold null or
// one of two texture records of this target's own; everything else is the
// input's. Every walk, submitted or replayed, must stay inside the streams
// (AddressSanitizer) and stop within its record limit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/loader/gamelib.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/exec/exec_list.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/records/cmd_records.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "support/exec_call_log.h"

// What the walk's tests also define: nothing of the loader or the game
// library, the submission ring and the executor's switches.
uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }
uint32_t texture_host_format(const texture_host *t) { return t ? t->format : 0; }
thread_local const char *wait_why = nullptr;
void vk_submit_extra(VkSemaphore, VkSemaphore) {}
void renderer_flush(void) {}
void clear(int, int, const void *, uint32_t, bool, float, bool, uint32_t, uint32_t) {}

namespace {

struct reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint64_t word() {
    uint64_t v = 0;
    for (int i = 0; i < 8 && n; i++) v |= uint64_t(byte()) << (8 * i);
    return v;
  }
};

texture_host g_textures[2];

uint64_t host_record(uint8_t pick) {
  if (!g_textures[0].width) {
    for (texture_host &t : g_textures) {
      t.format = 37;
      t.width = t.height = 16;
      t.depth = t.levels = t.samples = 1;
    }
  }
  return pick % 3 == 0 ? 0 : reinterpret_cast<uint64_t>(&g_textures[pick % 3 - 1]);
}

void put_word(std::vector<uint8_t> &payload, size_t at, uint64_t v) {
  if (at + 8 <= payload.size()) memcpy(&payload[at], &v, 8);
}

constexpr int kLists = 4;
constexpr size_t kListBytes = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader in{data, size};
  // Each list in memory of its own, so a walk past its end is seen.
  std::vector<std::vector<uint8_t>> mem(kLists);
  for (auto &m : mem) m.reserve(kListBytes);
  auto addr = [&](int list) { return reinterpret_cast<uint64_t>(mem[size_t(list)].data()); };
  for (auto &m : mem) m.assign(CMD_HEADER_SIZE, 0);  // the barrier, filled below
  int list = 0;
  while (in.n && list < kLists) {
    const uint8_t op_byte = in.byte();
    if (op_byte == 0xFF) {  // the next list
      list++;
      continue;
    }
    cmd_record r{};
    r.op = op_byte % 60;
    const uint8_t shape = in.byte();
    std::vector<uint8_t> payload(size_t(in.byte()) * 8);
    for (uint8_t &b : payload) b = in.byte();
    for (uint64_t *a : {&r.a1, &r.a2, &r.a3, &r.a4, &r.a5, &r.a6, &r.a7}) *a = shape & 0x80 ? in.word() : in.byte();
    r.f0 = uint32_t(in.word());
    switch (r.op) {
      case CMD_JUMP:  // to a later list, or to the end of this one
        r.a1 = list + 1 < kLists && (shape & 1) ? addr(list + 1) : 0;
        payload.clear();
        break;
      case CMD_CALL_LISTS:
        for (size_t i = 0; i * 8 < payload.size(); i++) {
          const int callee = list + 1 + int(payload[i * 8] % (kLists - list));
          put_word(payload, i * 8, callee < kLists ? addr(callee) : 0);
        }
        break;
      case CMD_BIND_PROGRAM:
      case CMD_SET_TEXTURE_POOL:
      case CMD_SET_SAMPLER_POOL:
        r.a1 = 0;
        break;
      case CMD_SET_RENDER_TARGETS:
        for (size_t i = 0; i < 8; i++) put_word(payload, i * 8, host_record(uint8_t(i + shape)));
        put_word(payload, 296, host_record(shape >> 2));
        break;
      case CMD_CLEAR_TEXTURE:
      case CMD_COPY_BUFFER_TO_TEXTURE:
      case CMD_COPY_TEXTURE_TO_BUFFER:
      case CMD_COPY_TEXTURE_TO_TEXTURE:
      case CMD_DOWNSAMPLE:
        put_word(payload, 0, host_record(shape));
        put_word(payload, 64, host_record(shape >> 2));
        break;
      default:
        break;
    }
    const uint64_t right = cmd_record_size(payload.size());
    // Bits 5 and 6 of the shape: the size field as recorded, below the
    // header, not a multiple of 8, or longer than the payload (the padding
    // zero). A size that lands the walk inside a payload is left out: the
    // payload's bytes would be records whose host fields are the input's.
    uint64_t room = right;
    switch (shape & 0x60) {
      case 0x20: r.size = uint32_t((shape & 7) * 8); break;
      case 0x40: r.size = uint32_t(right + 4); break;
      case 0x60: r.size = uint32_t(room = right + 8 * (1 + (shape & 3))); break;
      default: r.size = uint32_t(right); break;
    }
    std::vector<uint8_t> &m = mem[size_t(list)];
    if (m.size() + room + 2 * CMD_HEADER_SIZE > kListBytes) break;
    const size_t at = m.size();
    m.resize(at + room, 0);
    memcpy(&m[at], &r, sizeof r);
    if (!payload.empty()) memcpy(&m[at + CMD_HEADER_SIZE], payload.data(), payload.size());
  }
  for (int i = 0; i < kLists; i++) {
    std::vector<uint8_t> &m = mem[size_t(i)];
    cmd_record head{};
    head.op = CMD_BARRIER;
    head.size = CMD_HEADER_SIZE;
    memcpy(m.data(), &head, sizeof head);
    // Ends behind every record, wherever a damaged size lands the walk:
    // the rest of the list's memory is end records.
    m.resize(kListBytes, 0);
  }
  for (int replay = 0; replay < 2; replay++) {
    st_defaults();
    memset(op_counts, 0, sizeof op_counts);
    exec_ph_clear();
    naliases = 0;
    g_interp_replaying = uint8_t(replay);
    exec_list(addr(0), 0);
    uint64_t visited = 0;
    for (uint64_t c : op_counts) visited += c;
    if (visited > EXEC_RECORD_LIMIT) abort();
  }
  g_interp_replaying = 0;
  return 0;
}
