# The start screen: its shared state, the frame loop and screens, its look
# and the busy overlay; its game-files setup worker.
vell_component(launcher_state SOURCES launcher_state.cpp LIBS Threads::Threads)
vell_component(launcher_setup SOURCES launcher_setup.cpp
  LIBS launcher_state game_version gamelib loader rt_paths shader_prep gamebuild romfs_find romfs_tree rt_remove setup_cli SDL3::SDL3)
# The settings page, the data-folder dialog and the cloud-sync notice; the
# release host's web address (the update badge's link) is a build setting.
set(VELL_RELEASE_WEB "https://release-host.invalid" CACHE STRING
    "web address of the release host whose release pages the update badge opens")
vell_component(launcher_settings SOURCES launcher_settings.cpp launcher_datafolder.cpp launcher_cloud.cpp
  LIBS launcher_state launcher_setup imgui plastic menu_style opt_rows settings rt_paths rt_move rt_folder_check
       rt_remove font_import romfs_find plat_files i18n SDL3::SDL3)
target_compile_definitions(launcher_settings PRIVATE "VELL_RELEASE_WEB=\"${VELL_RELEASE_WEB}\"")
vell_component(launcher SOURCES launcher.cpp launcher_draw.cpp launcher_busy.cpp
  LIBS launcher_state launcher_setup launcher_settings update_check game_version hle_input build_cache imgui vk_imgui
       plastic menu_style ui_window vk_swapchain
       rt_paths rt_remove opt_rows menu_state touch_ui settings plat_clock rt_version gamebuild movie_av SDL3::SDL3)
