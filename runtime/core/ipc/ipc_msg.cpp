/*
 * Translates between the guest's binary message layout and the plain request and response structs,
 * and reads the service access list out of a program description. Parsing walks one word position
 * through the handles, then the X, A and B descriptors, so each section is found by counting the
 * ones before it; raw data and C descriptors are located from where that walk ends. Message reads
 * past the end give 0 and set a flag, and writes past the end are dropped while the full length is
 * still counted.
 */
#include "ipc_msg.h"

#include <cstring>

namespace {

// Reads never leave the message: a word past the end reads as 0 and is noted.
struct reader {
  const uint8_t *msg;
  size_t size;
  bool past_end = false;

  uint32_t word(size_t index) {
    size_t off = index * 4;
    // The second test catches index * 4 wrapping around.
    if (off + 4 > size || off / 4 != index) {
      past_end = true;
      return 0;
    }
    uint32_t v;
    memcpy(&v, msg + off, 4);
    return v;
  }
  uint32_t u32_at(size_t off) {
    if (off > size || size - off < 4) {
      past_end = true;
      return 0;
    }
    uint32_t v;
    memcpy(&v, msg + off, 4);
    return v;
  }
  uint8_t u8_at(size_t off) {
    if (off >= size) {
      past_end = true;
      return 0;
    }
    return msg[off];
  }
};

struct writer {
  uint8_t *msg;
  size_t size;
  size_t need = 0;

  void bytes(size_t off, const void *p, size_t n) {
    // need grows even for bytes that do not fit, which lets the caller detect a cut reply; the
    // copy itself is clipped to the buffer.
    if (off + n > need) need = off + n;
    if (off >= size || n == 0) return;
    size_t fit = size - off < n ? size - off : n;
    memcpy(msg + off, p, fit);
  }
  void u32(size_t off, uint32_t v) { bytes(off, &v, 4); }
};

size_t align16(size_t v) { return (v + 15) & ~size_t{15}; }

}  // namespace

void ipc_parse_request(const uint8_t *msg, size_t size, bool domain, ipc_request *req,
                       ipc_parse_info *info) {
  memset(req, 0, sizeof *req);
  memset(info, 0, sizeof *info);
  reader r{msg, size};

  uint32_t w0 = r.word(0);
  uint32_t w1 = r.word(1);
  req->type = w0 & 0xFFFF;
  uint32_t nx = (w0 >> 16) & 15, na = (w0 >> 20) & 15, nb = (w0 >> 24) & 15;
  uint32_t raw_words = w1 & 0x3FF;
  uint32_t c_mode = (w1 >> 10) & 15;
  // Modes 0 and 1 mean no C descriptor, 2 means one, and higher modes mean mode minus 2, so 3
  // gives one and 6 gives four.
  uint32_t nc = c_mode > 2 ? c_mode - 2 : (c_mode == 2 ? 1 : 0);
  size_t pos = 2;

  if (w1 & 0x80000000u) {
    uint32_t hd = r.word(pos++);
    uint32_t ncopy = (hd >> 1) & 15, nmove = (hd >> 5) & 15;
    if (hd & 1) {
      req->pid = r.word(pos) | uint64_t{r.word(pos + 1)} << 32;
      pos += 2;
    }
    for (uint32_t i = 0; i < ncopy; i++) {
      uint32_t h = r.word(pos++);
      // Entries beyond the limit are still read, because pos has to pass them for the later
      // sections to line up.
      if (i < IPC_MAX_PER_KIND) req->copy_handles[req->copy_count++] = h;
    }
    for (uint32_t i = 0; i < nmove; i++) {
      uint32_t h = r.word(pos++);
      if (i < IPC_MAX_PER_KIND) req->move_handles[req->move_count++] = h;
    }
    if (ncopy > IPC_MAX_PER_KIND || nmove > IPC_MAX_PER_KIND) info->dropped = true;
  }

  for (uint32_t i = 0; i < nx; i++, pos += 2) {
    uint32_t d0 = r.word(pos), d1 = r.word(pos + 1);
    if (i >= IPC_MAX_PER_KIND) continue;
    // The 39-bit address is split over both words: d0 = 0x00401000 and d1 = 0x2000 give size 0x40
    // and address 0x100002000, whose bit 32 comes from bit 12 of d0.
    uint64_t addr = d1 | uint64_t{(d0 >> 12) & 15} << 32 | uint64_t{(d0 >> 6) & 7} << 36;
    req->x[req->x_count++] = {addr, d0 >> 16};
  }
  for (int kind = 0; kind < 2; kind++) {
    uint32_t n = kind == 0 ? na : nb;
    ipc_buffer *out = kind == 0 ? req->a : req->b;
    int32_t *count = kind == 0 ? &req->a_count : &req->b_count;
    for (uint32_t i = 0; i < n; i++, pos += 3) {
      uint32_t d0 = r.word(pos), d1 = r.word(pos + 1), d2 = r.word(pos + 2);
      if (i >= IPC_MAX_PER_KIND) continue;
      uint64_t addr = d1 | uint64_t{(d2 >> 28) & 15} << 32 | uint64_t{(d2 >> 2) & 7} << 36;
      uint64_t sz = d0 | uint64_t{(d2 >> 24) & 15} << 32;
      out[(*count)++] = {addr, sz};
    }
  }
  if (nx > IPC_MAX_PER_KIND || na > IPC_MAX_PER_KIND || nb > IPC_MAX_PER_KIND) info->dropped = true;

  // The raw section: counted from the end of the B descriptors, its content
  // starting at the next 16-byte boundary of the message.
  size_t raw_start = pos * 4;
  size_t content = align16(raw_start);
  size_t sfci = content;
  if (domain) {
    info->domain_command = r.u8_at(content);
    info->domain_in_count = r.u8_at(content + 1);
    uint32_t payload = r.u8_at(content + 2) | uint32_t{r.u8_at(content + 3)} << 8;
    req->domain_object_id = r.u32_at(content + 4);
    size_t ids = content + 16 + payload;
    for (uint32_t i = 0; i < info->domain_in_count; i++) {
      uint32_t id = r.u32_at(ids + 4 * size_t{i});
      if (i < IPC_MAX_PER_KIND) req->domain_objects[req->domain_count++] = id;
    }
    if (info->domain_in_count > IPC_MAX_PER_KIND) info->dropped = true;
    sfci = content + 16;
  }
  info->sfci_magic = r.u32_at(sfci);
  req->command = r.u32_at(sfci + 8);

  size_t data_off = sfci + 16;
  // Of the raw words, 8 are not arguments: 4 of command header and 4 of alignment padding. A count
  // of 10 gives 8 bytes, and 8 or fewer give none.
  uint32_t data_size = raw_words >= 9 ? raw_words * 4 - 32 : 0;
  // Clamping keeps data and data_size inside the message, which ipc_arg_bytes depends on because
  // it checks against data_size alone.
  if (data_off > size) {
    data_off = size;
    if (data_size) r.past_end = true;
    data_size = 0;
  } else if (data_size > size - data_off) {
    data_size = uint32_t(size - data_off);
    r.past_end = true;
  }
  req->data = msg + data_off;
  req->data_size = data_size;

  // C descriptors are counted from the unaligned end of the B descriptors, not from content, as
  // raw_words includes the padding.
  size_t cpos = pos + raw_words;
  for (uint32_t i = 0; i < nc; i++, cpos += 2) {
    uint32_t d0 = r.word(cpos), d1 = r.word(cpos + 1);
    if (i >= IPC_MAX_PER_KIND) continue;
    req->c[req->c_count++] = {d0 | uint64_t{d1 & 0xFFFF} << 32, d1 >> 16};
  }
  if (nc > IPC_MAX_PER_KIND) info->dropped = true;
  info->past_end = r.past_end;
}

size_t ipc_write_response(uint8_t *msg, size_t size, const ipc_response *resp, bool domain,
                          const uint32_t *object_ids, int object_count) {
  if (size) memset(msg, 0, size < IPC_TLS_MSG_SIZE ? size : IPC_TLS_MSG_SIZE);
  writer w{msg, size};
  auto clamp = [](int32_t n) -> uint32_t {
    return n < 0 ? 0 : (n > int32_t{IPC_MAX_PER_KIND} ? IPC_MAX_PER_KIND : uint32_t(n));
  };
  uint32_t ncopy = clamp(resp->copy_count), nmove = clamp(resp->move_count);
  uint32_t nobj = domain ? clamp(object_count) : 0;
  uint32_t raw_size = resp->raw_size > IPC_RAW_OUT_MAX ? IPC_RAW_OUT_MAX : resp->raw_size;

  // Rounds up to words and adds 8 for header and padding. Outside a domain and without handles, a
  // 4-byte result gives 9 words, its payload sits at byte 32 and the function returns 36.
  uint32_t raw_words = (raw_size + 3) / 4 + 8;
  if (domain) raw_words += 4 + nobj;
  bool handles = ncopy || nmove;
  w.u32(0, 0);
  w.u32(4, raw_words | (handles ? 0x80000000u : 0));
  size_t pos = 8;
  if (handles) {
    w.u32(pos, ncopy << 1 | nmove << 5);
    pos += 4;
    for (uint32_t i = 0; i < ncopy; i++, pos += 4) w.u32(pos, resp->copy_handles[i]);
    for (uint32_t i = 0; i < nmove; i++, pos += 4) w.u32(pos, resp->move_handles[i]);
  }
  pos = align16(pos);
  if (domain) {
    w.u32(pos, nobj);
    pos += 16;
  }
  const uint32_t sfco[4] = {IPC_SFCO_MAGIC, 0, resp->result, 0};
  w.bytes(pos, sfco, sizeof sfco);
  pos += 16;
  w.bytes(pos, resp->raw, raw_size);
  pos += (raw_size + 3) & ~3u;
  for (uint32_t i = 0; i < nobj; i++, pos += 4) w.u32(pos, object_ids[i]);
  return w.need;
}

bool ipc_parse_service_access(const uint8_t *file, size_t size, char *out, uint32_t *len) {
  *len = 0;
  out[0] = 0;
  auto u32 = [&](size_t off) {
    uint32_t v;
    memcpy(&v, file + off, 4);
    return v;
  };
  // At least 128 bytes guarantee that the reads at 0x70 and 0x74 stay inside the file; the 48-byte
  // test below does the same for those at 0x28 and 0x2C.
  if (size < 128 || memcmp(file, "META", 4) != 0) return false;
  uint64_t aci = u32(0x70), aci_size = u32(0x74);
  if (aci + 48 > size || aci_size < 48 || memcmp(file + aci, "ACI0", 4) != 0) return false;
  uint64_t sac = aci + u32(aci + 0x28), sac_size = u32(aci + 0x2C);
  if (sac > size || sac_size > size - sac) return false;

  uint32_t used = 0;
  uint64_t p = sac, end = sac + sac_size;
  while (p < end) {
    uint8_t ctl = file[p];
    // The low three bits hold the length minus 1, and bit 7 marks an entry to skip: 0x01 'l' 'm'
    // stores "lm" with its terminator and moves p by 3.
    uint32_t n = (ctl & 7) + 1;
    if (p + 1 + n > end) return false;
    if (used + n > IPC_SAC_MAX) return false;
    if (!(ctl & 0x80)) {
      memcpy(out + used, file + p + 1, n);
      used += n;
      out[used++] = 0;
    }
    p += 1 + n;
  }
  *len = used;
  return true;
}

bool ipc_service_allowed(const char *list, uint32_t len, const char *name) {
  if (len == 0) return true;
  size_t name_len = strlen(name);
  for (uint32_t p = 0; p < len;) {
    const char *e = list + p;
    size_t n = strnlen(e, len - p);
    // An entry ending in * matches by prefix, so "aud*" admits "audout" and a lone "*" admits
    // every name; other entries must match in full.
    if (n > 0 && e[n - 1] == '*') {
      if (name_len >= n - 1 && memcmp(name, e, n - 1) == 0) return true;
    } else if (n == name_len && memcmp(name, e, n) == 0) {
      return true;
    }
    p += uint32_t(n) + 1;
  }
  return false;
}
