# Builds the probe libraries of tests/layering in BUILD_DIR: the one whose
# includes are all listed must build, each other one must fail on the
# include of the module it does not list, and on nothing else.
function(build target)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

build(qv_layering_listed)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a library including only headers of listed modules does not build:\n${out}")
endif()

# target | the header it may not see
set(cases
  "qv_layering_unlisted_module|apiclient/engine.h"
  "qv_layering_private_of_a_dependency|fatal/fatal.h")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 target)
  list(GET c 1 header)
  build(${target})
  if(rc EQUAL 0)
    message(FATAL_ERROR "${target} includes ${header}, of a module it does not list, and builds")
  endif()
  string(REPLACE "." "\\." pattern "${header}")
  # GCC: "x.h: No such file or directory"; clang: "'x.h' file not found".
  if(NOT out MATCHES "${pattern}'?(: No such file or directory| file not found)")
    message(FATAL_ERROR "${target} fails to build, but not on ${header}:\n${out}")
  endif()
  message(STATUS "${target}: ${header} is out of sight, as it should be")
endforeach()
