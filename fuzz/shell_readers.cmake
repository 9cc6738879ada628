# The shell's readers of outside input are plain C++ over hv-json, hv-app and libsodium: the
# command arguments (through the dispatcher's own argument holder), settings.json, updates.json,
# the update site's release description and the minisign verifier. The fuzz targets (and their
# replay programs) that read them link them: from the shell's libraries when the build has them,
# else from one object library of those sources, compiled once for all of these targets (the
# shell's libraries need the built interface, which a fuzz build may lack).
set(hv_shell_dir ${PROJECT_SOURCE_DIR}/apps/desktop/shell)
set(hv_shell_fuzzed_targets fuzz_command_args fuzz_settings_files fuzz_update_release)
if(HV_BUILD_SHELL AND EXISTS ${hv_shell_dir}/CMakeLists.txt)
  set(hv_shell_readers hv-shell-commands hv-shell-updates hv-shell-core)
else()
  set(hv_shell_readers hv-shell-readers)
  if(NOT TARGET hv-shell-readers)
    file(READ ${hv_shell_dir}/halvorium.conf.json _hv_fuzz_shell_conf)
    string(JSON _hv_fuzz_pubkey GET "${_hv_fuzz_shell_conf}" plugins updater pubkey)
    set(_hv_reader_sources)
    foreach(src arguments.cpp bridge.cpp command_args.cpp command_error.cpp payloads.cpp
                permissions.cpp replace_file.cpp settings.cpp url.cpp updates/minisign.cpp
                updates/release_description.cpp
                updates/update_settings.cpp updates/update_state.cpp updates/version_policy.cpp)
      list(APPEND _hv_reader_sources ${hv_shell_dir}/src/core/${src})
    endforeach()
    add_library(hv-shell-readers OBJECT ${_hv_reader_sources})
    target_include_directories(hv-shell-readers PUBLIC ${hv_shell_dir}/include ${hv_shell_dir}/src
                                                       ${HV_CONTRACT_INCLUDE_DIR})
    target_compile_definitions(hv-shell-readers PRIVATE HV_UPDATER_PUBKEY="${_hv_fuzz_pubkey}"
                                                        HV_UPDATE_BASE_URL="https://updates.halvorium.app/")
    target_link_libraries(hv-shell-readers PUBLIC hv-json hv-domain hv-app hv-mock PRIVATE hv-warnings)
    add_dependencies(hv-shell-readers hv-contract-check)
  endif()
endif()
function(hv_add_shell_readers target)
  target_link_libraries(${target} PRIVATE ${hv_shell_readers})
  target_include_directories(${target} PRIVATE ${hv_shell_dir}/include ${hv_shell_dir}/src
                                               ${HV_CONTRACT_INCLUDE_DIR})
endfunction()
