# Header fences. A target's include path holds a directory of its own in the build tree,
# ${PROJECT_BINARY_DIR}/layers/<target>/, with links to the headers it publishes under their
# project paths ("contracts/codes.h"), and nothing else; the project root is on no include path. A
# target therefore sees its own headers and those of the targets it links, and an include of
# anything else fails to compile.

# Made afresh at every configure, so a header that moved away or left a list is no longer
# reachable.
file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/layers)

# zrccc_stage_headers(<target> <PUBLIC|INTERFACE> FOLDER <folder> [HEADERS <file>...]
#                     [EXCLUDE <file>...])
# Publishes the headers of <folder> (relative to the project root) for <target>: HEADERS if
# given, else every *.h of the folder but EXCLUDE. The folder is read at every build, so a new
# header is published without editing this list.
function(zrccc_stage_headers target scope)
  cmake_parse_arguments(ARG "" "FOLDER" "HEADERS;EXCLUDE" ${ARGN})
  set(source ${PROJECT_SOURCE_DIR}/${ARG_FOLDER})
  set(stage ${PROJECT_BINARY_DIR}/layers/${target})
  if(NOT ARG_HEADERS)
    file(GLOB ARG_HEADERS CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.h)
    if(ARG_EXCLUDE)
      list(REMOVE_ITEM ARG_HEADERS ${ARG_EXCLUDE})
    endif()
  endif()
  if(EXISTS ${stage})
    message(FATAL_ERROR "${target}: headers published twice")
  endif()
  file(MAKE_DIRECTORY ${stage}/${ARG_FOLDER})
  foreach(header ${ARG_HEADERS})
    if(NOT EXISTS ${source}/${header})
      message(FATAL_ERROR "${target}: ${ARG_FOLDER}/${header} does not exist")
    endif()
    file(CREATE_LINK ${source}/${header} ${stage}/${ARG_FOLDER}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${stage}>)
endfunction()

# zrccc_add_layer(<name> FOLDER <folder> [SOURCES <file>...] [HEADERS <file>... | EXCLUDE <file>...]
#                 [DEPS <layer>...] [LINK_ONLY <layer>...])
# One layer of the library, as two targets:
#   <name>          an OBJECT library of SOURCES (an INTERFACE library if there are none),
#                   compiled as the shared library's objects are, seeing its own headers and
#                   those of DEPS. Only the shared library and <name>_archive take its objects.
#   <name>_archive  the same objects as a static archive, linked after the archives of DEPS and
#                   LINK_ONLY, for tests and tools that reach the internals: a program takes
#                   only the objects it uses, so a tool that needs the codec does not drag in the
#                   threads.
# DEPS are layers whose headers this one includes; LINK_ONLY are layers whose symbols its
# objects use without including their headers (core starts the threads declared in its own
# contracts but defined above it).
function(zrccc_add_layer name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;HEADERS;EXCLUDE;DEPS;LINK_ONLY" ${ARGN})
  set(archives)
  foreach(dep ${ARG_DEPS})
    list(APPEND archives ${dep}_archive)
  endforeach()
  set(link_only)
  foreach(dep ${ARG_LINK_ONLY})
    list(APPEND link_only ${dep}_archive)
  endforeach()
  set(headers)
  if(ARG_HEADERS)
    set(headers HEADERS ${ARG_HEADERS})
  elseif(ARG_EXCLUDE)
    set(headers EXCLUDE ${ARG_EXCLUDE})
  endif()

  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    zrccc_stage_headers(${name} INTERFACE FOLDER ${ARG_FOLDER} ${headers})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    add_library(${name}_archive INTERFACE)
    target_link_libraries(${name}_archive INTERFACE ${name} ${archives} ${link_only})
    return()
  endif()

  list(TRANSFORM ARG_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/${ARG_FOLDER}/)
  add_library(${name} OBJECT ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  zrccc_stage_headers(${name} PUBLIC FOLDER ${ARG_FOLDER} ${headers})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zrccc_warnings)
  # These objects make up the shared library; on Windows that marks the exported class for
  # export from the DLL.
  target_compile_definitions(${name} PRIVATE ZRCCC_BUILDING_DLL
    $<$<BOOL:${ZRCCC_REAL_TIME_SERIAL_TX}>:ZRCCC_REAL_TIME_SERIAL_TX>)

  add_library(${name}_archive STATIC)
  # PRIVATE on a static library still links the archives after it, without their headers.
  target_link_libraries(${name}_archive PUBLIC ${name} ${archives} PRIVATE ${link_only})
endfunction()
