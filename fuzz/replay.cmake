# Builds each fuzz target as a replay program (fuzz/replay_main.cpp drives it)
# and registers it with ctest to feed it its seed corpus, fuzz/corpus/<target>/.
# Included from a library's CMakeLists.txt in builds without HV_BUILD_FUZZ.
file(GLOB hv_replay_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
set(hv_replay_libs)
foreach(lib hv-json hv-domain hv-store hv-app hv-mock)
  if(TARGET ${lib})
    list(APPEND hv_replay_libs ${lib})
  endif()
endforeach()
# The shell's argument readers and reply writers are plain C++ over hv-json and hv-app: the
# target that fuzzes them compiles them in (the shell itself needs a display and the interface).
set(hv_shell_core_dir ${PROJECT_SOURCE_DIR}/apps/desktop/shell)
function(hv_add_shell_readers target)
  target_sources(${target} PRIVATE ${hv_shell_core_dir}/src/core/arguments.cpp
                                   ${hv_shell_core_dir}/src/core/payloads.cpp
                                   ${hv_shell_core_dir}/src/core/settings.cpp)
  target_include_directories(${target} PRIVATE ${hv_shell_core_dir}/include)
endfunction()
foreach(src ${hv_replay_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(replay_${name} ${src} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_link_libraries(replay_${name} PRIVATE ${hv_replay_libs} hv-warnings)
  if(name STREQUAL "fuzz_command_args")
    hv_add_shell_readers(replay_${name})
  endif()
  add_test(NAME fuzz-replay.${name}
           COMMAND replay_${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set_tests_properties(fuzz-replay.${name} PROPERTIES TIMEOUT 120)
endforeach()
