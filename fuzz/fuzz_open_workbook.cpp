// libFuzzer target: any bytes opened, read, written, saved and reopened as a
// workbook (OpenWorkbook.h). A finding aborts, so the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz/OpenWorkbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string finding = vexa::fuzz::exerciseWorkbook(std::vector<std::uint8_t>(data, data + size));
  if (!finding.empty()) {
    std::fprintf(stderr, "fuzz_open_workbook: %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
