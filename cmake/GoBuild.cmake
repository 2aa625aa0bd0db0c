# Go programs of the tests (standard library only), built offline with the
# local toolchain. One build cache in the source tree serves every build
# folder, so the standard library is compiled once, not once per build.
find_program(ZV_GO_EXECUTABLE go)
set(ZV_GO_HOME ${CMAKE_SOURCE_DIR}/.cache/go)

# zv_go_build(TARGET OUTPUT SOURCE_DIR [ALL]): builds the module in
# SOURCE_DIR into OUTPUT, with a custom target TARGET.
function(zv_go_build target output srcdir)
  file(GLOB go_sources CONFIGURE_DEPENDS ${srcdir}/*.go)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env
      GOCACHE=${ZV_GO_HOME}/cache GOPATH=${ZV_GO_HOME}/path
      GOMODCACHE=${ZV_GO_HOME}/path/pkg/mod GOTOOLCHAIN=local GOPROXY=off GOFLAGS=
      GO111MODULE=on CGO_ENABLED=0 GOTELEMETRY=off
      ${ZV_GO_EXECUTABLE} build -buildvcs=false -o ${output} .
    WORKING_DIRECTORY ${srcdir}
    DEPENDS ${go_sources} ${srcdir}/go.mod
    COMMENT "Building ${target} with go"
    VERBATIM)
  add_custom_target(${target} ${ARGN} DEPENDS ${output})
endfunction()
