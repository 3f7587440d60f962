// Stand-ins for what the texture code calls in parts built later: the
// present path's frame number and shown texture, the output scaler's shadow
// and ambient-occlusion scales and copy aliases. Each is a weak definition doing the least its caller needs;
// the neighbour's own definition replaces it when it is linked. The
// output-scale questions answer as the output scaler does, from its
// switches and the settings. Nothing else here is the system's behaviour.
#pragma once

#include <cstdint>

struct texture_host;
struct vk_texture;

// Present path: the texture last shown in the window (null: none).
extern texture_host *g_vk_shown;

// Output scaler: the shadow map's resolution scale (CORVHOST_SHADOW_SCALE
// in 0.5..4, else by the shadows setting).
float output_scale_shadow(void);
// Output scaler: the scale of ambient-occlusion targets for a base scale (0
// with CORVHOST_AO_SCALED: no special AO targets).
float output_scale_ao(float base);
// Output scaler: a 2D single-sampled 2048 x 2048 render target of NVN
// format 53.
bool output_scale_is_shadow_map(uint32_t target, uint32_t samples, uint32_t width, uint32_t height,
                                uint32_t format, bool render_target);

