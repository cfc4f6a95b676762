# Included by the server module test folders: the log capture library and
# qv_server_test(), a gtest whose process starts with the server log level at 6 (every
# line written) and with a property store of its own that holds nothing, so no property
# of another test or of the machine decides the level.
include_guard(GLOBAL)

add_library(qv_server_log_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/server_log_capture.cpp)
target_include_directories(qv_server_log_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qv_server_log_capture PUBLIC qvserver android_log GTest::gtest)

function(qv_server_test name)
  qv_add_gtest(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE qv_server_log_capture)
  qv_pin_env(${name} QVNN_SERVER_LOGLEVEL=6
             QV_PROPERTY_DIR=${CMAKE_CURRENT_BINARY_DIR}/${name}-no-properties)
endfunction()
