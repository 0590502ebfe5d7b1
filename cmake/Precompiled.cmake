# Precompiled headers for the heavy third-party headers: Boost.Asio (the runtime's task machinery),
# nlohmann JSON and GoogleTest each take seconds to parse, and nearly every file of the targets
# below includes them. A header is precompiled once per target (its flags and definitions), so
# only targets with many files get one.
option(WEXLOR_PRECOMPILED_HEADERS "Precompile the heavy third-party headers of the larger targets" ON)

set(WEXLOR_PCH_COMMON <string> <vector> <map> <memory> <functional> <optional> <chrono> <filesystem> <mutex>
    <nlohmann/json.hpp>)
# What framework/runtime.hpp includes of Boost.Asio.
set(WEXLOR_PCH_ASIO
    <boost/asio/awaitable.hpp> <boost/asio/basic_waitable_timer.hpp> <boost/asio/bind_cancellation_slot.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/redirect_error.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>)
set(WEXLOR_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

# wexlor_precompile(<target> [ASIO] [GTEST] [HEADERS <header>...]): JSON and common standard
# headers, plus Asio, gtest and further headers when asked.
function(wexlor_precompile target)
  if(NOT WEXLOR_PRECOMPILED_HEADERS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 PCH "ASIO;GTEST" "" "HEADERS")
  set(_headers ${WEXLOR_PCH_COMMON})
  if(PCH_ASIO)
    list(APPEND _headers ${WEXLOR_PCH_ASIO})
  endif()
  if(PCH_GTEST)
    list(APPEND _headers ${WEXLOR_PCH_GTEST})
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers} ${PCH_HEADERS})
  # Code that g++ 12 reads from a precompiled header loses its system-header status, so its -O2
  # middle-end false reports inside std::string (array-bounds, stringop-overflow and
  # stringop-overread in std::char_traits::copy, reached through inlined concatenation or a
  # moved string), which it otherwise keeps quiet, fail the build. Only these three are silenced,
  # and only on targets with a precompiled header; out-of-bounds accesses are checked for real by
  # the AddressSanitizer run.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
endfunction()

# Unity batches: a library's sources are compiled eight to a translation unit, so the headers they
# share (ours, the standard library's, Asio's, JSON's) are parsed, instantiated and compiled once
# per batch instead of once per file; that halves the libraries' compile time. Each source keeps
# its own file-local names distinct within its target. g++ reports a class from an included file
# whose member's type has no linkage or lives in an anonymous namespace (a coroutine frame around
# a file's lambda, a class holding a file-local type), as its definitions in several units could
# differ; it exempts only the file being compiled, and in a batch every source is an included
# one. Such a type belongs to that one source, so no other unit holds the class: the warning is
# off on batched targets. Configure with the option OFF to rebuild one edited file alone.
option(WEXLOR_UNITY_BUILD "Compile the larger targets' sources in batches of eight" ON)
function(wexlor_unity target)
  if(NOT WEXLOR_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
