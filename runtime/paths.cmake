# The data root, the shipped resources and the window icon (read by the
# core, the guest services and the window alike); PNG files; the runtime's
# version text.
vell_component(rt_png SOURCES rt_png.cpp PURE)
vell_component(rt_paths SOURCES rt_paths.cpp LIBS SDL3::SDL3 rt_log)
vell_component(rt_version SOURCES rt_version.cpp PURE)
