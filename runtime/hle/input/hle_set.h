// The settings services: "set" (the language the game is given and the
// console's language list) and "set:sys" (the firmware version).
#pragma once

#include <cstdint>

#include "core/ipc/ipc.h"

enum : int { SET_LANGUAGES = 18, SET_FIRMWARE_RECORD = 256 };

// The console's language codes by index.
extern const char *const g_set_languages[SET_LANGUAGES];
// A language code as the console passes it: the text in the low bytes of a
// 64-bit word, zero padded (at most 8 characters are kept).
uint64_t set_language_code(const char *text);
// The firmware version record "set:sys" writes.
void set_firmware_record(uint8_t out[SET_FIRMWARE_RECORD]);

void set_handler(service_object *svc, const ipc_request *req, ipc_response *resp);
void set_sys_handler(service_object *svc, const ipc_request *req, ipc_response *resp);
