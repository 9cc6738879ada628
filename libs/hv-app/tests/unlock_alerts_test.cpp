// The texts of the unlock alerts and the rules of the alerts raised after
// the unlock transaction.

#include "vault/unlock_alerts.hpp"
#include <hv/domain/ids.hpp>

#include <gtest/gtest.h>

namespace hv::app {
namespace {

// Makes short test ids that are told apart by their last byte.
domain::StaffId staff(std::uint8_t n) {
  domain::StaffId id;
  id.uuid.bytes[15] = n;
  return id;
}

TEST(UnlockAlerts, FormattedDetails) {
  const IntegrityAlert three = demographics_unverified_alert(3);
  EXPECT_EQ(three.code, "demographics_unverified");
  EXPECT_EQ(three.detail,
            "3 patient(s) have demographics that don't match their registration: their department "
            "and blood type aren't trusted.");
  EXPECT_EQ(audit_chain_broken_alert(17, "bad signature").detail, "Audit entry 17: bad signature.");
  EXPECT_EQ(patients_missing_alert(2).detail,
            "2 registered patient(s) are missing from the vault.");
  EXPECT_EQ(data_unreadable_alert(12345).detail,
            "12345 stored item(s) can't be read: damaged or written outside Halvorium. Patients "
            "whose details can't be read are left out of the list.");
  // The two counts are independent, patients first and missing versions second; different numbers
  // show up a swap.
  const IntegrityAlert records = records_unverified_alert(4, 9);
  EXPECT_EQ(records.code, "records_unverified");
  EXPECT_EQ(records.detail,
            "Records of 4 patient(s) were changed outside Halvorium (9 logged version(s) missing): "
            "their charts are flagged and can't be exported.");
}

TEST(UnlockAlerts, DescribeRestore) {
  // Only staff member 1 is registered, so any other id has no name to show.
  StaffRegistry registry;
  ReplayedStaff admin;
  admin.profile.id = staff(1);
  admin.profile.display_name = "Olena Admin";
  admin.profile.role = domain::Role::Admin;
  registry.emplace(staff(1), admin);
  // 2024-03-01 10:30 UTC and 2024-02-28 23:59 UTC.
  ReplayedRestore restore{staff(1), 40, 1'709'289'000'000, 1'709'164'740'000};
  EXPECT_EQ(
      describe_restore(restore, registry),
      "By Olena Admin on 2024-03-01 10:30 UTC; the backup's log ends on 2024-02-28 23:59 UTC.");
  // An id that isn't in the registry is shown as "?" and the rest of the sentence is still
  // written.
  restore.by = staff(9);
  EXPECT_EQ(describe_restore(restore, registry).substr(0, 8), "By ? on ");
}

TEST(UnlockAlerts, BackupDatedAheadOnce) {
  const std::vector<ReplayedBackup> backups = {
      {"a", 1'000'000}, {"b", 1'000'000 + 300'001}, {"c", 9'000'000}};
  // Exactly 300'000 ms ahead of the given time is still accepted.
  EXPECT_FALSE(backup_dated_ahead_alert({{"a", 1'300'000}}, 1'000'000));
  // Here b is 300'001 ms ahead and c 8'000'000 ms, yet the result is a single alert, not one for
  // each backup.
  auto alert = backup_dated_ahead_alert(backups, 1'000'000);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->code, "backup_dated_ahead");
}

TEST(UnlockAlerts, RecoveryGrantMismatch) {
  RecoveryPrincipal p;
  p.principal_id = staff(7);
  const store::KeyGrant same{domain::format_entity_id(staff(7)), 7, {}, {}};
  const store::KeyGrant other{domain::format_entity_id(staff(8)), 7, {}, {}};
  EXPECT_FALSE(recovery_grant_mismatch(same, p));
  EXPECT_TRUE(recovery_grant_mismatch(other, p));
  // While the code is unused, a missing grant counts as a mismatch just like a grant for someone
  // else.
  EXPECT_TRUE(recovery_grant_mismatch(std::nullopt, p));
  EXPECT_FALSE(recovery_grant_mismatch(std::nullopt, std::nullopt));
  // Once the code has been used, a missing grant is expected and no longer a mismatch.
  p.used_at = 12;
  EXPECT_FALSE(recovery_grant_mismatch(std::nullopt, p));
}

// Keeps the order of the alerts, so the comparisons below check their sequence as well.
std::vector<std::string> codes(const std::vector<IntegrityAlert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) out.push_back(a.code);
  return out;
}

TEST(UnlockAlerts, AfterTransaction) {
  AuditReplay replay;
  // The restores are log entries 10 and 30. With a checkpoint of 20 only the second is new, and
  // one alert results.
  replay.restores = {{staff(1), 10, 1, 1}, {staff(1), 30, 3'000, 2'000}};
  // Checkpoint before both restores: the latest is described.
  auto alerts = post_unlock_alerts(replay, 20, false, std::nullopt);
  ASSERT_EQ(codes(alerts), (std::vector<std::string>{"vault_restored"}));
  // The replay has no staff registered, hence the "?", and times of a few seconds after the epoch
  // fall in 1970.
  EXPECT_EQ(alerts[0].detail.substr(0, 10), "By ? on 19");
  // A restore at the checkpoint itself has already been seen; only later entries count.
  EXPECT_TRUE(post_unlock_alerts(replay, 30, false, std::nullopt).empty());
  // A pending restore is raised before the transaction instead.
  replay.pending_restore = replay.restores.back();
  EXPECT_TRUE(post_unlock_alerts(replay, 0, false, std::nullopt).empty());
  // Cleared again so that the recovery checks below start without a pending restore.
  replay.pending_restore.reset();

  // Recovery: never configured gives nothing, even to an administrator.
  replay.restores.clear();
  EXPECT_TRUE(post_unlock_alerts(replay, 0, true, std::nullopt).empty());
  RecoveryPrincipal p;
  p.principal_id = staff(7);
  replay.recovery = p;
  // A principal in the log with no grant in the header makes the code unusable. Of the next two
  // calls, one shows that others than administrators aren't told, the other that a matching grant
  // settles it.
  EXPECT_EQ(codes(post_unlock_alerts(replay, 0, true, std::nullopt)),
            (std::vector<std::string>{"recovery_code_unusable"}));
  EXPECT_TRUE(post_unlock_alerts(replay, 0, false, std::nullopt).empty());
  const store::KeyGrant grant{domain::format_entity_id(staff(7)), 7, {}, {}};
  EXPECT_TRUE(post_unlock_alerts(replay, 0, true, grant).empty());

  // The code is now used, at entry 50. The checkpoints below lie on either side of that entry.
  replay.recovery->used_at = 50;
  replay.last_recovery_use = 50;
  // Spent and unusable never together; a checkpoint of 0 counts every use.
  EXPECT_EQ(codes(post_unlock_alerts(replay, 0, true, std::nullopt)),
            (std::vector<std::string>{"vault_recovery_used", "recovery_code_spent"}));
  // At checkpoint 50 the use is old news, but the reminder to set a new code stays for
  // administrators.
  EXPECT_EQ(codes(post_unlock_alerts(replay, 50, true, std::nullopt)),
            (std::vector<std::string>{"recovery_code_spent"}));
  // Entry 50 is later than checkpoint 49, so the use is reported to everyone, while the reminder
  // is left out for others than administrators.
  EXPECT_EQ(codes(post_unlock_alerts(replay, 49, false, std::nullopt)),
            (std::vector<std::string>{"vault_recovery_used"}));
  // Index 1 relies on the order checked above: the use first, then the spent code.
  EXPECT_EQ(post_unlock_alerts(replay, 0, true, std::nullopt)[1].detail,
            "The recovery code was used: set a new one (Settings \u2192 Staff).");
}

}  // namespace
}  // namespace hv::app
