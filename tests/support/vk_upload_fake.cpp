// Fakes the render thread's side of upload items (vk_upload) for programs
// that link the render queue without the back end: the pixels are freed, as
// the real upload frees them, and nothing is uploaded.
#include <cstdint>
#include <cstdlib>

struct texture_host;

void backend_upload_now(texture_host *, int32_t, void *data, int32_t, int32_t, int32_t, int32_t) { free(data); }
