# The test registration service (Go standard library only), built offline
# into the build tree; the registration and HTTP client tests start it.
# Without a Go toolchain those tests skip with a message.
set(ZV_REGSVC_TESTS common_http_tests logplugin_tests engine_src_register_tests sdk_PublicCloud_tests
  sdk_Measure_tests sdk_Core_VPN_tests)
if(ZV_GO_EXECUTABLE)
  set(ZV_REGSVC_BIN ${CMAKE_BINARY_DIR}/tools/regsvc/regsvc)
  zv_go_build(regsvc ${ZV_REGSVC_BIN} ${CMAKE_SOURCE_DIR}/tools/regsvc)
else()
  message(STATUS "go not found: the registration service tests will skip")
  set(ZV_REGSVC_BIN "")
endif()
# One registration from inside a test's network namespace.
add_executable(register_client ${CMAKE_SOURCE_DIR}/tests/engine/src/register/register_client.cc)
target_link_libraries(register_client PRIVATE zv_engine_internal)
if(TARGET engine_src_register_tests)
  target_compile_definitions(engine_src_register_tests PRIVATE
    ZV_REGISTER_CLIENT="$<TARGET_FILE:register_client>")
  add_dependencies(engine_src_register_tests register_client)
endif()

foreach(t ${ZV_REGSVC_TESTS})
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE ZV_REGSVC="${ZV_REGSVC_BIN}")
    if(ZV_GO_EXECUTABLE)
      add_dependencies(${t} regsvc)
    endif()
  endif()
endforeach()
