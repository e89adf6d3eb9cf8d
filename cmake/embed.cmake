# Writes a C++ source that holds the given files as byte arrays, so the
# program carries its page templates and browser scripts.
#   cmake -DOUT=<file.cc> -DBASE=<dir> -DFILES="a|b|..." -P embed.cmake
# Each file is registered under its path relative to BASE ("templates/home.tpl").
set(body "// Generated from the files under web/; do not edit.\n#include \"server/web_files.h\"\n\nnamespace quillery::server {\nnamespace {\n")
set(table "")
string(REPLACE "|" ";" files "${FILES}")
set(i 0)
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel "${BASE}" "${f}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char k${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${rel}\", {k${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<WebFile>& webFiles() {\n  static const std::vector<WebFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace quillery::server\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
