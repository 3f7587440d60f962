// Fakes the end of a texture's Vulkan side (vk_dead) for programs that link
// the NVN textures without the back end: there no texture ever gets one, so
// there is nothing to release.
struct texture_host;

void backend_texture_destroyed(texture_host *) {}
