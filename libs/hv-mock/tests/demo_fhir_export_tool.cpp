// Writes the FHIR Bundle of every patient of the demo dataset (demo seed, a
// fixed current time) into the folder given as the only argument, for the
// FHIR R4 validator of the domain tests.

#include <hv/mock/generator.hpp>

#include <hv/domain/fhir.hpp>
#include <hv/domain/ids.hpp>
#include <hv/json/writer.hpp>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const hv::Timestamp now{1797386400, 250'000'000};
  const hv::mock::DemoDataset dataset = hv::mock::generate_demo_dataset(hv::mock::DemoConfig{now});
  int written = 0;
  for (const hv::mock::DemoPatient& patient : dataset.patients) {
    // The chart: each record at its current version, without those entered
    // in error.
    std::vector<hv::domain::ExportRecord> records;
    for (const hv::mock::DemoRecord& record : patient.records) {
      const hv::mock::DemoRecordVersion& current = record.versions.back();
      if (std::holds_alternative<hv::domain::EnteredInError>(current.change)) continue;
      records.push_back(hv::domain::ExportRecord{record.id, current.record, current.recorded_at});
    }
    const hv::domain::FhirExportInput input{patient.demographics, records, patient.id, now, true};
    const std::string text = hv::json::to_pretty(hv::domain::build_fhir_bundle(input));
    const std::string path =
        std::string(argv[1]) + "/" + hv::domain::format_entity_id(patient.id) + ".json";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      if (f != nullptr) std::fclose(f);
      return 1;
    }
    std::fclose(f);
    ++written;
  }
  std::printf("wrote %d bundles\n", written);
  return written == static_cast<int>(dataset.patients.size()) && written > 0 ? 0 : 1;
}
