set(TOLVANE_WARNINGS -Wall -Wextra -Wpedantic)
# g++ 12 reports -Wrestrict falsely for std::string concatenation at -O2
# (GCC bug 105329); it would fail every optimised build with -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TOLVANE_WARNINGS -Wno-restrict)
endif()
if(TOLVANE_WERROR)
  list(APPEND TOLVANE_WARNINGS -Werror)
endif()

function(tolvane_warnings target)
  target_compile_options(${target} PRIVATE ${TOLVANE_WARNINGS})
endfunction()
