# Embeds the test game's host code and the fixture modules' symbol headers
# into the stand-in generator as raw string literals.
#   cmake -DOUT=file.inc -DTESTGAME=testgame.c -DFX_DIR=<fixture include dir> -P embed.cmake
set(text "// Made at build time by embed.cmake; do not edit.\n")
get_filename_component(gamelib "${TESTGAME}" DIRECTORY)
foreach(pair "TESTGAME_C=${TESTGAME}" "FX_MAIN_H=${FX_DIR}/fx_main.h" "FX_SDK_H=${FX_DIR}/fx_sdk.h"
             "FX_SUBSDK0_H=${FX_DIR}/fx_subsdk0.h" "TESTGAME_PROGRAMS_H=${gamelib}/testgame_programs.h")
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  file(READ "${path}" content)
  string(APPEND text "static const char ${name}[] = R\"vellsrc(${content})vellsrc\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
