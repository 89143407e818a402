# Module libraries collect their sources by glob, so adding a file needs no
# CMake edit. A module without sources yet is an INTERFACE library.

set(TOLVANE_HOSTKIT_AREAS "")

# An area's third-party libraries are linked PRIVATE: their headers and
# include paths stay inside the area, so nothing above HostKit can reach them;
# the other HostKit areas it calls are PUBLIC. An area without sources yet has
# no code that needs its libraries and passes on only its areas.
function(tolvane_hostkit_area area)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/HostKit/${area}/*.cpp)
  set(target HostKit${area})
  set(areas "")
  set(libraries "")
  foreach(dependency ${ARGN})
    if(dependency MATCHES "^HostKit")
      list(APPEND areas ${dependency})
    else()
      list(APPEND libraries ${dependency})
    endif()
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${areas} PRIVATE ${libraries})
    tolvane_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${areas})
  endif()
  set(TOLVANE_HOSTKIT_AREAS ${TOLVANE_HOSTKIT_AREAS} ${target} PARENT_SCOPE)
endfunction()

function(tolvane_hostkit_finish)
  add_library(HostKit INTERFACE)
  target_link_libraries(HostKit INTERFACE ${TOLVANE_HOSTKIT_AREAS})
endfunction()

function(tolvane_module name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARGN})
    tolvane_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
