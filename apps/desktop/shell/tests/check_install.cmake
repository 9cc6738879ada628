# Installs the build into an empty prefix and checks what arrives there: the shipped program and
# nothing else (no test build, no test tool, no library or header).
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DCONFIG=<config> -DPROGRAM=<name>
#         -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --config "${CONFIG}"
  RESULT_VARIABLE installed
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${installed}):\n${output}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT files)
if(NOT files STREQUAL "bin/${PROGRAM}")
  message(FATAL_ERROR "the install holds [${files}], expected bin/${PROGRAM} alone")
endif()
execute_process(COMMAND test -x "${PREFIX}/bin/${PROGRAM}" RESULT_VARIABLE executable)
if(NOT executable EQUAL 0)
  message(FATAL_ERROR "bin/${PROGRAM} is not executable")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "the install holds bin/${PROGRAM} alone")
