// libFuzzer target: any bytes opened, read, written, saved and reopened as a
// workbook (OpenWorkbook.h).
//
// Crashes, sanitizer reports, hangs and exceptions other than
// SpreadsheetError always stop the fuzzer. A finding of the saving checks
// (a saved book that does not reopen, a value changed) stops it too, unless
// VEXA_FUZZ_FINDINGS_DIR names a folder: then the first inputs of each kind
// are kept there with findings.txt listing them, and fuzzing goes on. Long
// runs use that so that one known fault does not hide the next one.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "fuzz/OpenWorkbook.h"

namespace {

void keep(const char* dir, const std::string& finding, const std::uint8_t* data, std::size_t size) {
  static std::map<std::string, int> seen;
  const std::string kind = finding.substr(0, finding.find(": "));
  int& count = seen[kind];
  if (++count > 3) return;
  const std::string name = std::string(dir) + "/finding-" + std::to_string(std::hash<std::string>{}(kind) % 100000) +
                           "-" + std::to_string(std::hash<std::string>{}(std::string(data, data + size)) % 1000000) + ".xls";
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::ofstream(std::string(dir) + "/findings.txt", std::ios::app) << name << "\t" << finding << "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string finding = vexa::fuzz::exerciseWorkbook(std::vector<std::uint8_t>(data, data + size));
  if (finding.empty()) return 0;
  if (const char* dir = std::getenv("VEXA_FUZZ_FINDINGS_DIR")) {
    keep(dir, finding, data, size);
    return 0;
  }
  std::fprintf(stderr, "fuzz_open_workbook: %s\n", finding.c_str());
  std::abort();
}
