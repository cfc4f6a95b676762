# Shared helpers for test, benchmark and fuzz targets.
#
#   qv_add_gtest(<name> SOURCES ... [LIBS ...] [THREADED] [E2E] [TIMEOUT s])
#     One gtest binary = one CTest entry. THREADED tests also run in the TSan build;
#     E2E tests are labelled e2e (they run real programs in private namespaces). A binary
#     in which a case skipped itself and none failed is reported as skipped
#     (tests/support/gtest_main).
#   qv_add_fuzz(<name> SOURCES ... [LIBS ...] [SECONDS s])
#     A libFuzzer target, run for a few seconds on its corpus dir fuzz/corpus/<name>.
#   qv_subdirectories()
#     add_subdirectory() for every child folder that has a CMakeLists.txt, so a new
#     module never has to touch its parent's list.

# Exit status of a test binary whose run skipped cases; CTest counts it as skipped.
set(QV_SKIP_EXIT_CODE 77)

function(qv_add_gtest name)
  cmake_parse_arguments(T "THREADED;E2E" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock qv_gtest_main
                                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set(labels unit)
  if(T_E2E)
    set(labels e2e)
  endif()
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
                                           SKIP_RETURN_CODE ${QV_SKIP_EXIT_CODE})
endfunction()

function(qv_add_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_SANITIZE STREQUAL "fuzz")
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  # The seed corpus is read-only in CI; new inputs go to a scratch folder of the build.
  add_test(NAME ${name}
           COMMAND sh -c "mkdir -p \"$1\" && if [ -d \"$2\" ]; then set -- \"$1\" \"$2\"; else set -- \"$1\"; fi; exec \"$0\" -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=4096 \"$@\""
                   $<TARGET_FILE:${name}> ${work} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

macro(qv_subdirectories)
  file(GLOB _qv_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qv_children)
  foreach(_qv_child ${_qv_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}/CMakeLists.txt)
      add_subdirectory(${_qv_child})
    endif()
  endforeach()
endmacro()
