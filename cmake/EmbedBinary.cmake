# Writes a C++ source that holds a file's bytes as an array, run at build time:
#   cmake -DINPUT=file -DOUTPUT=out.cpp -DHEADER=include/path.hpp -DNAMESPACE=ns -DFUNCTION=name -P EmbedBinary.cmake
# The source defines `std::span<const std::uint8_t> NAMESPACE::FUNCTION()` as HEADER declares it.
foreach(_var INPUT OUTPUT HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "EmbedBinary.cmake needs -D${_var}=...")
  endif()
endforeach()

file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
# Sixteen bytes per line keeps the generated file readable in a diff tool.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by EmbedBinary.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
constexpr std::uint8_t kBytes[${_size}] = {
    ${_bytes}
};
}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() { return kBytes; }

}  // namespace ${NAMESPACE}
")
# Only a changed file is replaced, so an unchanged asset does not rebuild its dependants.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
