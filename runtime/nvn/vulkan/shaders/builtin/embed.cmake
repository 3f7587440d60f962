# Turns the built-in GLSL sources into one C++ file of NUL-terminated byte
# arrays, so the runtime compiles exactly the text kept in this folder.
#   cmake -DOUT=<file.inc> -DSOURCES=a.vert,b.frag -DDIR=<folder> [-DTABLE=name] -P embed.cmake
# TABLE names the array of {name, text} (default k_builtin_files).
if(NOT TABLE)
  set(TABLE k_builtin_files)
endif()
set(body "// Made from the files in ${DIR} by embed.cmake.\n")
set(table "")
string(REPLACE "," ";" SOURCES "${SOURCES}")
foreach(name IN LISTS SOURCES)
  file(READ "${DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" ident)
  string(APPEND body "static const unsigned char ${TABLE}_${ident}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", reinterpret_cast<const char *>(${TABLE}_${ident})},\n")
endforeach()
string(APPEND body "static const struct { const char *name; const char *text; } ${TABLE}[] = {\n${table}};\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
