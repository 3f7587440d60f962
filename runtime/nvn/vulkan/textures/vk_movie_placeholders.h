// Weak stand-ins for what texture saving calls in the window's code: the
// present pipeline (vk_present_draw.h), and the PNG writer and the capture
// rectangle of the last present (vk_swapchain.h). The window's own
// definitions replace them wherever it is linked, as in vellrun; the
// stand-ins serve programs that save textures without the window, such as
// the movie device tests. The present pipeline is the plain present
// shader's, and the capture rectangle is the whole image.
#pragma once

#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_swapchain.h"
