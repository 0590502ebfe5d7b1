# Project-wide warning flags, applied to our own targets through wexlor_warnings.
add_library(wexlor_warnings INTERFACE)
target_compile_options(wexlor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  # Asio's coroutine machinery trips this one on g++ 12 without a real fault; -Wnull-dereference is
  # left out for the same reason (false reports inside inlined std::shared_ptr at -O2).
  -Wno-mismatched-new-delete)
if(WEXLOR_WARNINGS_AS_ERRORS)
  target_compile_options(wexlor_warnings INTERFACE -Werror)
endif()
