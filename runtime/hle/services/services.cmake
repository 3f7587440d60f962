# Applet, account, time and the small guest services behind IPC.
vell_component(hle_services SOURCES
  hle_account.cpp hle_aoc.cpp hle_apm.cpp hle_applet.cpp hle_bcat.cpp hle_bsd.cpp hle_ectx.cpp
  hle_ldn.cpp hle_lm.cpp hle_nfp.cpp hle_nifm.cpp hle_pctl.cpp hle_prepo.cpp hle_ssl.cpp hle_time.cpp
  LIBS rt_log)
# Guest heaps and libc fast paths, display and vsync, NVN bootstrap, software
# keyboard and stage jump.
vell_component(hle_heaps SOURCES hle_heaps.cpp LIBS hle_registry rt_dispatch rt_fatal rt_log)
vell_component(hle_nvn_boot SOURCES hle_nvn_boot.cpp LIBS hle_fs_core hle_registry rt_log)
vell_component(hle_libc SOURCES hle_libc.cpp LIBS hle_nvn_boot PURE)
vell_component(hle_vi SOURCES hle_vi.cpp
  LIBS hle_heap hle_registry rt_dispatch rt_vsync rt_display plat_clock settings rt_fatal rt_log Threads::Threads)
