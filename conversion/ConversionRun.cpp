#include "conversion/ConversionRun.h"

#include <stdexcept>

#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"

namespace vexa {

RunSummary runConversion(const RunRequest&, RunHost&, SpreadsheetLauncher&, FileSystem&, const Locale&) {
  throw std::runtime_error("не реализовано");
}

}  // namespace vexa
