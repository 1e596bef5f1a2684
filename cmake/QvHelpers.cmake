# Helpers that keep every module's CMakeLists.txt to a few lines.

# Warnings as errors for our own code only.
# Under clang the lock annotations (GUARDED_BY, REQUIRES, ...) are checked.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

# qv_shipped_program(<target>): a program that the packages install. Our
# warnings, and with QV_STATIC_CXX_RUNTIME the C++ runtime linked in. The
# runtime's symbols stay out of the dynamic symbol table that -rdynamic
# fills for stack traces (--exclude-libs), so that the parts of it nothing
# calls are dropped (--gc-sections), std::random_device among them: it
# calls arc4random, which needs glibc 2.36.
function(qv_shipped_program target)
  qv_warnings(${target})
  if(QV_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -Wl,--exclude-libs,libstdc++.a
                        -Wl,--gc-sections)
  endif()
endfunction()

# qv_library(<name> SOURCES a.cc b.cc PUBLIC_DEPS qv_kit ... DEPS qv_log ...)
# A static library whose headers are included as "<folder>/<file>.h". It
# sees the headers of its own folder and of the modules it lists, and
# nothing else: DEPS are what its sources use (linked privately),
# PUBLIC_DEPS what its headers include (linked publicly, so that its users
# see those headers too). The headers of a module under src/ are reached
# through an include folder of its own in the build tree, one forwarding
# header per header of the module's folder, so that an include of a module
# that is not listed fails to compile instead of quietly adding an arrow
# between layers (tests/layering checks that it does).
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT folder MATCHES "^\\.\\.")
    set(root ${PROJECT_BINARY_DIR}/include/${name})
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(h IN LISTS headers)
      file(CONFIGURE OUTPUT ${root}/${folder}/${h}
           CONTENT "#include \"${CMAKE_CURRENT_SOURCE_DIR}/${h}\"  // generated\n")
    endforeach()
    target_include_directories(${name} PUBLIC ${root})
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  qv_warnings(${name})
endfunction()

# qv_test(<name> SOURCES a_test.cc DEPS qv_kit LABELS unit;concurrency)
# One GoogleTest binary registered with CTest. Label "concurrency" marks the
# tests that scripts/test also runs under ThreadSanitizer.
function(qv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  qv_warnings(${name})
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()

# qv_bench(<name> SOURCES a_bench.cc DEPS ...): a Google Benchmark program.
function(qv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  qv_warnings(${name})
endfunction()
