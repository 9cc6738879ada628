# The command description (apps/desktop/shell/commands.json), the description of the commands'
# answers (apps/desktop/shell/answers.json) and the version, turned into code by
# scripts/gen-contract.py:
# - at configure time, the C++ headers hv/shell/contract.hpp (the command table's data, the error
#   codes), hv/shell/command_bodies.hpp (the bodies' declarations and their table),
#   hv/shell/answers.hpp (the answers' keys and JSON types) and hv/shell/version.hpp in
#   HV_CONTRACT_INCLUDE_DIR;
# - on every build, and in the test shell_contract_generated_files, the check that the checked-in
#   files made from them (the interface's command and answer types, the permission files, the
#   end-to-end coverage list) are what the generator gives. After changing either, run
#   `python3 scripts/gen-contract.py` and commit what it rewrites.

find_program(HV_PYTHON3 NAMES python3 REQUIRED)
set(HV_CONTRACT_FILE ${PROJECT_SOURCE_DIR}/apps/desktop/shell/commands.json)
set(HV_CONTRACT_ANSWERS ${PROJECT_SOURCE_DIR}/apps/desktop/shell/answers.json)
set(HV_CONTRACT_GENERATOR ${PROJECT_SOURCE_DIR}/scripts/gen-contract.py)
set(HV_CONTRACT_TYPES ${PROJECT_SOURCE_DIR}/apps/desktop/src/api/types.ts)
set(HV_CONTRACT_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/contract)

execute_process(
  COMMAND ${HV_PYTHON3} ${HV_CONTRACT_GENERATOR} --cxx-dir ${HV_CONTRACT_INCLUDE_DIR}
          --version ${HV_APP_VERSION}
  RESULT_VARIABLE _hv_contract_rc
  ERROR_VARIABLE _hv_contract_err)
if(NOT _hv_contract_rc EQUAL 0)
  message(FATAL_ERROR "The command description could not be turned into code:\n${_hv_contract_err}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${HV_CONTRACT_FILE} ${HV_CONTRACT_ANSWERS} ${HV_CONTRACT_GENERATOR}
             ${HV_CONTRACT_TYPES})

set(_hv_contract_outputs
    ${PROJECT_SOURCE_DIR}/apps/desktop/src/api/commands.ts
    ${PROJECT_SOURCE_DIR}/apps/desktop/src/api/answers.ts
    ${PROJECT_SOURCE_DIR}/apps/desktop/src/test/answerShapes.ts
    ${PROJECT_SOURCE_DIR}/apps/desktop/shell/permissions/app.json
    ${PROJECT_SOURCE_DIR}/apps/desktop/shell/capabilities/main.json
    ${PROJECT_SOURCE_DIR}/apps/desktop/e2e/app/commands.json)
set(_hv_contract_stamp ${HV_CONTRACT_INCLUDE_DIR}/checked.stamp)
add_custom_command(
  OUTPUT ${_hv_contract_stamp}
  COMMAND ${HV_PYTHON3} ${HV_CONTRACT_GENERATOR} --check
  COMMAND ${CMAKE_COMMAND} -E touch ${_hv_contract_stamp}
  DEPENDS ${HV_CONTRACT_FILE} ${HV_CONTRACT_ANSWERS} ${HV_CONTRACT_GENERATOR} ${HV_CONTRACT_TYPES}
          ${_hv_contract_outputs}
  COMMENT "Checking the files generated from commands.json"
  VERBATIM)
add_custom_target(hv-contract-check ALL DEPENDS ${_hv_contract_stamp})

if(HV_BUILD_TESTS)
  add_test(NAME shell_contract_generated_files
           COMMAND ${HV_PYTHON3} ${HV_CONTRACT_GENERATOR} --check)
endif()
