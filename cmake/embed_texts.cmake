# Writes OUT: a C++ source holding every file under TEXTS_DIR as bytes, looked up by
# its path relative to TEXTS_DIR (for example "starters/node/server.js"). By default the
# table is ozcli::embeddedTexts() of cli/texts.h; FUNCTION and HEADER name another
# function returning std::span<const ozcli::EmbeddedText> and the header declaring it
# (a qualified name, such as ozmd::agent::webFiles).
if(NOT FUNCTION)
  set(FUNCTION ozcli::embeddedTexts)
  set(HEADER cli/texts.h)
endif()
file(GLOB_RECURSE files RELATIVE ${TEXTS_DIR} ${TEXTS_DIR}/*)
list(SORT files)
set(body "// Generated from ${TEXTS_DIR} at build time; do not edit.\n#include \"${HEADER}\"\n\n#include <array>\n\nusing ozcli::EmbeddedText;\n\nnamespace {\n")
set(table "")
set(i 0)
foreach(f ${files})
  file(READ ${TEXTS_DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Unsigned: bytes above 0x7f (UTF-8) do not fit a signed char's initializer.
  string(APPEND body "const unsigned char kText${i}[] = {${bytes}0};\n")
  string(APPEND table "    EmbeddedText{\"${f}\", std::string_view(reinterpret_cast<const char*>(kText${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const std::array<EmbeddedText, ${i}> kTexts{{\n${table}}};\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedText> ${FUNCTION}() { return kTexts; }\n")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
