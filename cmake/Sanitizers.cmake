if((TOLVANE_SANITIZE OR TOLVANE_TSAN) AND TOLVANE_FUZZ)
  message(FATAL_ERROR "TOLVANE_FUZZ brings its own sanitizers")
endif()
if(TOLVANE_SANITIZE AND TOLVANE_TSAN)
  message(FATAL_ERROR "TOLVANE_SANITIZE and TOLVANE_TSAN cannot be combined")
endif()
set(TOLVANE_SANITIZER_COMPILE_OPTIONS "")
set(TOLVANE_SANITIZER_LINK_OPTIONS "")
if(TOLVANE_SANITIZE)
  set(TOLVANE_SANITIZER_COMPILE_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(TOLVANE_SANITIZER_LINK_OPTIONS -fsanitize=address,undefined)
endif()
if(TOLVANE_TSAN)
  set(TOLVANE_SANITIZER_COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer)
  set(TOLVANE_SANITIZER_LINK_OPTIONS -fsanitize=thread)
endif()
if(TOLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVANE_FUZZ needs clang (libFuzzer): use the fuzz preset")
  endif()
  # Libraries get libFuzzer's coverage instrumentation without its main();
  # the fuzz targets link -fsanitize=fuzzer themselves.
  set(TOLVANE_SANITIZER_COMPILE_OPTIONS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                        -fno-sanitize-recover=undefined)
  set(TOLVANE_SANITIZER_LINK_OPTIONS -fsanitize=address,undefined)
endif()
add_compile_options(${TOLVANE_SANITIZER_COMPILE_OPTIONS})
add_link_options(${TOLVANE_SANITIZER_LINK_OPTIONS})

# Test servers and tools that link a third-party library built without the
# sanitizer are built without it too: ThreadSanitizer cannot see the
# library's own locking, reports races inside it (cpp-httplib's worker
# threads) and aborts the server in the middle of a test. Called at the top
# of such a folder's CMakeLists.txt; our own libraries stay instrumented.
macro(tolvane_without_sanitizers)
  get_directory_property(_tolvane_options COMPILE_OPTIONS)
  list(REMOVE_ITEM _tolvane_options ${TOLVANE_SANITIZER_COMPILE_OPTIONS})
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_tolvane_options}")
  get_directory_property(_tolvane_options LINK_OPTIONS)
  list(REMOVE_ITEM _tolvane_options ${TOLVANE_SANITIZER_LINK_OPTIONS})
  set_directory_properties(PROPERTIES LINK_OPTIONS "${_tolvane_options}")
endmacro()
