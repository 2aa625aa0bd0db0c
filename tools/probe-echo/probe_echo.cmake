# The probe server of the measurement tests (Go standard library only),
# built offline into the build tree. Without a Go toolchain the tests that
# need it skip with a message.
if(ZV_GO_EXECUTABLE)
  set(ZV_PROBE_ECHO_BIN ${CMAKE_BINARY_DIR}/tools/probe-echo/probe-echo)
  zv_go_build(probe_echo ${ZV_PROBE_ECHO_BIN} ${CMAKE_SOURCE_DIR}/tools/probe-echo)
else()
  message(STATUS "go not found: the measurement tests with the probe server will skip")
  set(ZV_PROBE_ECHO_BIN "")
endif()
if(TARGET engine_src_speedtest_tests)
  target_compile_definitions(engine_src_speedtest_tests PRIVATE
    ZV_PROBE_ECHO="${ZV_PROBE_ECHO_BIN}" ZV_ACCESS_NODE_BIN="$<TARGET_FILE:access_node>")
  add_dependencies(engine_src_speedtest_tests access_node node_control)
  if(ZV_GO_EXECUTABLE)
    add_dependencies(engine_src_speedtest_tests probe_echo)
  endif()
endif()
# The SDK's measurement tests run it in namespaces through the client.
if(TARGET sdk_Measure_tests)
  target_compile_definitions(sdk_Measure_tests PRIVATE
    ZV_PROBE_ECHO="${ZV_PROBE_ECHO_BIN}" ZV_ACCESS_NODE_BIN="$<TARGET_FILE:access_node>")
  add_dependencies(sdk_Measure_tests access_node node_control)
  if(ZV_GO_EXECUTABLE)
    add_dependencies(sdk_Measure_tests probe_echo)
  endif()
endif()
