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

# Hardening of everything that is built and shipped: stack protector and stack-clash probes,
# fortified libc calls, control-flow protection, and a dynamic section that is resolved at start
# and then read-only (full RELRO), with a stack that cannot be executed. The sanitizer and fuzz
# builds go without: their runtimes replace the same checks and the fortified wrappers hide calls
# from them. A build whose own flags ask for a sanitizer (scripts/load.sh) counts as one.
option(HV_HARDEN "Build with stack protector, _FORTIFY_SOURCE=3, CET and full RELRO" ON)
set(HV_HARDENED OFF)
if(HV_HARDEN AND NOT HV_SANITIZE AND NOT HV_BUILD_FUZZ
   AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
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
endif()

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
endfunction()

# hv_test(<name> SOURCES ... DEPS ...) — one GoogleTest binary registered with ctest.
function(hv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} hv-test-support hv-warnings GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    HV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HV_VECTORS_DIR="${HV_VECTORS_DIR}"
    HV_PYTHON3="${HV_PYTHON3}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
