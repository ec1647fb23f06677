# Build-time step: writes the built-in market catalogue into a C++ source as a byte array, with the
# configured endpoint of the apifox connector filled in.
#   cmake -DIN=<catalogue.json> -DOUT=<source.cpp> -DAPIFOX_URL=<url> -P embed_catalogue.cmake
file(READ ${IN} _text)
string(REPLACE "@TV_MARKET_APIFOX_URL@" "${APIFOX_URL}" _text "${_text}")
string(HEX "${_text}" _hex)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT}.tmp
"// Generated from ${IN}; do not edit.\n"
"#include \"agent/app/market/market_catalogue.hpp\"\n\n"
"namespace agent::app {\n\n"
"namespace market_catalogue_detail {\n"
"constexpr unsigned char kCatalogueBytes[] = {\n${_bytes}\n};\n"
"}  // namespace market_catalogue_detail\n\n"
"std::string_view builtin_market_catalogue() {\n"
"  return {reinterpret_cast<const char*>(market_catalogue_detail::kCatalogueBytes), ${_size}};\n"
"}\n\n"
"}  // namespace agent::app\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
