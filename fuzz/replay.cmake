# Builds each fuzz target as a replay program (fuzz/replay_main.cpp drives it)
# and registers it with ctest to feed it its seed corpus, fuzz/corpus/<target>/.
# Included from a library's CMakeLists.txt in builds without HV_BUILD_FUZZ.
file(GLOB hv_replay_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
set(hv_replay_libs)
foreach(lib hv-json hv-domain hv-store hv-app hv-app-internals hv-mock)
  if(TARGET ${lib})
    list(APPEND hv_replay_libs ${lib})
  endif()
endforeach()
# The shell's readers of outside input are in its display-free libraries (defined later; linked
# by name).
set(hv_shell_fuzzed_targets fuzz_command_args fuzz_settings_files fuzz_update_release)
foreach(src ${hv_replay_sources})
  get_filename_component(name ${src} NAME_WE)
  if(name IN_LIST hv_shell_fuzzed_targets AND NOT HV_BUILD_SHELL)
    continue()
  endif()
  add_executable(replay_${name} ${src} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_link_libraries(replay_${name} PRIVATE ${hv_replay_libs} hv-warnings)
  if(name IN_LIST hv_shell_fuzzed_targets)
    target_link_libraries(replay_${name} PRIVATE hv-shell-commands)
  endif()
  add_test(NAME fuzz-replay.${name}
           COMMAND replay_${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set_tests_properties(fuzz-replay.${name} PROPERTIES TIMEOUT 120)
endforeach()
