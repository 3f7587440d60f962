// Fakes the window's per-item pool hooks (vk_present) for programs that link
// the render queue without the window; the Vulkan window does nothing in
// them either.
int backend_pool_push(void) { return 0; }
void backend_pool_pop(void) {}
