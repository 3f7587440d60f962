# Joins the fragments spirv.cmake made into one table of the built-in
# shaders' SPIR-V, plain and optimised, by name.
#   cmake -DOUT=<file.inc> -DNAMES=a.vert,b.frag -DDIR=<folder of fragments> -P embed_spirv.cmake
string(REPLACE "," ";" NAMES "${NAMES}")
set(body "// Made by spirv.cmake and embed_spirv.cmake from the built-in shaders.\n")
set(table "")
foreach(name IN LISTS NAMES)
  file(READ "${DIR}/${name}.inc" part)
  string(APPEND body "${part}")
  string(MAKE_C_IDENTIFIER "${name}" ident)
  string(APPEND table "    {\"${name}\", k_spv_${ident}, sizeof k_spv_${ident} / 4, k_spv_opt_${ident},"
         " sizeof k_spv_opt_${ident} / 4},\n")
endforeach()
string(APPEND body "static const struct {\n  const char *name;\n  const uint32_t *words;\n  size_t count;\n"
       "  const uint32_t *opt_words;\n  size_t opt_count;\n} k_builtin_spirv[] = {\n${table}};\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
