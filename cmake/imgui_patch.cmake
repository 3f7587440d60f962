# Copies the listed Dear ImGui files from SRC into OUT and applies PATCHES
# (unified diffs with a/ and b/ prefixes) to the copies. Run by the build
# (cmake/imgui.cmake) whenever a source file or a patch changes.
string(REPLACE "," ";" files "${FILES}")
string(REPLACE "," ";" patches "${PATCHES}")
file(REMOVE_RECURSE "${OUT}")
foreach(f IN LISTS files)
  get_filename_component(d "${OUT}/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${d}")
  file(COPY_FILE "${SRC}/${f}" "${OUT}/${f}")
endforeach()
find_program(PATCH patch REQUIRED)
foreach(p IN LISTS patches)
  execute_process(COMMAND "${PATCH}" -p1 --batch --forward --no-backup-if-mismatch -i "${p}"
                  WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "applying ${p} to Dear ImGui failed:\n${out}")
  endif()
endforeach()
