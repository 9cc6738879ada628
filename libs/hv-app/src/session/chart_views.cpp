/*
 * Turns a patient's loaded chart into the views handed to callers: the whole chart, the emergency
 * card and one record's version history. Each public function wraps a steps function in
 * told_damage, so a store failure passed up by a step goes through the same damage handling. The
 * steps check access to the patient first, then load the chart, build views from it and append an
 * audit entry, without which no result is returned. The chart shows each record's current view,
 * while the emergency card picks versions with a test on the record's body and may then narrow
 * them to one winner.
 */
#include <hv/app/audit/entry.hpp>
#include <hv/app/session/chart_views.hpp>
#include <hv/domain/demographics.hpp>
#include "session/file_damage.hpp"

#include "view_support.hpp"

#include <variant>

namespace hv::app {

namespace {

// One record's candidate under a test: the version find_latest_live_version
// picks, and where it stands.
struct Candidate {
  // Points into the ChartVersions the candidate was found in, so a Candidate must not outlive that
  // chart.
  const RecordVersions* record = nullptr;
  FoundVersion found;
  // The index counts within this record's own versions, not across the chart.
  const domain::ClinicalRecord& body() const {
    return record->versions[found.index].version.record;
  }
};

// Gives at most one candidate per record, in chart order; a record for which the lookup finds
// nothing adds nothing.
template <class Test>
std::vector<Candidate> candidates(const ChartVersions& chart, const Test& test) {
  std::vector<Candidate> out;
  const RecordTest record_test = test;
  for (const RecordVersions& record : chart.records) {
    if (auto found = find_latest_live_version(record, chart.accounted, record_test)) {
      out.push_back({&record, *found});
    }
  }
  return out;
}

// A candidate whose view can't be built is passed over without an error, so `out` may grow by
// fewer entries than `from` holds.
void append_views(const Session& session, const std::vector<Candidate>& from,
                  std::vector<RecordView>& out) {
  for (const Candidate& c : from) {
    if (auto view = build_record_view(session, *c.record, c.record->versions[c.found.index])) {
      out.push_back(std::move(*view));
    }
  }
}

// The one candidate that wins: from the leading run over after it, then the
// later `time_of`, then the later in chart order.
template <class TimeOf>
const Candidate* pick_latest(const std::vector<Candidate>& from, const TimeOf& time_of) {
  // Stays null only when `from` is empty, which callers read as nothing to show.
  const Candidate* best = nullptr;
  for (const Candidate& c : from) {
    if (best == nullptr) {
      best = &c;
      continue;
    }
    const bool c_run = c.found.place == VersionPlace::LeadingRun;
    const bool best_run = best->found.place == VersionPlace::LeadingRun;
    // Place is settled before time: a candidate in the leading run dated 09:00 beats one after the
    // run dated 11:00, and the times aren't compared.
    if (c_run != best_run) {
      if (c_run) best = &c;
      continue;
    }
    // With >= an equal time goes to the later element. Of three candidates in the same place at
    // 10:00, 12:00 and 12:00, the third is returned; with > it would be the second.
    if (time_of(c.body()) >= time_of(best->body())) best = &c;
  }
  return best;
}

}  // namespace

PatientHeader build_patient_header(const Clock& clock, const PatientIndexEntry& entry,
                                   bool records_intact) {
  // The age is counted to the UTC date, so a birthday takes effect when the day turns in UTC: at
  // 01:00 in a zone two hours ahead, `today` is still the day before.
  const hv::CivilDate today = detail::utc_date(clock.now());
  PatientHeader header;
  header.id = entry.patient_id;
  header.full_name = domain::format_full_name(entry.demographics);
  header.age = detail::age_on(entry.demographics.birth_date, today);
  header.blood_type = detail::shown_blood_type(entry);
  header.demographics = entry.demographics;
  header.demographics_verified = entry.demographics_verified;
  header.records_intact = records_intact;
  return header;
}

namespace {

AppResult<Chart> open_chart_steps(Session& session, const hv::Uuid& patient_id,
                                  const std::optional<BreakGlassRequest>& request) {
  // Must come before the load, so that a caller without access gets the refusal and no chart is
  // read. The value is only carried through to the result.
  HV_TRY(const bool break_glass, session.ensure_patient_access(patient_id, request));
  HV_TRY(const ChartVersions chart, load_patient_chart(session, patient_id));
  Chart result;
  for (const RecordVersions& record : chart.records) {
    // A record without a current view is left out of the list and doesn't fail the chart.
    if (auto view = current_record_view(session, record))
      result.records.push_back(std::move(*view));
  }
  // If the entry can't be appended, the caller gets that error and the views built so far are
  // dropped: no chart is shown without its trace in the log.
  HV_TRY_VOID(
      session.append_audit(detail::patient_draft(session, audit_action::kChartOpened, patient_id)));
  const PatientIndexEntry* entry = detail::find_index_entry(session, patient_id);
  if (entry == nullptr) return hv::fail(AppErrorKind::NotFound);
  result.patient = build_patient_header(*session.vault().clock, *entry, chart.records_intact);
  result.break_glass_active = break_glass;
  return result;
}

}  // namespace

AppResult<Chart> open_chart(Session& session, const hv::Uuid& patient_id,
                            const std::optional<BreakGlassRequest>& request) {
  return detail::told_damage(session, open_chart_steps(session, patient_id, request));
}

namespace {

AppResult<EmergencyCard> emergency_card_steps(Session& session, const hv::Uuid& patient_id,
                                              const std::optional<BreakGlassRequest>& request) {
  HV_TRY(const bool break_glass, session.ensure_patient_access(patient_id, request));
  HV_TRY(const ChartVersions chart, load_patient_chart(session, patient_id));
  using domain::ClinicalRecord;

  EmergencyCard card;
  append_views(session,
               candidates(chart,
                          [](const ClinicalRecord& r) {
                            // Only the type is tested, so an allergy of low criticality is listed
                            // too.
                            return std::holds_alternative<domain::Allergy>(r);
                          }),
               card.allergies);
  append_views(session,
               candidates(chart,
                          [](const ClinicalRecord& r) {
                            // get_if gives null for another kind of record, so the null check must
                            // stand before the fields are read.
                            const auto* m = std::get_if<domain::Medication>(&r);
                            return m != nullptr && m->critical &&
                                   m->status == domain::MedicationStatus::Active;
                          }),
               card.critical_medications);
  append_views(session,
               candidates(chart,
                          [](const ClinicalRecord& r) {
                            const auto* c = std::get_if<domain::Condition>(&r);
                            return c != nullptr &&
                                   c->clinical_status == domain::ClinicalStatus::Active;
                          }),
               card.active_conditions);

  // std::get throws on another type, so this may be used only on candidates that passed the vitals
  // test below, which admits observations alone.
  const auto effective_at = [](const ClinicalRecord& r) {
    return std::get<domain::Observation>(r).effective_at;
  };
  // One winner per code, in the order of the code list. A code without a matching observation adds
  // nothing, so the card may hold fewer vitals than there are codes.
  for (std::string_view code : kEmergencyVitalCodes) {
    const std::vector<Candidate> vitals = candidates(chart, [code](const ClinicalRecord& r) {
      const auto* o = std::get_if<domain::Observation>(&r);
      return o != nullptr && o->code.code == code;
    });
    if (const Candidate* best = pick_latest(vitals, effective_at)) {
      // The braces copy the winner into a list of one; the copy still points to the same record in
      // `chart`.
      append_views(session, {*best}, card.latest_vitals);
    }
  }
  const std::vector<Candidate> triage = candidates(chart, [](const ClinicalRecord& r) {
    return std::holds_alternative<domain::TriageAssessment>(r);
  });
  const auto assessed_at = [](const ClinicalRecord& r) {
    return std::get<domain::TriageAssessment>(r).assessed_at;
  };
  // One triage is picked across the patient's records, by the same rule as the vitals. If its view
  // can't be built, the card shows none, and the runner-up isn't tried.
  if (const Candidate* best = pick_latest(triage, assessed_at)) {
    card.triage =
        build_record_view(session, *best->record, best->record->versions[best->found.index]);
  }

  // Looked up before the audit entry here, so a patient missing from the index fails without a
  // kEmergencyViewed entry.
  const PatientIndexEntry* entry = detail::find_index_entry(session, patient_id);
  if (entry == nullptr) return hv::fail(AppErrorKind::NotFound);
  card.patient = build_patient_header(*session.vault().clock, *entry, chart.records_intact);
  card.emergency_contact = entry->demographics.emergency_contact;

  HV_TRY_VOID(session.append_audit(
      detail::patient_draft(session, audit_action::kEmergencyViewed, patient_id)));
  card.break_glass_active = break_glass;
  return card;
}

}  // namespace

AppResult<EmergencyCard> emergency_card(Session& session, const hv::Uuid& patient_id,
                                        const std::optional<BreakGlassRequest>& request) {
  return detail::told_damage(session, emergency_card_steps(session, patient_id, request));
}

namespace {

AppResult<std::vector<VersionView>> record_history_steps(Session& session,
                                                         const hv::Uuid& record_id) {
  // The caller names only the record, but access, the chart and the audit entry all go by patient,
  // so the patient has to be found first.
  HV_TRY(const hv::Uuid patient_id, find_record_patient(session, record_id));
  // A history can't be asked for with a break-glass request; the check runs without one.
  HV_TRY_VOID(session.ensure_patient_access(patient_id, std::nullopt));
  HV_TRY(const ChartVersions chart, load_patient_chart(session, patient_id));
  const RecordVersions* record = find_chart_record(chart, record_id);
  if (record == nullptr) return hv::fail(AppErrorKind::NotFound);

  std::vector<VersionView> history;
  history.reserve(record->versions.size());
  // Versions that aren't valid are listed as well, in the record's own order, and are told apart
  // by signature_valid.
  for (const ChartVersion& v : record->versions) {
    VersionView view;
    view.version_id = v.version.version_id;
    view.change = v.version.change;
    view.record = v.version.record;
    view.recorded_at = v.version.recorded_at;
    view.author = session.author_of(v.version.author_id);
    view.signature_valid = v.valid;
    history.push_back(std::move(view));
  }
  AuditEntryDraft draft =
      detail::patient_draft(session, audit_action::kRecordHistoryViewed, patient_id);
  // Names the record besides the patient, so the log shows which history was read; it must be set
  // before the draft is moved away.
  draft.record_id = record_id;
  HV_TRY_VOID(session.append_audit(std::move(draft)));
  return history;
}

}  // namespace

AppResult<std::vector<VersionView>> record_history(Session& session, const hv::Uuid& record_id) {
  return detail::told_damage(session, record_history_steps(session, record_id));
}

}  // namespace hv::app
