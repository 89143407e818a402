# The module libraries, their links and include roots, made from the module
# graph (cmake/ModuleGraph.json), which the layering checks read too: the link
# graph is that file. Module libraries collect their sources by glob, so adding
# a file needs no CMake edit; a new room or module is a line of the graph. A
# module without sources yet is an INTERFACE library.

set(TOLVANE_MODULE_GRAPH ${CMAKE_CURRENT_LIST_DIR}/ModuleGraph.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLVANE_MODULE_GRAPH})
file(READ ${TOLVANE_MODULE_GRAPH} TOLVANE_MODULE_GRAPH_JSON)

# Each library sees its own headers and those of the libraries it links, no
# others: its include root is a folder of the build tree holding links to its
# own source folders (or files) only (include-roots/<target>/<path>), made
# PUBLIC, so what links a target sees that target's headers under their usual
# spelling ("TolvaneCore/Json/JSONValue.hpp", "HostKit/Net/HttpSession.hpp")
# and a header of a module above or beside is not found there. (A quoted include
# that climbs out of its folder, "../X/Y.hpp", is found all the same: the
# compiler looks beside the including file first. scripts/check-headers.sh
# refuses those.)
#   tolvane_include_root(<target> <folder or file in the source tree>...)
function(tolvane_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  # Links of rooms or files that have gone would still show their headers.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(path ${ARGN})
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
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
# that links HostKit does (and the header check lets only the areas that use
# <Area> include them).
set(TOLVANE_HOSTKIT_PRIVATE_ROOT ${CMAKE_BINARY_DIR}/include-roots/HostKitPrivate)
if(EXISTS ${CMAKE_SOURCE_DIR}/HostKit/Private)
  file(MAKE_DIRECTORY ${TOLVANE_HOSTKIT_PRIVATE_ROOT}/HostKit)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/HostKit/Private ${TOLVANE_HOSTKIT_PRIVATE_ROOT}/HostKit/Private SYMBOLIC)
endif()

# Reading the graph: a value, the members of an object, the items of an array
# (empty when the key is absent).
function(_tolvane_graph_get out)
  string(JSON value ERROR_VARIABLE error GET "${TOLVANE_MODULE_GRAPH_JSON}" ${ARGN})
  if(error)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# verb: MEMBER for an object's member names, GET for an array's items.
function(_tolvane_graph_each out verb)
  set(values "")
  string(JSON count ERROR_VARIABLE error LENGTH "${TOLVANE_MODULE_GRAPH_JSON}" ${ARGN})
  if(NOT error AND count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON value ${verb} "${TOLVANE_MODULE_GRAPH_JSON}" ${ARGN} ${i})
      list(APPEND values "${value}")
    endforeach()
  endif()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

function(_tolvane_graph_members out)
  _tolvane_graph_each(values MEMBER ${ARGN})
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

function(_tolvane_graph_items out)
  _tolvane_graph_each(values GET ${ARGN})
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# The target of a module: HostKit/Net is HostKitNet.
function(_tolvane_graph_target out name)
  string(REPLACE "/" "" target "${name}")
  set(${out} ${target} PARENT_SCOPE)
endfunction()

function(_tolvane_graph_index out name)
  string(JSON count LENGTH "${TOLVANE_MODULE_GRAPH_JSON}" modules)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    _tolvane_graph_get(each modules ${i} name)
    if(each STREQUAL name)
      set(${out} ${i} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${name} is not a module of ${TOLVANE_MODULE_GRAPH}")
endfunction()

function(_tolvane_graph_folder out i)
  _tolvane_graph_get(folder modules ${i} folder)
  if(NOT folder)
    _tolvane_graph_get(folder modules ${i} name)
  endif()
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# The targets a module links: those of the modules it uses.
function(_tolvane_graph_links out i)
  _tolvane_graph_items(uses modules ${i} uses)
  set(links "")
  foreach(use ${uses})
    _tolvane_graph_target(target ${use})
    list(APPEND links ${target})
  endforeach()
  set(${out} "${links}" PARENT_SCOPE)
endfunction()

# The files of <folder> (relative to the source tree) that another module's
# room claims by name pattern.
function(_tolvane_graph_claimed out folder self)
  set(claimed "")
  string(JSON count LENGTH "${TOLVANE_MODULE_GRAPH_JSON}" modules)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    if(i EQUAL self)
      continue()
    endif()
    _tolvane_graph_folder(other ${i})
    _tolvane_graph_members(rooms modules ${i} files)
    foreach(room ${rooms})
      set(room_folder ${other}/${room})
      if(room STREQUAL ".")
        set(room_folder ${other})
      endif()
      if(room_folder STREQUAL folder)
        _tolvane_graph_items(patterns modules ${i} files ${room})
        foreach(pattern ${patterns})
          file(GLOB found RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/${pattern})
          list(APPEND claimed ${found})
        endforeach()
      endif()
    endforeach()
  endforeach()
  set(${out} "${claimed}" PARENT_SCOPE)
endfunction()

# A module's sources and the paths its include root shows, room by room:
# a room with name patterns is those files of its folder, '.' the files at the
# top of the module's folder, any other room its sub-folder less what another
# module's room claims by pattern; a module without rooms is its whole folder.
function(_tolvane_graph_layout out_sources out_paths i)
  _tolvane_graph_folder(folder ${i})
  _tolvane_graph_members(rooms modules ${i} rooms)
  set(sources "")
  set(paths "")
  if(NOT rooms)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    set(paths ${folder})
  endif()
  foreach(room ${rooms})
    set(room_folder ${folder}/${room})
    if(room STREQUAL ".")
      set(room_folder ${folder})
    endif()
    _tolvane_graph_items(patterns modules ${i} files ${room})
    if(patterns OR room STREQUAL ".")
      if(NOT patterns)
        set(patterns "*")
      endif()
      foreach(pattern ${patterns})
        file(GLOB files LIST_DIRECTORIES false RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/${room_folder}/${pattern})
        foreach(file ${files})
          if(file MATCHES "\\.cpp$")
            list(APPEND sources ${CMAKE_SOURCE_DIR}/${file})
          elseif(NOT file MATCHES "(^|/)CMakeLists\\.txt$")
            list(APPEND paths ${file})
          endif()
        endforeach()
      endforeach()
    else()
      file(GLOB_RECURSE room_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${room_folder}/*.cpp)
      _tolvane_graph_claimed(claimed ${room_folder} ${i})
      foreach(file ${claimed})
        list(REMOVE_ITEM room_sources ${CMAKE_SOURCE_DIR}/${file})
      endforeach()
      list(APPEND sources ${room_sources})
      list(APPEND paths ${room_folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(REMOVE_DUPLICATES paths)
  set(${out_sources} "${sources}" PARENT_SCOPE)
  set(${out_paths} "${paths}" PARENT_SCOPE)
endfunction()

# A HostKit area's third-party libraries are linked PRIVATE: their include
# paths and link lines stay inside the area; the other HostKit areas it calls
# are PUBLIC. Most of those libraries' headers sit in /usr/include, where any
# code finds them, so no header on an area's include root includes one (they
# go to HostKit/Private/; scripts/check-headers.sh holds the rest of the tree
# to it). An area without sources yet has no code that needs its libraries
# and passes on only its areas. The HostKit umbrella links every area.
function(_tolvane_graph_make i)
  _tolvane_graph_get(name modules ${i} name)
  _tolvane_graph_target(target ${name})
  _tolvane_graph_links(links ${i})
  _tolvane_graph_items(libraries modules ${i} libraries)
  if(name MATCHES "^HostKit/")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
    set(paths ${name})
    if(sources)
      add_library(${target} STATIC ${sources})
      target_link_libraries(${target} PUBLIC ${links} PRIVATE ${libraries})
      target_include_directories(${target} PRIVATE ${TOLVANE_HOSTKIT_PRIVATE_ROOT})
    else()
      add_library(${target} INTERFACE)
      target_link_libraries(${target} INTERFACE ${links})
    endif()
    if(NOT TARGET HostKit)
      add_library(HostKit INTERFACE)
    endif()
    target_link_libraries(HostKit INTERFACE ${target})
  else()
    _tolvane_graph_layout(sources paths ${i})
    if(sources)
      add_library(${target} STATIC ${sources})
      target_link_libraries(${target} PUBLIC ${links} ${libraries})
    else()
      add_library(${target} INTERFACE)
      target_link_libraries(${target} INTERFACE ${links} ${libraries})
    endif()
  endif()
  if(sources)
    tolvane_warnings(${target})
  endif()
  tolvane_include_root(${target} ${paths})
endfunction()

# tolvane_graph_modules([IN <folder>]): makes, in the graph's order, the
# libraries of the graph that <folder>'s CMake file makes (without IN: those
# the root makes).
function(tolvane_graph_modules)
  cmake_parse_arguments(arg "" "IN" "" ${ARGN})
  string(JSON count LENGTH "${TOLVANE_MODULE_GRAPH_JSON}" modules)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    _tolvane_graph_get(in modules ${i} in)
    _tolvane_graph_get(kind modules ${i} kind)
    if(in STREQUAL "${arg_IN}" AND NOT kind STREQUAL "executable")
      _tolvane_graph_make(${i})
    endif()
  endforeach()
endfunction()

# tolvane_graph_link(<module> <target>): an executable of the graph links the
# modules its entry uses.
function(tolvane_graph_link name target)
  _tolvane_graph_index(i ${name})
  _tolvane_graph_links(links ${i})
  target_link_libraries(${target} PRIVATE ${links})
endfunction()

function(_tolvane_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _tolvane_targets_below(below ${subdir})
    list(APPEND targets ${below})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# A C or C++ source in a module's folder that no target compiles is a file the
# module globs (*.cpp, room by room) leave out: a Foo.cc, a .c beside the
# .cpp files, a .cpp in a room the graph does not name. Its code would be in
# no library and none of the checks would read it; configure stops instead.
# Looks at every module folder of the graph and any other Tolvane* folder at
# the top of the tree; the globs are checked again at each build, so a file
# added later stops the next build.
function(tolvane_graph_check_sources)
  _tolvane_targets_below(targets ${CMAKE_SOURCE_DIR})
  set(compiled "")
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(NOT source MATCHES "\\$<")
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
        list(APPEND compiled "${source}")
      endif()
    endforeach()
  endforeach()

  set(folders "")
  string(JSON count LENGTH "${TOLVANE_MODULE_GRAPH_JSON}" modules)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    _tolvane_graph_folder(folder ${i})
    string(REGEX REPLACE "/.*" "" folder "${folder}")
    list(APPEND folders ${folder})
  endforeach()
  file(GLOB top LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Tolvane*)
  foreach(folder ${top})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder})
      list(APPEND folders ${folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)

  set(ignored "")
  foreach(folder ${folders})
    set(patterns "")
    foreach(suffix c C cc cp cpp CPP cxx c++ cppm ixx m mm M)
      list(APPEND patterns ${CMAKE_SOURCE_DIR}/${folder}/*.${suffix})
    endforeach()
    file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS ${patterns})
    foreach(file ${found})
      if(NOT file IN_LIST compiled)
        file(RELATIVE_PATH file ${CMAKE_SOURCE_DIR} ${file})
        list(APPEND ignored ${file})
      endif()
    endforeach()
  endforeach()
  if(ignored)
    list(SORT ignored)
    list(JOIN ignored "\n  " ignored)
    message(FATAL_ERROR "No target compiles these sources of module folders (the module libraries "
      "take the *.cpp files of the rooms in cmake/ModuleGraph.json):\n  ${ignored}")
  endif()
endfunction()
