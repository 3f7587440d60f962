# Makes the game library's header gamelib.h: the runtime's table layout and
# guest-call dispatch in one file, so that the build cache's identity, which
# digests the shipped headers, covers every declaration generated code sees.
#   cmake -DTABLES=... -DDISPATCH=... -DOUT=... -P gamelib_header.cmake
file(READ "${TABLES}" tables)
file(READ "${DISPATCH}" dispatch)
file(WRITE "${OUT}.tmp"
  "/* The game library's view of the runtime: the tables it exports and the\n"
  " * runtime's guest-call dispatch. Made at build time from the runtime's\n"
  " * gamelib_tables.h and rt_dispatch.h; do not edit. */\n"
  "${tables}\n${dispatch}")
file(RENAME "${OUT}.tmp" "${OUT}")
