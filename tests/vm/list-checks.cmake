# cmake -D PROGRAM=... -D RESULT=... -D RESULTS=... -D OUT=... -P list-checks.cmake
# Writes one CTest entry per test of the guest's check program: the entry reads that
# check's result from the guest's results log. Listing the tests needs no USB, so the
# program is asked on the build machine.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_]+)\\.")
    set(suite ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  ([A-Za-z0-9_]+)")
    set(name "${suite}.${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test(vm.${name} \"${RESULT}\" \"${RESULTS}\" \"${name}\")\n"
      "set_tests_properties(vm.${name} PROPERTIES LABELS vm FIXTURES_REQUIRED vm_guest)\n")
  endif()
endforeach()
file(WRITE ${OUT} "${content}")
