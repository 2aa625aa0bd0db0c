# Runs gob_writer | gobcheck and compares Go's reading with the expected text.
foreach(f WRITER CHECKER EXPECTED)
  if(NOT EXISTS "${${f}}")
    message(FATAL_ERROR "${f} not found: ${${f}} (build the gob_writer target)")
  endif()
endforeach()

execute_process(
  COMMAND ${WRITER}
  COMMAND ${CHECKER}
  OUTPUT_VARIABLE got
  ERROR_VARIABLE err
  RESULTS_VARIABLE codes)
if(NOT codes STREQUAL "0;0")
  message(FATAL_ERROR "gob_writer | gobcheck exited with ${codes}\n${err}\nread so far:\n${got}")
endif()

file(READ ${EXPECTED} want)
if(NOT got STREQUAL want)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/gobcheck_got.txt "${got}")
  message(FATAL_ERROR "Go read something else than expected.\n--- expected\n${want}\n--- got\n${got}")
endif()
message(STATUS "Go decoded every stream as expected")
