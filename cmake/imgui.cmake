# Dear ImGui, compiled into the runtime from the source package scripts/setup
# unpacks (build/deps/src/imgui): its core, the SDL3 platform backend and the
# Vulkan renderer backend. Our two changes are patch files in runtime/ui/toolkit/imgui
# (the drawing hooks in the core, and pre-rotation, a replacement vertex
# shader, dynamic vertex input and no copies from empty draw lists in the
# Vulkan backend); the build copies the
# sources into the build tree and applies them there, so the shared source
# tree stays as Debian ships it and a newer ImGui takes the same patches.
#
# Defines the component `imgui` and VELL_IMGUI_VERSION (the version built).
include_guard(GLOBAL)

set(VELL_IMGUI_SRC "${VELL_DEPS_DIR}/src/imgui")
if(NOT EXISTS "${VELL_IMGUI_SRC}/imgui.h" OR NOT EXISTS "${VELL_IMGUI_SRC}/backends/imgui_impl_vulkan.cpp")
  message(FATAL_ERROR "${VELL_IMGUI_SRC} is missing Dear ImGui: run scripts/setup")
endif()
file(STRINGS "${VELL_IMGUI_SRC}/imgui.h" vell_imgui_version_line REGEX "^#define IMGUI_VERSION +\"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" VELL_IMGUI_VERSION "${vell_imgui_version_line}")

set(VELL_IMGUI_PATCHES "${CMAKE_SOURCE_DIR}/runtime/ui/toolkit/imgui/hook_points.patch"
                       "${CMAKE_SOURCE_DIR}/runtime/ui/toolkit/imgui/vulkan_backend.patch")
set(vell_imgui_files imgui.h imgui_internal.h imconfig.h imstb_rectpack.h imstb_textedit.h imstb_truetype.h
    imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp
    backends/imgui_impl_sdl3.h backends/imgui_impl_sdl3.cpp
    backends/imgui_impl_vulkan.h backends/imgui_impl_vulkan.cpp)
set(VELL_IMGUI_DIR "${CMAKE_BINARY_DIR}/imgui")
set(vell_imgui_out "")
set(vell_imgui_in "")
foreach(f IN LISTS vell_imgui_files)
  list(APPEND vell_imgui_out "${VELL_IMGUI_DIR}/${f}")
  list(APPEND vell_imgui_in "${VELL_IMGUI_SRC}/${f}")
endforeach()
string(REPLACE ";" "," vell_imgui_file_list "${vell_imgui_files}")
string(REPLACE ";" "," vell_imgui_patch_list "${VELL_IMGUI_PATCHES}")
add_custom_command(
  OUTPUT ${vell_imgui_out}
  COMMAND ${CMAKE_COMMAND} "-DSRC=${VELL_IMGUI_SRC}" "-DOUT=${VELL_IMGUI_DIR}" "-DFILES=${vell_imgui_file_list}"
          "-DPATCHES=${vell_imgui_patch_list}" -P "${CMAKE_SOURCE_DIR}/cmake/imgui_patch.cmake"
  DEPENDS ${vell_imgui_in} ${VELL_IMGUI_PATCHES} "${CMAKE_SOURCE_DIR}/cmake/imgui_patch.cmake"
  COMMENT "Patching Dear ImGui ${VELL_IMGUI_VERSION}"
  VERBATIM)

set(vell_imgui_sources "")
foreach(f IN LISTS vell_imgui_out)
  if(f MATCHES "\\.cpp$")
    list(APPEND vell_imgui_sources "${f}")
  endif()
endforeach()
vell_component(imgui SOURCES ${vell_imgui_sources} LIBS SDL3::SDL3 vulkan)
# The library's own code is not ours to warn about; its headers are included
# as system headers for the same reason.
target_compile_options(imgui PRIVATE -w)
target_include_directories(imgui SYSTEM PUBLIC "${VELL_IMGUI_DIR}" "${VELL_IMGUI_DIR}/backends")
# 16-bit indices, as the renderer binds them; no obsolete names.
target_compile_definitions(imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS
                           "VELL_IMGUI_VERSION=\"${VELL_IMGUI_VERSION}\"")
