# Makes the HLE symbol list: every guest symbol the runtime implements itself
# (each HLE_IMPL of its sources), one a line, sorted. The generator routes
# these SDK functions to the runtime instead of translating them.
#   cmake -DSOURCES=<dir> -DOUT=... -P hle_symbols.cmake
file(GLOB_RECURSE sources "${SOURCES}/*.cpp" "${SOURCES}/*.c")
set(names "")
foreach(src IN LISTS sources)
  file(STRINGS "${src}" lines REGEX "HLE_IMPL\\(\"[^\"]+\"")
  foreach(l IN LISTS lines)
    string(REGEX MATCH "HLE_IMPL\\(\"([^\"]+)\"" m "${l}")
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names "\n" text)
file(WRITE "${OUT}.tmp" "# Guest symbols the runtime implements (HLE): one a line.\n${text}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
