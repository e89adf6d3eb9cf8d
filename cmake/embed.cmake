# Writes a C++ source that holds the given files as byte arrays, so the
# program carries its page templates and browser scripts.
#   cmake -DOUT=<file.cc> -DBASE=<dir> -DFILES="a|b|..." [-DNAMED="name=path|..."] -P embed.cmake
# Each file of FILES is registered under its path relative to BASE
# ("templates/home.tpl"), each of NAMED under its given name (for files made
# by the build or installed from npm).
set(body "// Generated from the files under web/; do not edit.\n#include \"server/web_files.h\"\n\nnamespace quillery::server {\nnamespace {\n")
set(table "")
string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" named "${NAMED}")
set(entries "")
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel "${BASE}" "${f}")
  list(APPEND entries "${rel}=${f}")
endforeach()
list(APPEND entries ${named})
set(i 0)
foreach(e IN LISTS entries)
  string(FIND "${e}" "=" eq)
  string(SUBSTRING "${e}" 0 ${eq} rel)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${e}" ${from} -1 f)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char k${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${rel}\", {k${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<WebFile>& WebFiles() {\n  static const std::vector<WebFile> kFiles = {\n${table}  };\n  return kFiles;\n}\n\n}  // namespace quillery::server\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
