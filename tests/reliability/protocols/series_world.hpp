#pragma once
// What the series protocols over one member's own work share: a series of
// passphrase changes by one member, and a series of sign-in and lock cycles
// by one member. Each protocol gives the member, the vault (its set-up) and
// the series' length; the run and the check are the same.
//
// Both runs wait for the background witness writes between steps, so the
// series' steps come in the same order every run (two witness writes at once
// fold into one, and the run's points would move).
#include "harness.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"
#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/passphrase.hpp>
#include <hv/app/vault/sign_in.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::reliability::series_world {

namespace fs = std::filesystem;

// The highest n of the acknowledgements "<prefix>n" (0: none).
inline std::size_t last_acknowledged(const std::vector<std::string>& acks,
                                     std::string_view prefix) {
  std::size_t last = 0;
  for (const std::string& a : acks) {
    if (a.rfind(prefix, 0) == 0)
      last = std::max<std::size_t>(last, std::stoul(a.substr(prefix.size())));
  }
  return last;
}

// The small record vault (an administrator and a doctor, no patients): its
// accounts, administrator first, and the set-up's audit counts.
inline void setup_small_vault(const fs::path& dir) {
  app::commit_testing::CommitVault v;
  world::adopt_vault(v.dir, dir);
  world::put_accounts(dir, {{std::string(app::commit_testing::kAdminName),
                             std::string(app::commit_testing::kAdminPass)},
                            {std::string(app::commit_testing::kDoctorName),
                             std::string(app::commit_testing::kDoctorPass)}});
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
}

// The staff vault of the session fixture (an administrator, a doctor and a
// nurse, no patients): its accounts, administrator first, the role notes
// "admin", "doctor" and "nurse", and the set-up's audit counts. `member` is
// the series' member, the one the note `role` names (else the set-up dies).
inline void setup_staff_vault(const fs::path& dir, std::string_view role,
                              const world::Account& member) {
  app::session_testing::SessionFixture f;
  world::adopt_fixture_with_roles(f, dir);
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
  const world::Account named = world::account(dir, role);
  if (named.username != member.username || named.passphrase != member.passphrase)
    world::die("the staff vault", "the series' member is not its " + std::string(role));
}

inline void wait_for_witness() { app::wait_for_witness_writes(std::chrono::seconds(5)); }

// One member changes the passphrase again and again (`changes` per repeat).
// After a crash the member signs in with the last acknowledged passphrase or
// the one after it (the one after it once its change was under way), never
// with an older one, and staff.passphrase_changed is in the log once per
// change up to there, except the interrupted change whose staged slot the
// next unlock completed (by design without an entry, see header_commit);
// every member signs in. The audit log is read with the first account's keys.
struct PassphraseSeries {
  world::Account member;    // with the passphrase before the series
  std::string phrase_text;  // the n-th passphrase: phrase_text + n + " of the series"
  std::size_t changes = 2;  // per repeat

  std::string passphrase(std::size_t n) const {
    if (n == 0) return member.passphrase;
    return phrase_text + std::to_string(n) + " of the series";
  }

  void run(const fs::path& dir, Run& r) const {
    auto service = world::open(dir);
    auto s = world::must(app::sign_in(*service, member.username, passphrase(0)), "signing in");
    r.begin();
    const std::size_t total = changes * r.repeats();
    for (std::size_t n = 1; n <= total; ++n) {
      auto changed = app::change_passphrase(*s, passphrase(n - 1), passphrase(n));
      if (!changed) return r.fail(app::describe(changed.error()));
      r.ack("changed " + std::to_string(n));
      wait_for_witness();
    }
  }

  Verdict check(const fs::path& dir, const std::vector<std::string>& acks) const {
    const std::string kChanged(app::audit_action::kStaffPassphraseChanged);
    Verdict v;
    std::string why;
    auto service = world::try_open(dir, 60'000, &why);
    if (!service) return {{"the vault service does not open: " + why}, "broken"};
    const std::size_t acknowledged = last_acknowledged(acks, "changed ");
    // The passphrase that opens the member's slot now: the acknowledged one
    // or the next.
    std::optional<std::size_t> now;
    for (const std::size_t n : {acknowledged, acknowledged + 1}) {
      if (app::open_key_slot_with_passphrase(*service, member.username, passphrase(n))) now = n;
    }
    if (!now) {
      return {{"the slot of " + member.username + " opens with neither passphrase " +
               std::to_string(acknowledged) + " (acknowledged) nor the next"},
              "broken"};
    }
    std::vector<world::Account> accounts = world::accounts(dir);
    auto counts = world::read_audit(*service, accounts.front(), &why);
    if (!counts) return {{"reading the audit log: " + why}, "broken"};
    // Every change up to the one in force is logged, but the interrupted one
    // whose staged slot the next unlock completes has no entry.
    auto expected = world::audit_baseline(dir);
    const std::size_t logged = counts->of(kChanged) - expected[kChanged];
    const bool staged = *now == acknowledged + 1 && logged == acknowledged;
    expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
    expected[kChanged] += staged ? acknowledged : *now;
    for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
    for (world::Account& a : accounts) {
      if (a.username == member.username) a.passphrase = passphrase(*now);
    }
    for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
    v.outcome = *now == acknowledged ? "the acknowledged passphrase"
                : staged ? "the next passphrase, staged commit completed at unlock (no entry)"
                         : "the next passphrase";
    return v;
  }
};

// One member signs in and locks again, over and over (`cycles` per repeat).
// After a crash the log holds a prefix of the cycles: session.unlocked and
// session.locked alternate (as many locks as unlocks, or one unlock more),
// each count the acknowledged one or one more; the chain verifies and every
// member signs in without an alert. The audit log is read with the first
// account's keys.
struct SessionCycles {
  world::Account member;
  std::size_t cycles = 2;  // per repeat

  void run(const fs::path& dir, Run& r) const {
    auto service = world::open(dir);
    r.begin();
    const std::size_t total = cycles * r.repeats();
    for (std::size_t n = 1; n <= total; ++n) {
      auto s = app::sign_in(*service, member.username, member.passphrase);
      if (!s) return r.fail(app::describe(s.error()));
      r.ack("unlocked " + std::to_string(n));
      wait_for_witness();
      auto locked = app::lock_session(std::move(*s));
      if (!locked) return r.fail(app::describe(locked.error()));
      r.ack("locked " + std::to_string(n));
      wait_for_witness();
    }
  }

  static Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
    const std::string kUnlocked(app::audit_action::kSessionUnlocked);
    const std::string kLocked(app::audit_action::kSessionLocked);
    Verdict v;
    std::string why;
    auto service = world::try_open(dir, 60'000, &why);
    if (!service) return {{"the vault service does not open: " + why}, "broken"};
    const std::size_t unlocks_acknowledged = last_acknowledged(acks, "unlocked ");
    const std::size_t locks_acknowledged = last_acknowledged(acks, "locked ");
    const std::vector<world::Account> accounts = world::accounts(dir);
    auto counts = world::read_audit(*service, accounts.front(), &why);
    if (!counts) return {{"reading the audit log: " + why}, "broken"};
    auto expected = world::audit_baseline(dir);
    const std::size_t unlocks = counts->of(kUnlocked) - expected[kUnlocked];
    const std::size_t locks = counts->of(kLocked) - expected[kLocked];
    if (unlocks < unlocks_acknowledged || unlocks > unlocks_acknowledged + 1)
      v.violations.push_back(std::to_string(unlocks) + " unlocks logged, " +
                             std::to_string(unlocks_acknowledged) + " acknowledged");
    if (locks < locks_acknowledged || locks > locks_acknowledged + 1)
      v.violations.push_back(std::to_string(locks) + " locks logged, " +
                             std::to_string(locks_acknowledged) + " acknowledged");
    if (locks > unlocks || unlocks > locks + 1)
      v.violations.push_back(std::to_string(unlocks) + " unlocks and " + std::to_string(locks) +
                             " locks logged: not a prefix of the cycles");
    expected[kUnlocked] += unlocks;
    expected[kLocked] += locks;
    for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
    for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
    v.outcome = unlocks == locks ? "cut while locked" : "cut while signed in";
    return v;
  }
};

}  // namespace hv::reliability::series_world
