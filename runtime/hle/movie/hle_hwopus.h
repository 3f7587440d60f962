// "hwopus": the game's hardware Opus decoder service. The manager opens
// "IHardwareOpusDecoder" objects, each one decoder (opus_decode.h) for a
// sample rate and 1 or 2 channels; each decode command takes one framed
// packet from the request's input buffer and writes its samples to the
// output buffer.
#pragma once

#include "core/ipc/ipc.h"

// The manager's and the decoder object's request handlers.
void hwopus(service_object *svc, const ipc_request *req, ipc_response *resp);
void opus_decoder(service_object *svc, const ipc_request *req, ipc_response *resp);
// Close hook of a decoder object: frees its decoder; nothing once cleared.
void opus_decoder_close(service_object *svc);
