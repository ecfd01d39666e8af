#pragma once
// The boundary to the spreadsheet application: exactly the operations the
// conversion calls. The embedded engine is one implementation; tests and the
// Windows build bring others.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/Variant.h"

namespace vexa {

// A failed spreadsheet operation; the text is the application's own
// description (Russian for the embedded engine) and names the file or sheet.
class SpreadsheetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sheet object: Cells(row, column).Value, row and column from 1.
class Worksheet {
 public:
  virtual ~Worksheet() = default;
  virtual Variant value(int row, int column) = 0;  // a formula gives its current result
  virtual void setValue(int row, int column, const Variant& value) = 0;  // empty empties the cell
};

// One running instance of the application.
class Spreadsheet {
 public:
  virtual ~Spreadsheet() = default;
  // Workbooks.Open(path): numbered 1, 2, ... in order of opening; the last opened is active.
  virtual void openWorkbook(const std::string& path) = 0;
  // Workbooks(index).WorkSheets(name): the name matched without regard to case.
  // The reference stays valid until that workbook is closed.
  virtual Worksheet& worksheet(int workbookIndex, const std::string& name) = 0;
  // ActiveWorkBook.Close: the one opened before becomes active.
  virtual void closeActiveWorkbook() = 0;
  // ActiveWorkBook.SaveAs(path): written in its own format; replaces a file of that name.
  virtual void saveActiveWorkbookAs(const std::string& path) = 0;
  // SaveAs to a new file of this program's temporary pattern (".tmp"),
  // written through the file-system seam but not yet flushed to stable
  // storage: the file comes back open, and the caller flushes and closes it
  // before it takes a name, where waiting for the disk holds nothing up. An
  // application that writes its files itself saves as SaveAs does and hands
  // back nothing.
  virtual std::unique_ptr<OutputFile> saveActiveWorkbookUnflushed(const std::string& temporaryPath) {
    saveActiveWorkbookAs(temporaryPath);
    return nullptr;
  }
  // Quit; the instance is released afterwards.
  virtual void quit() = 0;
  // Notes the application has for the user since the last call (formulas it
  // could not recompute, ...), in Russian.
  virtual std::vector<std::string> takeWarnings() { return {}; }
};

// Starts the application; one per run.
class SpreadsheetLauncher {
 public:
  virtual ~SpreadsheetLauncher() = default;
  virtual std::unique_ptr<Spreadsheet> start() = 0;
  // Whether several started instances may work at once, each on a thread
  // of its own (an automation server bound to one thread may not).
  virtual bool supportsParallelInstances() const { return false; }
};

// The template as prepared once, for engines that run side by side.
class TemplateShare;
std::shared_ptr<TemplateShare> makeTemplateShare();

// The embedded engine, reading and writing through the given file system.
// Engines given one share prepare the template once between them; each may
// then be used from a thread of its own.
std::unique_ptr<Spreadsheet> startEmbeddedSpreadsheet(FileSystem& files, const Locale& locale,
                                                      std::shared_ptr<TemplateShare> share = nullptr);

class EmbeddedLauncher : public SpreadsheetLauncher {
 public:
  EmbeddedLauncher(FileSystem& files, Locale locale)
      : files_(files), locale_(std::move(locale)), share_(makeTemplateShare()) {}
  std::unique_ptr<Spreadsheet> start() override { return startEmbeddedSpreadsheet(files_, locale_, share_); }
  bool supportsParallelInstances() const override { return true; }

 private:
  FileSystem& files_;
  Locale locale_;
  std::shared_ptr<TemplateShare> share_;
};

}  // namespace vexa
