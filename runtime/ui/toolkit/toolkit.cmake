# The overlay renderer's glue and the plastic look's Vulkan side (they live
# with the Vulkan back end), and the plastic look.
vell_component(vk_imgui SOURCES ../../nvn/vulkan/overlay/vk_imgui.cpp
  LIBS imgui vk_swapchain vk_submit vk_rec_cmds vk_record vk_samplers vk_textures vk_transient vk_mem vulkan)
vell_component(plastic_vk SOURCES ../../nvn/vulkan/overlay/plastic_vk.cpp
  LIBS vk_shaders vk_swapchain vk_submit vk_rec_cmds vk_barrier vk_samplers vk_textures vk_mem vk_fault rt_fatal vulkan)
vell_component(plastic SOURCES plastic.cpp LIBS imgui plastic_vk vk_gpu_timer i18n)
foreach(t vk_imgui plastic_vk plastic)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()
set_property(GLOBAL PROPERTY VELL_UI_COMPONENTS imgui vk_imgui plastic_vk plastic)

# Text input and pad glue, the guarded light of a confirmation that loses
# progress (shared by the menu's popups and the option rows), and touch
# scrolling.
vell_component(ui_text SOURCES ui_text.cpp LIBS imgui plastic settings hle_input)
vell_component(ui_confirm SOURCES ui_confirm.cpp LIBS imgui ui_text rt_log)
vell_component(touch_ui SOURCES touch_ui.cpp LIBS imgui)
foreach(t ui_text touch_ui)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()
