# Game release, game library, program description, module loader, guest-call
# dispatch, the HLE registry and the HLE heap in the guest range.
vell_component(rt_lz4 SOURCES rt_lz4.cpp PURE)
vell_component(rt_npdm SOURCES rt_npdm.cpp PURE)
vell_component(game_version SOURCES game_version.cpp LIBS rt_log PURE)
# gamelib_file.cpp is the library's file check, kept apart so that a fuzz
# target compiles it alone.
vell_component(gamelib SOURCES gamelib.cpp gamelib_file.cpp LIBS game_version rt_resource rt_log ${CMAKE_DL_LIBS})
vell_component(hle_registry SOURCES hle_registry.cpp LIBS rt_log rt_fatal)
vell_component(rt_dispatch SOURCES rt_dispatch.cpp LIBS hle_registry rt_fatal ${CMAKE_DL_LIBS})
# rt_dispatch's hit path only tail-jumps: it needs no frame of its own, and
# with none a hit is a probe and a jump.
target_compile_options(rt_dispatch PRIVATE -momit-leaf-frame-pointer)
vell_component(loader SOURCES loader.cpp LIBS rt_lz4 hle_registry rt_dispatch plat_mem rt_fatal)
vell_component(hle_heap SOURCES hle_heap.cpp LIBS plat_mem rt_fatal)
