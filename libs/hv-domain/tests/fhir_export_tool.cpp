// Writes the sample patients' Bundles, pretty-printed, into the folder given
// as the only argument, one <name>.json per patient, for the FHIR validator.

#include <hv/json/writer.hpp>

#include "fhir_samples.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const auto& patient : hv::domain::samples::sample_patients()) {
    const std::string text = hv::json::to_pretty(hv::domain::build_fhir_bundle(patient.input()));
    const std::string path = std::string(argv[1]) + "/" + patient.name + ".json";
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
  return 0;
}
