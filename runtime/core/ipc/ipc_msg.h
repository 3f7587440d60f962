// The console's IPC message format as the game writes it into its message
// buffer: parsing a request into a request record, writing a response record
// back over it, and reading the service access list of main.npdm. Nothing
// here touches kernel objects or reaches outside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  IPC_MAX_PER_KIND = 8,     // handles, buffers and objects kept of each kind
  IPC_TLS_MSG_SIZE = 256,   // the message buffer at the start of the thread-local area
  IPC_RAW_OUT_MAX = 512,
  IPC_SFCI_MAGIC = 0x49434653u,  // "SFCI"
  IPC_SFCO_MAGIC = 0x4F434653u,  // "SFCO"
  IPC_SAC_MAX = 1022,
};

enum : uint32_t {
  IPC_TYPE_CLOSE = 2,
  IPC_TYPE_REQUEST = 4,
  IPC_TYPE_CONTROL = 5,
  IPC_TYPE_REQUEST_CTX = 6,
  IPC_TYPE_CONTROL_CTX = 7,
};

enum : uint8_t { IPC_DOMAIN_SEND = 1, IPC_DOMAIN_CLOSE = 2 };

struct ipc_buffer {
  uint64_t addr;
  uint64_t size;
};

struct ipc_request {
  uint32_t type;
  uint32_t command;
  const uint8_t *data;  // just after the SFCI header, inside the message
  uint32_t data_size;   // never reaches past the message
  uint64_t pid;
  uint32_t copy_handles[IPC_MAX_PER_KIND];
  uint32_t move_handles[IPC_MAX_PER_KIND];
  int32_t copy_count;
  int32_t move_count;
  ipc_buffer x[IPC_MAX_PER_KIND];
  ipc_buffer a[IPC_MAX_PER_KIND];
  ipc_buffer b[IPC_MAX_PER_KIND];
  ipc_buffer c[IPC_MAX_PER_KIND];
  int32_t x_count, a_count, b_count, c_count;
  uint32_t domain_object_id;
  uint32_t domain_objects[IPC_MAX_PER_KIND];
  int32_t domain_count;
};

struct service_object;

struct ipc_response {
  uint32_t result;
  uint8_t raw[IPC_RAW_OUT_MAX];
  uint32_t raw_size;
  uint32_t copy_handles[IPC_MAX_PER_KIND];
  uint32_t move_handles[IPC_MAX_PER_KIND];
  int32_t copy_count;
  int32_t move_count;
  service_object *objects[IPC_MAX_PER_KIND];
  int32_t object_count;
};

// What the parser saw besides the record.
struct ipc_parse_info {
  uint32_t sfci_magic;
  uint8_t domain_command;     // 0 unless parsed as a domain message
  uint32_t domain_in_count;   // as the message states it (up to 255)
  bool past_end;              // some count or offset ran past the message
  bool dropped;               // more than 8 of some kind: the rest skipped
};

// Parses the message of `size` bytes into a zeroed record. `domain` says the
// raw section starts with a domain header. Descriptors past the 8th of a
// kind are skipped so that later offsets stay right; words past the end of
// the message read as 0 and set past_end.
void ipc_parse_request(const uint8_t *msg, size_t size, bool domain, ipc_request *req,
                       ipc_parse_info *info);

// Writes the response over the message: clears the first 256 bytes (or the
// whole message when smaller) and lays out the header, handles, domain
// header, SFCO header, raw output and, for a domain, the object ids. Nothing
// is written at or past `size`. Returns the bytes the full reply needs; more
// than `size` means the reply was cut.
size_t ipc_write_response(uint8_t *msg, size_t size, const ipc_response *resp, bool domain,
                          const uint32_t *object_ids, int object_count);

// Reads the client service names of a program description (main.npdm) into
// `out` (NUL-separated). Returns false, with *len 0, when the file is too
// short, not a program description, or its access list is malformed or
// longer than IPC_SAC_MAX bytes. `out` holds at least IPC_SAC_MAX + 2 bytes.
bool ipc_parse_service_access(const uint8_t *file, size_t size, char *out, uint32_t *len);

// Whether `name` is allowed by the access list (every entry NUL-terminated;
// an empty list allows every name):
// an entry ending in '*' matches names that start with its text before the
// star, any other entry must equal the name.
bool ipc_service_allowed(const char *list, uint32_t len, const char *name);
