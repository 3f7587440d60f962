# Movies and Opus: the MediaData store, the extractor over libavformat, the
# decoder over libavcodec and libswscale, and the Opus decoder as pure units
# (they touch only the memory they are handed); the movie library's objects,
# method tables and events (hle_movie) and the "hwopus" service.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELL_MOVIE_AV REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libavutil libswscale)
# The runtime takes only FFmpeg's headers at build time; movie_av loads the
# libraries on first use, so a start without a movie maps none of them.
add_library(vell_movie_av_headers INTERFACE)
target_include_directories(vell_movie_av_headers INTERFACE ${VELL_MOVIE_AV_INCLUDE_DIRS})
target_compile_options(vell_movie_av_headers INTERFACE ${VELL_MOVIE_AV_CFLAGS_OTHER})
vell_component(movie_av SOURCES movie_av.cpp LIBS vell_movie_av_headers rt_log ${CMAKE_DL_LIBS} PURE)
vell_component(movie_store SOURCES movie_store.cpp PURE)
vell_component(movie_extract SOURCES movie_extract.cpp LIBS movie_av movie_store rt_log PURE)
vell_component(movie_decode SOURCES movie_decode.cpp LIBS movie_av movie_store rt_log Threads::Threads PURE)
vell_component(opus_decode SOURCES opus_decode.cpp LIBS movie_av rt_log Threads::Threads PURE)
vell_component(hle_movie SOURCES hle_movie.cpp hle_movie_extractor.cpp hle_movie_decoder.cpp hle_movie_reset.cpp
  LIBS movie_extract movie_decode movie_store hle_fs_core hle_input hle_heap hle_registry rt_dispatch rt_romfs rt_hitch settings
       plat_clock rt_log Threads::Threads)
vell_component(hle_hwopus SOURCES hle_hwopus.cpp LIBS opus_decode ipc plat_clock rt_fatal rt_log)
