# Warning and sanitizer settings shared by every Halvorium target.
add_library(hv-warnings INTERFACE)
target_compile_options(hv-warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough>
  $<$<BOOL:${HV_WERROR}>:-Werror>)

if(HV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# HV_DEBUG_INFO, when set, is the debug information of every C and C++ source, in place of the
# build type's (CI builds with -g1: lines and functions without variables, which at -O2 takes a
# fifth less compile time and changes no code). It comes after the build type's flags, so its
# level is the one that holds; the test sources take HV_TEST_DEBUG_INFO after it.
set(HV_DEBUG_INFO "" CACHE STRING "Debug information of every source in place of the build type's (-g1, say)")
if(HV_DEBUG_INFO)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${HV_DEBUG_INFO}>)
endif()

# Hardening of everything that is built and shipped: stack protector and stack-clash probes,
# fortified libc calls, control-flow protection code (-fcf-protection), and a dynamic section that
# is resolved at start and then read-only (full RELRO), with a stack that cannot be executed. The sanitizer and fuzz
# builds go without: their runtimes replace the same checks and the fortified wrappers hide calls
# from them. A build whose own flags ask for a sanitizer (scripts/load.sh) counts as one.
# A build under sanitizers: HV_SANITIZE, the fuzz build (scripts/fuzz.sh) or flags of its own
# that ask for one (scripts/load.sh). The tests that cannot run under them (labelled no-sanitize)
# are left out of such a build, and with them the programs only they run.
set(HV_SANITIZED OFF)
if(HV_SANITIZE OR HV_BUILD_FUZZ OR "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  set(HV_SANITIZED ON)
endif()

option(HV_HARDEN "Build with stack protector, stack-clash probes, _FORTIFY_SOURCE=3, -fcf-protection and full RELRO" ON)
set(HV_HARDENED OFF)
if(HV_HARDEN AND NOT HV_SANITIZED)
  set(HV_HARDENED ON)
  include(CheckCCompilerFlag)
  set(_hv_harden_flags -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  foreach(_hv_flag IN LISTS _hv_harden_flags)
    string(MAKE_C_IDENTIFIER "HV_HAS${_hv_flag}" _hv_flag_var)
    check_c_compiler_flag(${_hv_flag} ${_hv_flag_var})
    if(${_hv_flag_var})
      add_compile_options($<$<COMPILE_LANGUAGE:C,CXX,ASM>:${_hv_flag}>)
    endif()
  endforeach()
  # The fortified calls need the optimiser (glibc warns without it, and HV_WERROR turns that into
  # an error), so a Debug build or one without a build type has them off. A level set by the
  # compiler's own defaults is replaced, not redefined. They cover every library and the programs
  # marked HV_SHIPPED (the shell's); the sources of the test and benchmark drivers go without, as
  # the fortified headers mark calls such as system() whose results those drivers ignore.
  set(_hv_fortify
      "$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<OR:$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>,$<BOOL:$<TARGET_PROPERTY:HV_SHIPPED>>>>")
  add_compile_options($<${_hv_fortify}:-U_FORTIFY_SOURCE> $<${_hv_fortify}:-D_FORTIFY_SOURCE=3>)
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
  # The code compiled with -fcf-protection is marked for indirect branch tracking (IBT) and the
  # shadow stack (SHSTK), but the linker keeps a mark in the program only when every object
  # carries it, the C library's start files included; Debian 12's do not, so there the program is
  # not marked and CET is not enforced on it. A small program linked as the real ones are tells
  # which marks this toolchain leaves (HV_CET_MARKS, checked on the shipped program by the test
  # shell_program_hardening).
  set(HV_CET_MARKS "")
  find_program(HV_READELF NAMES readelf)
  if(HV_HAS_fcf_protection AND HV_READELF)
    set(_hv_cet_dir ${CMAKE_BINARY_DIR}/CMakeFiles/hv-cet-probe)
    file(WRITE ${_hv_cet_dir}/probe.c "int main(void) { return 0; }\n")
    try_compile(_hv_cet_built ${_hv_cet_dir}/build SOURCES ${_hv_cet_dir}/probe.c
                COMPILE_DEFINITIONS -fcf-protection
                LINK_OPTIONS -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack
                COPY_FILE ${_hv_cet_dir}/probe)
    if(_hv_cet_built)
      execute_process(COMMAND ${HV_READELF} -nW ${_hv_cet_dir}/probe
                      OUTPUT_VARIABLE _hv_cet_notes ERROR_QUIET)
      foreach(_hv_mark IBT SHSTK)
        if(_hv_cet_notes MATCHES "x86 feature:[^\n]*${_hv_mark}")
          list(APPEND HV_CET_MARKS ${_hv_mark})
        endif()
      endforeach()
    endif()
  endif()
  if(HV_CET_MARKS)
    message(STATUS "Control-flow protection: the programs are marked ${HV_CET_MARKS}")
  else()
    message(STATUS "Control-flow protection: compiled in, but the programs carry no IBT or SHSTK "
                   "mark (the toolchain's start files have none)")
  endif()
endif()

# HV_LIBRARY_PCH: each library compiles the standard headers its sources share once, as a
# precompiled header, which takes a quarter off the compile time of its sources under clang. The
# sanitizer build (scripts/fuzz.sh) turns it on; the builds of test.sh and run.sh share their
# library objects through the compiler cache, which a precompiled header would defeat.
option(HV_LIBRARY_PCH "Compile the libraries' common standard headers once per library" OFF)
set(HV_LIBRARY_PRECOMPILED_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <filesystem> <functional> <iomanip> <limits> <map> <memory>
    <mutex> <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread>
    <tuple> <unordered_map> <utility> <variant> <vector> <tl/expected.hpp>)

# hv_library(<name> [DIR <folder>] SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library with public headers in <folder>/include/ and internals in <folder>/src/ (the folder
# defaults to the current one).
function(hv_library name)
  cmake_parse_arguments(A "" "DIR" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${A_DIR})
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_link_libraries(${name} PUBLIC hv-base ${A_PUBLIC_DEPS} PRIVATE hv-warnings ${A_PRIVATE_DEPS})
  if(HV_LIBRARY_PCH AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    foreach(header IN LISTS HV_LIBRARY_PRECOMPILED_HEADERS)
      target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
  endif()
endfunction()

# hv_test_code(<target>): the test drivers' own sources are compiled for debugging, the libraries
# they test as they ship. g++ takes -Og (every variable and line kept, in about half the time of
# -O2), clang -O0 (its -Og is -O1; without optimisation the sanitizer build's test sources take
# less than half the time). With g++ they share one precompiled header of GoogleTest and the
# standard headers most of them include, made once (-Winvalid-pch and HV_WERROR make a header that
# does not fit an error rather than a silent slow build). It is made by a small program of its own,
# hv-test-headers, with the test sources' flags and no macros of its own: a macro defined where the
# header is made must be defined alike wherever it is used, while one defined only where it is
# used is fine (no header in it looks at the tests' macros).
# clang makes a precompiled header of the same list for each test program, with that program's
# own flags (it refuses one made with other macros). HV_TEST_DEBUG_INFO is the debug information
# of the test sources under g++ (CI takes -g1: lines and functions, no variables).
set(HV_TEST_DEBUG_INFO "-g" CACHE STRING "Debug information of the test sources under g++ (-g, -g1)")
set(HV_TEST_PRECOMPILED_HEADERS
    <gtest/gtest.h> ${HV_LIBRARY_PRECOMPILED_HEADERS} <fstream>)
# The flags of the test sources, which the g++ precompiled header is made with too.
function(hv_test_flags target)
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:$<IF:$<CXX_COMPILER_ID:GNU>,-Og,-O0>>
    $<$<CXX_COMPILER_ID:GNU>:${HV_TEST_DEBUG_INFO}>)
endfunction()
function(hv_test_code target)
  hv_test_flags(${target})
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} PRIVATE ${HV_TEST_PRECOMPILED_HEADERS})
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    if(NOT TARGET hv-test-headers)
      set(main ${CMAKE_BINARY_DIR}/hv-test-headers/main.cpp)
      if(NOT EXISTS ${main})
        file(WRITE ${main} "int main() { return 0; }\n")
      endif()
      add_executable(hv-test-headers ${main})
      target_link_libraries(hv-test-headers PRIVATE hv-warnings GTest::gtest)
      hv_test_flags(hv-test-headers)
      target_precompile_headers(hv-test-headers PRIVATE ${HV_TEST_PRECOMPILED_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM hv-test-headers)
  endif()
endfunction()

# hv_test(<name> SOURCES ... DEPS ...) — one GoogleTest binary registered with ctest.
function(hv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  hv_test_code(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} hv-test-support hv-warnings GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    HV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HV_VECTORS_DIR="${HV_VECTORS_DIR}"
    HV_PYTHON3="${HV_PYTHON3}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
