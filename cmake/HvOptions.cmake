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

# hv_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library with public headers in include/ and internals in src/.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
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
