# Build helpers shared by every directory.
#
# The plug-ins are loaded into a host built with the old GNU string ABI and
# must hide everything but their two entry points, while sync_audit and the
# unit tests use the default ABI.  Shared code is therefore compiled once per
# ABI it is needed in; tovrin_library() is the one place that knows how.

set(TOVRIN_OLD_ABI_DEFS _GLIBCXX_USE_CXX11_ABI=0)
set(TOVRIN_OLD_ABI_FLAGS -fvisibility=hidden -fvisibility-inlines-hidden)

# tovrin_library(<name> SOURCES ... [DEPS ...] [LIBS ...] [ABIS old default])
#
# Makes static library <name> (default ABI) and/or <name>_oldabi (old string
# ABI, PIC, hidden symbols).  DEPS are other tovrin libraries (by base name);
# the variant of the same ABI is linked.  LIBS are outside libraries/targets.
function(tovrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS;ABIS;INCLUDES" ${ARGN})
  if(NOT ARG_ABIS)
    set(ARG_ABIS old default)
  endif()
  foreach(abi IN LISTS ARG_ABIS)
    if(abi STREQUAL "old")
      set(target ${name}_oldabi)
      set(suffix _oldabi)
    else()
      set(target ${name})
      set(suffix "")
    endif()
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${TOVRIN_INCLUDE_DIRS} ${ARG_INCLUDES})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(abi STREQUAL "old")
      target_compile_definitions(${target} PUBLIC ${TOVRIN_OLD_ABI_DEFS})
      target_compile_options(${target} PRIVATE ${TOVRIN_OLD_ABI_FLAGS})
    endif()
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} PUBLIC ${dep}${suffix})
    endforeach()
    if(ARG_LIBS)
      target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    endif()
  endforeach()
endfunction()

# tovrin_plugin(<name> SOURCES ... [DEPS ...] [LIBS ...])
#
# Makes the plug-in lib<name>.so: old string ABI, hidden visibility, every
# tovrin dependency linked in statically (its own copy), and a version
# script that exports Create and Destroy only.  tovrin::cdc_assert stays
# undefined and is bound to the host when the library is loaded.
function(tovrin_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${TOVRIN_INCLUDE_DIRS})
  target_compile_definitions(${name} PRIVATE ${TOVRIN_OLD_ABI_DEFS})
  target_compile_options(${name} PRIVATE ${TOVRIN_OLD_ABI_FLAGS})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name} PRIVATE ${dep}_oldabi)
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${TOVRIN_SOURCE_DIR}/cmake/plugin_exports.map
    -Wl,--exclude-libs,ALL)
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS ${TOVRIN_SOURCE_DIR}/cmake/plugin_exports.map)
endfunction()
