# Project-wide warning flags, applied to our own targets through wexlor_warnings.
add_library(wexlor_warnings INTERFACE)
target_compile_options(wexlor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  # Asio's coroutine machinery trips this one on g++ 12 without a real fault; -Wnull-dereference is
  # left out for the same reason (false reports inside inlined std::shared_ptr at -O2).
  -Wno-mismatched-new-delete
  # Only g++ can limit shadowing warnings to locals; clang (the fuzz build) does not know the option.
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(WEXLOR_WARNINGS_AS_ERRORS)
  target_compile_options(wexlor_warnings INTERFACE -Werror)
endif()
