#pragma once
// What the view, summary and export tests share on top of the crafted-rows
// vault: the actions of the audit log, a witness store that counts its
// writes, observations from the catalogue and a fake summarizer.

#include <hv/app/audit/witness.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/domain/catalog.hpp>
#include <hv/mock/summary.hpp>
#include <hv/store/repo.hpp>

#include "crafted_rows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv::app::views_testing {

using namespace records_testing;  // NOLINT(google-build-using-namespace)

// Every stored audit entry from `after` + 1 on.
inline std::vector<store::AuditRow> audit_rows_after(RecordsVault& v, std::uint64_t after) {
  store::VaultRepo repo(v.state().vault.store);
  auto page = repo.select_audit_page_from(after + 1, 1000);
  EXPECT_TRUE(page);
  return page ? page->rows : std::vector<store::AuditRow>{};
}

inline std::vector<std::string> actions_after(RecordsVault& v, std::uint64_t after) {
  std::vector<std::string> out;
  for (const store::AuditRow& row : audit_rows_after(v, after)) out.push_back(row.action);
  return out;
}

using CountingWitness = ::hv::app::test_support::NoWitness;

// The witness saves so far, once the background writes have settled.
inline int settled_saves(const CountingWitness& witness) {
  wait_for_witness_writes(std::chrono::seconds(3));
  return witness.save_count();
}

inline std::shared_ptr<CountingWitness> count_witness_writes(RecordsVault& v) {
  wait_for_witness_writes(std::chrono::seconds(3));
  auto witness = std::make_shared<CountingWitness>();
  v.state().vault.witness_store = witness;
  return witness;
}

inline domain::ClinicalRecord vital(std::string_view code, double value, hv::Timestamp at) {
  auto o = domain::build_catalog_observation(code, value, at);
  EXPECT_TRUE(o);
  return *o;
}

// Answers a fixed summary, or none, and keeps what it was given.
class FakeSummarizer final : public app::Summarizer {
 public:
  std::string engine() const override { return "fake-v0"; }
  hv::Result<app::PatientSummary, app::SummaryError> summarize(
      const app::SummaryInput& input, app::Language language) const override {
    std::lock_guard g(m);
    seen = input;
    seen_language = language;
    ++calls;
    if (fail) return hv::fail(app::SummaryError::Unavailable);
    app::PatientSummary s;
    s.engine = "fake-v0";
    s.language = language;
    s.sections.push_back({app::SummarySectionKind::KeyFacts,
                          "Facts",
                          {{"one fact", app::SummarySeverity::Warning, {}}}});
    s.disclaimer = "not advice";
    return s;
  }
  mutable std::mutex m;
  mutable std::optional<app::SummaryInput> seen;
  mutable app::Language seen_language = app::Language::Uk;
  mutable int calls = 0;
  bool fail = false;
};

inline std::string why_not(const AppError& e) { return describe(e); }

}  // namespace hv::app::views_testing
