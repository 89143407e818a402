# Module libraries collect their sources by glob, so adding a file needs no
# CMake edit. A module without sources yet is an INTERFACE library.

set(TOLVANE_HOSTKIT_AREAS "")

# Each library sees its own headers and those of the libraries it links, no
# others: its include root is a folder of the build tree holding links to its
# own source folders only (include-roots/<target>/<folder>), made PUBLIC, so
# what links a target sees that target's headers under their usual spelling
# ("TolvaneCore/Json/JSONValue.hpp", "HostKit/Net/HttpSession.hpp") and a
# header of a module above or beside fails to compile.
#   tolvane_include_root(<target> <folder in the source tree>...)
function(tolvane_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Headers that carry a wrapped library's own headers (<xcb/xcb.h> and the
# like) live in HostKit/Private/<Area>/: every HostKit area sees them, nothing
# that links HostKit does.
set(TOLVANE_HOSTKIT_PRIVATE_ROOT ${CMAKE_BINARY_DIR}/include-roots/HostKitPrivate)
if(EXISTS ${CMAKE_SOURCE_DIR}/HostKit/Private)
  file(MAKE_DIRECTORY ${TOLVANE_HOSTKIT_PRIVATE_ROOT}/HostKit)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/HostKit/Private ${TOLVANE_HOSTKIT_PRIVATE_ROOT}/HostKit/Private SYMBOLIC)
endif()

# An area's third-party libraries are linked PRIVATE: their include paths and
# link lines stay inside the area; the other HostKit areas it calls are PUBLIC.
# Most of those libraries' headers sit in /usr/include, where any code finds
# them, so no header on an area's include root includes one (they go to
# HostKit/Private/; scripts/check-headers.sh holds the rest of the tree to it).
# An area without sources yet has no code that needs its libraries and passes
# on only its areas.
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
    target_include_directories(${target} PRIVATE ${TOLVANE_HOSTKIT_PRIVATE_ROOT})
    tolvane_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${areas})
  endif()
  tolvane_include_root(${target} HostKit/${area})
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
  tolvane_include_root(${name} ${name})
endfunction()

