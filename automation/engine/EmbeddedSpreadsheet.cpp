// The embedded spreadsheet application: workbooks opened through the
// file-system seam, the object model's numbering and activation rules, and
// the atomic save.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Grid.h"
#include "automation/Spreadsheet.h"
#include "automation/biff/Workbook.h"
#include "automation/engine/WorkbookCache.h"

namespace vexa {

namespace {

// Names of code page 1251 shown as the text they are, never as bad bytes.
std::string quoted(const std::string& s) { return "«" + pathText(s) + "»"; }

// The reason of a file failure without the file name the seam already put in
// front: the callers' messages name the file themselves.
std::string reasonOf(const FileError& e) {
  if (e.errorNumber() != 0) return describeErrno(e.errorNumber());
  return e.what();
}

class EmbeddedWorksheet : public Worksheet {
 public:
  EmbeddedWorksheet(biff::Workbook& book, int sheet, std::string bookName, std::string sheetName)
      : book_(book), sheet_(sheet), bookName_(std::move(bookName)), sheetName_(std::move(sheetName)) {}

  Variant value(int row, int column) override {
    check(row, column);
    // Sheets are decoded on first use, so a damaged sheet is found by a read.
    try {
      return book_.value(sheet_, row - 1, column - 1);
    } catch (const biff::FormatError& e) {
      throw SpreadsheetError("Не удалось прочитать лист " + quoted(sheetName_) + " книги " + quoted(bookName_) +
                             ": " + e.what());
    }
  }
  void setValue(int row, int column, const Variant& value) override {
    check(row, column);
    try {
      book_.setValue(sheet_, row - 1, column - 1, value);
    } catch (const biff::FormatError& e) {
      throw SpreadsheetError("Не удалось записать значение в лист " + quoted(sheetName_) + " книги " +
                             quoted(bookName_) + ": " + e.what());
    }
  }

 private:
  void check(int row, int column) const {
    if (row < 1 || row > kSheetRows || column < 1 || column > kSheetColumns)
      throw SpreadsheetError("Ячейка (" + std::to_string(row) + ", " + std::to_string(column) +
                             ") вне листа " + quoted(sheetName_) + " книги " + quoted(bookName_));
  }
  biff::Workbook& book_;
  int sheet_;
  std::string bookName_, sheetName_;
};

struct OpenBook {
  std::string path;
  std::unique_ptr<biff::Workbook> book;
  std::vector<std::unique_ptr<EmbeddedWorksheet>> sheets;  // by sheet index, made on demand
};

class EmbeddedSpreadsheet : public Spreadsheet {
 public:
  EmbeddedSpreadsheet(FileSystem& files, Locale locale, std::shared_ptr<TemplateShare> share)
      : files_(files), locale_(std::move(locale)), cache_(locale_, std::move(share)) {}

  void openWorkbook(const std::string& path) override {
    checkRunning();
    OpenBook entry;
    entry.path = path;
    try {
      entry.book = cache_.open(files_, path);
    } catch (const FileError& e) {
      throw SpreadsheetError("Не удалось открыть книгу " + quoted(path) + ": " + reasonOf(e));
    } catch (const biff::FormatError& e) {
      throw SpreadsheetError("Не удалось открыть книгу " + quoted(path) + ": " + e.what());
    } catch (const std::bad_alloc&) {
      throw SpreadsheetError("Не удалось открыть книгу " + quoted(path) + ": недостаточно памяти");
    }
    entry.sheets.resize(entry.book->sheetCount());
    books_.push_back(std::move(entry));
  }

  Worksheet& worksheet(int workbookIndex, const std::string& name) override {
    checkRunning();
    if (workbookIndex < 1 || workbookIndex > static_cast<int>(books_.size()))
      throw SpreadsheetError("Книга с номером " + std::to_string(workbookIndex) + " не открыта (открыто книг: " +
                             std::to_string(books_.size()) + ")");
    OpenBook& entry = books_[workbookIndex - 1];
    for (int i = 0; i < entry.book->sheetCount(); ++i) {
      if (!entry.book->isWorksheet(i)) continue;
      std::string sheetName = entry.book->sheetName(i);
      if (!equalsIgnoreCase(sheetName, name)) continue;
      if (!entry.sheets[i])
        entry.sheets[i] = std::make_unique<EmbeddedWorksheet>(*entry.book, i, fileNameOf(entry.path), sheetName);
      return *entry.sheets[i];
    }
    throw SpreadsheetError("В книге " + quoted(fileNameOf(entry.path)) + " нет листа " + quoted(name));
  }

  void closeActiveWorkbook() override {
    checkRunning();
    if (books_.empty()) throw SpreadsheetError("Нет открытой книги, которую можно закрыть");
    collectWarnings(books_.back());
    books_.pop_back();
  }

  void saveActiveWorkbookAs(const std::string& path) override {
    checkRunning();
    if (books_.empty()) throw SpreadsheetError("Нет открытой книги, которую можно сохранить");
    OpenBook& entry = books_.back();
    writeAtomically(path, *entry.book);
    collectWarnings(entry);
    // Excel's SaveAs renames the workbook: later messages name the new file.
    entry.path = path;
  }

  std::unique_ptr<OutputFile> saveActiveWorkbookUnflushed(const std::string& temporaryPath) override {
    checkRunning();
    if (books_.empty()) throw SpreadsheetError("Нет открытой книги, которую можно сохранить");
    if (!hasTemporaryName(fileNameOf(temporaryPath), ".tmp"))
      throw SpreadsheetError("Книга сохраняется без сброса на диск только под временным именем: " + quoted(temporaryPath));
    OpenBook& entry = books_.back();
    std::unique_ptr<OutputFile> out;
    try {
      out = files_.create(temporaryPath, /*exclusive=*/true);
    } catch (const FileError& e) {
      throw SpreadsheetError("Не удалось сохранить книгу " + quoted(temporaryPath) + ": " + reasonOf(e));
    }
    out = finishSave(std::move(out), temporaryPath, temporaryPath, *entry.book, /*flush=*/false);
    collectWarnings(entry);
    entry.path = temporaryPath;
    return out;
  }

  void quit() override {
    for (auto& b : books_) collectWarnings(b);
    books_.clear();
    running_ = false;
  }

  std::vector<std::string> takeWarnings() override {
    for (auto& b : books_) collectWarnings(b);
    std::vector<std::string> out;
    out.swap(warnings_);
    return out;
  }

 private:
  void checkRunning() const {
    if (!running_) throw SpreadsheetError("Приложение электронных таблиц уже завершено");
  }

  void collectWarnings(OpenBook& entry) {
    for (auto& w : entry.book->takeWarnings())
      warnings_.push_back("Книга " + quoted(fileNameOf(entry.path)) + ": " + w);
  }

  // Written next to the target under a name nobody else uses, then renamed
  // over it: a failure at any step leaves an existing target as it was and
  // no partial file behind.
  void writeAtomically(const std::string& path, biff::Workbook& book) {
    if (hasTemporaryName(fileNameOf(path), ".tmp")) {
      writeTemporary(path, book);
      return;
    }
    const std::string folder = folderOf(path);
    std::unique_ptr<OutputFile> out;
    std::string temp;
    std::string lastReason;
    for (int attempt = 0; attempt < 8 && !out; ++attempt) {
      temp = folder + kTemporaryPrefix + randomTemporaryTag() + ".tmp";
      try {
        out = files_.create(temp, /*exclusive=*/true);
      } catch (const FileError& e) {
        lastReason = reasonOf(e);
        // Only a name clash is worth another name; anything else will not change.
        if (e.errorNumber() != EEXIST) break;
      }
    }
    if (!out) throw SpreadsheetError("Не удалось сохранить книгу " + quoted(path) + ": " + lastReason);
    finishSave(std::move(out), temp, path, book);
  }

  // A save to a name of the temporary pattern (a design's replacement saves
  // there before its journal) goes to a temporary already: nobody else uses
  // such a name, a torn one is cleared by the next run, and the caller
  // renames it itself. Written where it stands, with exclusive creation, it
  // spares a second temporary, its rename and a flush of the folder.
  void writeTemporary(const std::string& path, biff::Workbook& book) {
    std::unique_ptr<OutputFile> out;
    try {
      out = files_.create(path, /*exclusive=*/true);
    } catch (const FileError& e) {
      throw SpreadsheetError("Не удалось сохранить книгу " + quoted(path) + ": " + reasonOf(e));
    }
    finishSave(std::move(out), path, path, book);
  }

  // The workbook's file into `out`, created as `written`, to stable
  // storage, then under `path` when that is another name; whatever fails,
  // nothing is left under `written`. The file goes out as the workbook
  // produces it, gathered into writes of a reasonable size: a conversion
  // never holds a whole saved copy of a large template. Without `flush`
  // the written file is handed back open, for the caller to flush.
  std::unique_ptr<OutputFile> finishSave(std::unique_ptr<OutputFile> out, const std::string& written,
                                         const std::string& path, biff::Workbook& book, bool flush = true) {
    const std::string failed = "Не удалось сохранить книгу " + quoted(path) + ": ";
    try {
      {
        constexpr std::size_t kChunk = 64 * 1024;
        std::vector<std::uint8_t> pending;
        pending.reserve(kChunk);
        book.save([&](const std::uint8_t* data, std::size_t size) {
          if (pending.size() + size > kChunk && !pending.empty()) {
            out->write(pending.data(), pending.size());
            pending.clear();
          }
          if (size >= kChunk) out->write(data, size);
          else pending.insert(pending.end(), data, data + size);
        });
        if (!pending.empty()) out->write(pending.data(), pending.size());
      }
      if (!flush) return out;
      out->flush();
      out->close();
      out.reset();
      if (written != path) {
        files_.rename(written, path);
        // A file of the workbook's name, old or new, whole either way; a
        // failure from here on leaves nothing under the temporary's name.
        files_.flushFolder(folderOf(path));
      }
      return nullptr;
    } catch (const FileError& e) {
      out.reset();
      discard(written);
      throw SpreadsheetError(failed + reasonOf(e));
    } catch (const biff::FormatError& e) {
      out.reset();
      discard(written);
      throw SpreadsheetError(failed + e.what());
    } catch (const std::bad_alloc&) {
      out.reset();
      discard(written);
      throw SpreadsheetError(failed + "недостаточно памяти");
    } catch (...) {
      out.reset();
      discard(written);
      throw;
    }
  }

  void discard(const std::string& temp) {
    try {
      files_.remove(temp);
    } catch (...) {
      // The save has failed already; that error is the one the user needs.
    }
  }

  FileSystem& files_;
  Locale locale_;
  WorkbookCache cache_;
  std::vector<OpenBook> books_;  // in order of opening; the last is active
  std::vector<std::string> warnings_;
  bool running_ = true;
};

}  // namespace

std::shared_ptr<TemplateShare> makeTemplateShare() { return std::make_shared<TemplateShare>(); }

std::unique_ptr<Spreadsheet> startEmbeddedSpreadsheet(FileSystem& files, const Locale& locale,
                                                      std::shared_ptr<TemplateShare> share) {
  return std::make_unique<EmbeddedSpreadsheet>(files, locale, std::move(share));
}

}  // namespace vexa
