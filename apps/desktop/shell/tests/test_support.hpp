#pragma once
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <hv/test_support/temp_dir.hpp>

namespace hv::shell::test {

using TempDir = ::hv::test_support::TempDir;

// The commands the page may call, written out independently of the manifest file.
inline constexpr std::array<std::string_view, 45> kCommands{"acknowledge_rollback",
                                                            "add_backup_destination",
                                                            "add_record",
                                                            "add_staff",
                                                            "amend_record",
                                                            "app_info",
                                                            "audit_page",
                                                            "backup_now",
                                                            "backup_status",
                                                            "backup_to_folder",
                                                            "change_passphrase",
                                                            "check_for_update",
                                                            "choose_backup",
                                                            "code_catalog",
                                                            "create_demo_vault",
                                                            "create_recovery_code",
                                                            "create_vault",
                                                            "emergency_card",
                                                            "export_fhir",
                                                            "get_settings",
                                                            "grant_clinical_access",
                                                            "install_update",
                                                            "list_patients",
                                                            "list_staff",
                                                            "lock",
                                                            "log_print",
                                                            "mark_entered_in_error",
                                                            "open_chart",
                                                            "patient_summary",
                                                            "record_history",
                                                            "recovery_status",
                                                            "remove_backup_destination",
                                                            "remove_staff",
                                                            "restore_backup",
                                                            "rotate_keys",
                                                            "save_settings",
                                                            "session",
                                                            "set_update_settings",
                                                            "sync_status",
                                                            "touch",
                                                            "unlock",
                                                            "update_status",
                                                            "use_recovery_code",
                                                            "vault_status",
                                                            "verify_audit"};

}  // namespace hv::shell::test
