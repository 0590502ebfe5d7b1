# The order the dynamic loader searches the program's libraries in.
#
# Each symbol a library refers to is looked up in every loaded library in turn, the program's own
# dependencies first, then theirs, until one defines it; a library built without -Bsymbolic looks up
# even its own symbols that way. The web engine's speech synthesis brings a voice library
# (libflite_cmu_time_awb) whose data holds about 31 000 references to its own symbols: with it
# some seventy places down the list, those lookups were over half of all the loader's searching,
# about 15 ms of CPU at each start. Named first among the program's dependencies it is found at
# once. The others of the list are the next largest such searches of the web engine's
# dependencies (GL dispatch, the database, image scaling, sound, the bus library, Unicode strings),
# together about 0.36 of the remaining 1.7 million library visits. None of them defines a symbol
# another loaded library defines, so every symbol still resolves to the same definition; only the
# search is shorter (tools/check_loader_order.py checks that).
#
# A library is named only when the web engine on this machine loads it anyway (so the program
# loads nothing more than before), and wexlor_loader_order(<target>) puts the found ones first.

set(WEXLOR_LOADER_FIRST_SONAMES
    "libflite_cmu_time_awb.so.1;libepoxy.so.0;libsqlite3.so.0;libyuv.so.0;libasound.so.2;libdbus-1.so.3;libunistring.so.2"
    CACHE STRING "Libraries of the web engine's closure the program names first, so the loader finds their symbols at once")

set(_wexlor_webkit_library "")
foreach(_lib IN LISTS WEBKIT_LINK_LIBRARIES)
  if(_lib MATCHES "libwebkit2gtk-[0-9.]+\\.so")
    set(_wexlor_webkit_library "${_lib}")
  endif()
endforeach()

set(WEXLOR_LOADER_FIRST_LIBRARIES "")
# The same libraries by their names alone, for the web engine's processes: the loader finds a name
# where it finds the program's own dependencies, on whatever machine the program runs.
set(WEXLOR_LOADER_FIRST_NAMES "")
find_program(WEXLOR_LDD ldd)
# The sanitizer and fuzz builds keep their usual link (their runtimes must come first).
if(_wexlor_webkit_library AND WEXLOR_LDD AND NOT CMAKE_CROSSCOMPILING AND NOT WEXLOR_SANITIZE AND NOT WEXLOR_FUZZ)
  execute_process(COMMAND ${WEXLOR_LDD} ${_wexlor_webkit_library} OUTPUT_VARIABLE _wexlor_webkit_closure
                  ERROR_QUIET RESULT_VARIABLE _wexlor_ldd_status)
  if(_wexlor_ldd_status EQUAL 0)
    foreach(_soname IN LISTS WEXLOR_LOADER_FIRST_SONAMES)
      string(REPLACE "." "\\." _pattern "${_soname}")
      string(REPLACE "+" "\\+" _pattern "${_pattern}")
      if(_wexlor_webkit_closure MATCHES "[\t ]${_pattern} => ([^ \t\n]+)")
        list(APPEND WEXLOR_LOADER_FIRST_LIBRARIES "${CMAKE_MATCH_1}")
        list(APPEND WEXLOR_LOADER_FIRST_NAMES "${_soname}")
      endif()
    endforeach()
  endif()
endif()
if(WEXLOR_LOADER_FIRST_LIBRARIES)
  message(STATUS "Libraries the loader searches first: ${WEXLOR_LOADER_FIRST_LIBRARIES}")
endif()

# Link options come before the objects and libraries on the command line, so these become the
# program's first dependencies. They are kept even though the program itself refers to none of
# their symbols.
function(wexlor_loader_order target)
  if(WEXLOR_LOADER_FIRST_LIBRARIES)
    target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" ${WEXLOR_LOADER_FIRST_LIBRARIES}
                        "LINKER:--pop-state")
  endif()
endfunction()
