# The test registration service (Go standard library only), built offline
# into the build tree; the registration and HTTP client tests start it.
# Without a Go toolchain those tests skip with a message.
find_program(ZV_GO_EXECUTABLE go)
set(ZV_REGSVC_TESTS engine_src_http_tests engine_src_register_tests sdk_PublicCloud_tests)
if(ZV_GO_EXECUTABLE)
  set(ZV_REGSVC_DIR ${CMAKE_SOURCE_DIR}/tools/regsvc)
  set(ZV_REGSVC_HOME ${CMAKE_BINARY_DIR}/tools/regsvc/go-home)
  set(ZV_REGSVC_BIN ${CMAKE_BINARY_DIR}/tools/regsvc/regsvc)
  add_custom_command(OUTPUT ${ZV_REGSVC_BIN}
    COMMAND ${CMAKE_COMMAND} -E env
      GOCACHE=${ZV_REGSVC_HOME}/cache GOPATH=${ZV_REGSVC_HOME}/path
      GOMODCACHE=${ZV_REGSVC_HOME}/path/pkg/mod GOTOOLCHAIN=local GOPROXY=off GOFLAGS=
      GO111MODULE=on CGO_ENABLED=0 GOTELEMETRY=off
      ${ZV_GO_EXECUTABLE} build -buildvcs=false -o ${ZV_REGSVC_BIN} .
    WORKING_DIRECTORY ${ZV_REGSVC_DIR}
    DEPENDS ${ZV_REGSVC_DIR}/main.go ${ZV_REGSVC_DIR}/go.mod
    COMMENT "Building regsvc with go"
    VERBATIM)
  add_custom_target(regsvc DEPENDS ${ZV_REGSVC_BIN})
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
