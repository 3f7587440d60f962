# The overlay menu: its style and fonts, its sounds, the settings pages'
# option rows (they open the live preview), the menu's state and events, its
# bar and popups, the settings tabs and the frame.
vell_component(menu_style SOURCES menu_style.cpp LIBS imgui plastic rt_resource i18n i18n_fonts)
target_compile_options(menu_style PRIVATE -Wno-missing-field-initializers)
set_property(GLOBAL APPEND PROPERTY VELL_UI_COMPONENTS menu_style)
vell_component(menu_sfx SOURCES menu_sfx.cpp)
vell_component(opt_rows SOURCES opt_rows.cpp LIBS imgui plastic ui_text ui_confirm menu_sfx hle_input)
vell_component(menu_state SOURCES menu_state.cpp menu_bar.cpp menu_tabs.cpp
  LIBS imgui plastic menu_style opt_rows ui_confirm ui_text settings hle_input hle_fs_core menu_sfx rt_reboot ui_window vk_present dynres rt_log)
vell_component(menu_notice SOURCES menu_notice.cpp LIBS menu_state vk_present)
# The Controls page and the name entry.
vell_component(menu_controls SOURCES menu_controls.cpp LIBS imgui opt_rows settings hle_input i18n rt_log)
vell_component(menu_name_entry SOURCES menu_name_entry.cpp LIBS imgui plastic menu_style ui_text hle_input hle_nvn_boot i18n
  vk_present)
# The Video and General pages, the live preview and the frame-rate corner.
vell_component(menu_pages SOURCES menu_preview.cpp menu_video.cpp menu_general.cpp menu_fps.cpp
  LIBS imgui plastic opt_rows menu_style menu_state settings i18n output_scale pace renderer_stats vk_textures
       plat_clock plat_start rt_diag hle_input menu_sfx)
vell_component(menu_frame SOURCES menu_frame.cpp LIBS imgui vk_imgui plastic menu_state touch_ui vk_present vulkan)
foreach(t opt_rows menu_state menu_pages menu_frame)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()
