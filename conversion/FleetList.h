#pragma once
// "Флот.Ini": one line per design a folder run converted, class code, blank,
// the text of A34 of the new input sheet; code page 1251, CR LF.
#include <memory>
#include <string>

#include "automation/Variant.h"

namespace vexa {

class FileSystem;
class OutputFile;
class Worksheet;

// folder text + separator + name, without doubling a separator the text ends with.
std::string joinFolder(const std::string& folderText, const std::string& name);

// The line without its CR LF, in UTF-8. Throws VariantError when A34 is not
// text ("Invalid variant operation" for empty or an error value, "Invalid
// variant type conversion" for a number, date or boolean).
std::string fleetLine(const std::string& classCode, const Variant& a34);

class FleetList {
 public:
  // Creates the file empty, replacing any file of that name.
  FleetList(FileSystem& files, const std::string& folderText);
  ~FleetList();
  FleetList(const FleetList&) = delete;
  FleetList& operator=(const FleetList&) = delete;

  const std::string& path() const { return path_; }
  // Reads A34 of the target sheet and appends its line; returns the line.
  std::string addLine(const std::string& classCode, Worksheet& target);
  // The line of a design, formed from A34 of its target sheet (throws as fleetLine).
  static std::string lineFor(const std::string& classCode, Worksheet& target);
  // Appends a line formed earlier.
  void append(const std::string& line);
  // Flushes to disk and closes; later calls do nothing.
  void close();
  int lines() const { return lines_; }

 private:
  std::string path_;
  std::unique_ptr<OutputFile> file_;
  int lines_ = 0;
};

}  // namespace vexa
