# Writes OUTPUT, a C++ source defining `std::string_view NAME` in namespace
# halvetra with the bytes of INPUT, so a file ships inside the binary.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DHEADER=... -P EmbedFile.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line of bytes per line of the file.
string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace halvetra {\n\n"
  "namespace {\n"
  "constexpr char kBytes[] = {\n    ${bytes}'\\0'};\n"
  "}  // namespace\n\n"
  "const std::string_view ${NAME}(kBytes, sizeof kBytes - 1);\n\n"
  "}  // namespace halvetra\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
