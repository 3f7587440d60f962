# File system and save data: host file systems with working copies and atomic
# commits, the RomFS source and index (hle_fs_core; the setup's romfs_serve
# gives it the layout of an extracted RomFS folder); the service handlers (hle_fs).
vell_component(hle_fs_core SOURCES hle_fs_save.cpp hle_fs_romfs.cpp
  LIBS plat_files game_version rt_romfs rt_diag_frame rt_hitch rt_log PURE)
vell_component(hle_fs SOURCES hle_fs.cpp LIBS hle_fs_core ipc hle_registry rt_romfs rt_fatal rt_log)
