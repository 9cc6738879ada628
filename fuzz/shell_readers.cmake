# The shell's readers of outside input are plain C++ over hv-json, hv-app and libsodium: the
# command arguments (through the dispatcher's own argument holder), settings.json, updates.json,
# the update site's release description and the minisign verifier. The fuzz targets that read them
# compile these sources in; the shell's libraries themselves need a display and the interface.
set(hv_shell_dir ${PROJECT_SOURCE_DIR}/apps/desktop/shell)
set(hv_shell_fuzzed_targets fuzz_command_args fuzz_settings_files fuzz_update_release)
file(READ ${hv_shell_dir}/halvorium.conf.json _hv_fuzz_shell_conf)
string(JSON _hv_fuzz_pubkey GET "${_hv_fuzz_shell_conf}" plugins updater pubkey)
function(hv_add_shell_readers target)
  foreach(src arguments.cpp bridge.cpp command_args.cpp command_error.cpp payloads.cpp
              permissions.cpp replace_file.cpp settings.cpp url.cpp updates/minisign.cpp
              updates/release_description.cpp
              updates/update_settings.cpp updates/update_state.cpp updates/version_policy.cpp)
    target_sources(${target} PRIVATE ${hv_shell_dir}/src/core/${src})
  endforeach()
  target_include_directories(${target} PRIVATE ${hv_shell_dir}/include ${hv_shell_dir}/src
                                               ${HV_CONTRACT_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE HV_UPDATER_PUBKEY="${_hv_fuzz_pubkey}"
                                               HV_UPDATE_BASE_URL="https://updates.halvorium.app/")
endfunction()
