# Builds each fuzz target as a replay program (fuzz/replay_main.cpp drives it)
# and registers it with ctest to feed it its seed corpus, fuzz/corpus/<target>/.
# Included from a library's CMakeLists.txt in builds without HV_BUILD_FUZZ.
file(GLOB hv_replay_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
set(hv_replay_libs)
foreach(lib hv-json hv-domain hv-store hv-app)
  if(TARGET ${lib})
    list(APPEND hv_replay_libs ${lib})
  endif()
endforeach()
foreach(src ${hv_replay_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(replay_${name} ${src} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_link_libraries(replay_${name} PRIVATE ${hv_replay_libs} hv-warnings)
  add_test(NAME fuzz-replay.${name}
           COMMAND replay_${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set_tests_properties(fuzz-replay.${name} PROPERTIES TIMEOUT 120)
endforeach()
