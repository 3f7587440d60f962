# Compiles one built-in shader to SPIR-V at build time, so the runtime never
# runs the GLSL compiler for its own shaders.
#   cmake -DNAME=<name> -DDIR=<shaders> -DREF_DIR=<folder> -DREFS=a.h,b.h -DOUT_DIR=<folder>
#         -DGLSLANG=<glslangValidator> -DSPIRV_OPT=<spirv-opt> -DSPIRV_VAL=<spirv-val> -P spirv.cmake
# The text compiled is the one the runtime would have compiled: the file with
# each line `#include "NAME"` of a reference source (REFS) replaced by that
# source, or for "clear.frag.<f|i|u><location>" and "clear.frag.none" the
# clear shader made from its name. DIR may also be the folder the plastic
# look's texts were written into at build time (plastic_glsl_write). Two
# modules come out, as plain and optimised compiles did at run time:
# <name>.spv and <name>.opt.spv (spirv-opt -O, the optimiser's performance
# passes), each checked by spirv-val, and <name>.inc, a fragment of the table
# embed_spirv.cmake assembles.
string(REPLACE "," ";" REFS "${REFS}")
if(NAME STREQUAL "clear.frag.none")
  set(text "#version 450\nvoid main() {}\n")
elseif(NAME MATCHES "^clear\\.frag\\.([fiu])([0-9]+)$")
  set(kind "${CMAKE_MATCH_1}")
  set(location "${CMAKE_MATCH_2}")
  if(kind STREQUAL "i")
    set(type ivec4)
    set(value "floatBitsToInt(pc.c)")
  elseif(kind STREQUAL "u")
    set(type uvec4)
    set(value "floatBitsToUint(pc.c)")
  else()
    set(type vec4)
    set(value "pc.c")
  endif()
  set(text "#version 450\nlayout(push_constant) uniform P { vec4 c; vec4 d; } pc;\n")
  string(APPEND text "layout(location = ${location}) out ${type} o;\nvoid main() { o = ${value}; }\n")
else()
  file(READ "${DIR}/${NAME}" source)
  # Line by line: a list would eat the semicolons of GLSL, so the text is cut
  # at each newline by hand.
  set(text "")
  while(NOT source STREQUAL "")
    string(FIND "${source}" "\n" nl)
    if(nl EQUAL -1)
      set(line "${source}")
      set(source "")
      set(end "")
    else()
      string(SUBSTRING "${source}" 0 ${nl} line)
      math(EXPR rest "${nl} + 1")
      string(SUBSTRING "${source}" ${rest} -1 source)
      set(end "\n")
    endif()
    set(ref "")
    if(line MATCHES "^#include \"([^\"]+)\"$")
      list(FIND REFS "${CMAKE_MATCH_1}" found)
      if(NOT found EQUAL -1)
        set(ref "${CMAKE_MATCH_1}")
      endif()
    endif()
    if(ref)
      file(READ "${REF_DIR}/${ref}" body)
      string(APPEND text "${body}")
      if(NOT body MATCHES "\n$")
        string(APPEND text "\n")
      endif()
    else()
      string(APPEND text "${line}${end}")
    endif()
  endwhile()
endif()

if(NAME MATCHES "\\.vert$")
  set(stage vert)
else()
  set(stage frag)
endif()
set(base "${OUT_DIR}/${NAME}")
file(WRITE "${base}.glsl" "${text}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "built-in shader ${NAME}: ${ARGN} failed:\n${out}")
  endif()
endfunction()
run(${GLSLANG} -V --target-env vulkan1.3 -S ${stage} -o "${base}.spv" "${base}.glsl")
run(${SPIRV_VAL} --target-env vulkan1.3 "${base}.spv")
run(${SPIRV_OPT} -O --target-env=vulkan1.3 -o "${base}.opt.spv" "${base}.spv")
run(${SPIRV_VAL} --target-env vulkan1.3 "${base}.opt.spv")

# Little-endian words, as the module is stored.
function(words file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," w "${hex}")
  set(${out} "${w}" PARENT_SCOPE)
endfunction()
words("${base}.spv" plain)
words("${base}.opt.spv" opt)
string(MAKE_C_IDENTIFIER "${NAME}" ident)
file(WRITE "${base}.inc.tmp"
     "static const uint32_t k_spv_${ident}[] = {${plain}};\n"
     "static const uint32_t k_spv_opt_${ident}[] = {${opt}};\n")
file(COPY_FILE "${base}.inc.tmp" "${base}.inc" ONLY_IF_DIFFERENT)
file(REMOVE "${base}.inc.tmp")
