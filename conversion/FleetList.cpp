#include "conversion/FleetList.h"

#include <stdexcept>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "conversion/ConversionRun.h"
#include "conversion/InputSheetTransfer.h"

namespace vexa {

std::string joinFolder(const std::string& folderText, const std::string& name) {
  // '/' separates on both platforms; the platform's own one as well.
  bool endsWithSeparator =
      !folderText.empty() && (folderText.back() == '/' || folderText.back() == pathSeparator());
  return endsWithSeparator ? folderText + name : folderText + pathSeparator() + name;
}

std::string fleetLine(const std::string& classCode, const Variant& a34) {
  // The old tool added the cell's value to a text: only a text joins.
  return joinText(classCode + " ", a34);
}

FleetList::FleetList(FileSystem& files, const std::string& folderText)
    : path_(joinFolder(folderText, kFleetListFileName)), file_(files.create(path_)) {}

FleetList::~FleetList() = default;

std::string FleetList::lineFor(const std::string& classCode, Worksheet& target) {
  // A34 of the target's "Ввод": the line the template computes for the design.
  constexpr CellAddress kA34 = cellAt("A34");
  return fleetLine(classCode, target.value(kA34.row, kA34.column));
}

std::string FleetList::addLine(const std::string& classCode, Worksheet& target) {
  std::string line = lineFor(classCode, target);
  append(line);
  return line;
}

void FleetList::append(const std::string& line) {
  if (!file_) throw std::logic_error("fleet list already closed");
  // Written at once rather than buffered: the lines of the designs already
  // converted survive whatever ends the run later.
  std::string bytes = utf8ToCp1251(line) + "\r\n";
  file_->write(bytes.data(), bytes.size());
  ++lines_;
}

void FleetList::close() {
  if (!file_) return;
  std::unique_ptr<OutputFile> file = std::move(file_);
  file->flush();
  file->close();
}

}  // namespace vexa
