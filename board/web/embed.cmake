# Writes a C++ source holding the page's files as byte arrays (run at build time):
#   cmake -DOUTPUT=web_assets.cpp -DASSETS="path|type|file,path|type|file..." -P embed.cmake
set(arrays "")
set(entries "")
set(index 0)
string(REPLACE "," ";" assets "${ASSETS}")
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 path)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr char kAsset${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${path}\", \"${type}\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from board/web by embed.cmake; do not edit.\n"
  "#include \"view/web_assets.h\"\n\nnamespace venkoip::board {\nnamespace {\n${arrays}"
  "constexpr WebAsset kAssets[] = {\n${entries}};\n}  // namespace\n\n"
  "std::span<const WebAsset> WebAssets() { return kAssets; }\n\n}  // namespace venkoip::board\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
