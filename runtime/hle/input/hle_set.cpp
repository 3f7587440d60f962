// "set": the language the game is given and the console's language list.
#include "hle/input/hle_set.h"

#include <cstring>

#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(setlog, "[set] ")

const char *const g_set_languages[SET_LANGUAGES] = {"ja",    "en-US",  "fr",     "de",      "it",      "es",
                                                    "zh-CN", "ko",     "nl",     "pt",      "ru",      "zh-TW",
                                                    "en-GB", "fr-CA",  "es-419", "zh-Hans", "zh-Hant", "pt-BR"};

// The bytes keep their memory order, so on a little-endian host "en-US" becomes 0x53552D6E65. An
// empty text gives 0, and strnlen keeps the copy from reading past the terminator of a short code.
uint64_t set_language_code(const char *text) {
  uint64_t code = 0;
  memcpy(&code, text, strnlen(text, 8));
  return code;
}

namespace {

// The first `n` codes of the list, as many as the output buffer holds.
void write_codes(const ipc_request *req, ipc_response *resp, int n) {
  ipc_buffer out;
  uint32_t written = 0;
  if (ipc_out_buffer(req, &out)) {
    // Both the count and the buffer size bound the loop: a 20-byte buffer takes 2 codes, as a
    // third would need 24 bytes, and the reply says 2. Without an output buffer the reply is 0.
    for (int i = 0; i < n && uint64_t(i + 1) * 8 <= out.size; i++, written++) {
      const uint64_t code = set_language_code(g_set_languages[i]);
      memcpy(guest_ptr(out.addr + 8 * uint64_t(i)), &code, 8);
    }
  }
  ipc_reply_u32(resp, written);
}

}  // namespace

void set_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      ipc_reply_u64(resp, set_language_code(settings_language()));
      return;
    case 1:
      // Commands 1 and 3 stop at 15 entries, which leaves out zh-Hans, zh-Hant and pt-BR; commands
      // 5 and 6 cover the whole list.
      write_codes(req, resp, 15);
      return;
    case 2: {
      const uint32_t i = ipc_arg_u32(req, 0);
      // An index past the list replies 0 instead of reading beyond the array.
      ipc_reply_u64(resp, i < SET_LANGUAGES ? set_language_code(g_set_languages[i]) : 0);
      return;
    }
    case 3:
      ipc_reply_u32(resp, 15);
      return;
    case 4:
      ipc_reply_u32(resp, 1);  // region
      return;
    case 5:
      write_codes(req, resp, SET_LANGUAGES);
      return;
    case 6:
      ipc_reply_u32(resp, SET_LANGUAGES);
      return;
    case 8:
      ipc_reply_u8(resp, 0);
      return;
    default:
      setlog("cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

IPC_SERVICE("set", set_handler);
