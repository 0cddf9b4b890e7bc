# Checks that a plug-in exports exactly Create and Destroy.
#   cmake -DLIB=<path to .so> -DNM=<nm> -P check_exports.cmake
if(NOT LIB OR NOT NM)
  message(FATAL_ERROR "usage: cmake -DLIB=<plug-in .so> -DNM=<nm> -P check_exports.cmake")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  # "<address> <kind> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL "Create;Destroy")
  message(FATAL_ERROR "${LIB} must export only Create and Destroy; nm -D --defined-only shows:\n${out}")
endif()
message(STATUS "${LIB}: exports Create and Destroy only")
