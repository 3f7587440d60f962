# The data root, the shipped resources and the window icon (read by the
# core, the guest services and the window alike); PNG files; the runtime's
# version text; the settings file. The resource lookup stands alone: the game
# library and the fonts look for shipped files without the data root's
# start-up.
vell_component(rt_png SOURCES rt_png.cpp LIBS z PURE)
vell_component(rt_resource SOURCES rt_resource.cpp PURE)
vell_component(rt_paths SOURCES rt_paths.cpp LIBS rt_resource rt_png plat_files SDL3::SDL3 rt_log)
vell_component(rt_version SOURCES rt_version.cpp PURE)
# A parser of its own file, away from the guest range: PURE (ASan and fuzz variants).
vell_component(settings SOURCES settings.cpp LIBS rt_log PURE)
