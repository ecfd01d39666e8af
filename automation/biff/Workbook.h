#pragma once
// The workbook model above the record layer: what the engine understands of
// a BIFF5/BIFF8 workbook (sheets, cell values, shared strings, formats), with
// everything else kept as the original bytes so that saving changes only
// what was written.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/Variant.h"

namespace vexa::cfb {
class ByteSource;
}

namespace vexa::biff {

// A workbook the engine cannot read; the text is Russian and does not name
// the file (the caller adds it).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The immutable result of parsing a file: the container, the workbook stream
// and the layout of its substreams. Shared, so that the same bytes opened
// again can start from it.
struct ParsedFile;

// Shared ownership lets copies have the workbook they came from compile the
// formulas for them (see copy()).
class Workbook : public std::enable_shared_from_this<Workbook> {
 public:
  // Parses the bytes of an .xls file. Throws FormatError.
  static std::unique_ptr<Workbook> open(std::vector<std::uint8_t> fileBytes, const Locale& locale);
  static std::unique_ptr<Workbook> open(std::shared_ptr<const ParsedFile> parsed, const Locale& locale);
  static std::shared_ptr<const ParsedFile> parse(std::vector<std::uint8_t> fileBytes);
  // A file read in part from `source`, which the workbook keeps: the
  // container and the globals now, the records of a worksheet when it is
  // first read, the whole file only once the workbook needs it (its
  // formulas, a save). A design opened to have one sheet read is never held
  // whole. Throws FormatError.
  static std::unique_ptr<Workbook> openInPart(std::shared_ptr<const cfb::ByteSource> source, const Locale& locale);
  virtual ~Workbook() = default;

  virtual int biffVersion() const = 0;  // 5 or 8
  virtual bool date1904() const = 0;
  virtual int sheetCount() const = 0;  // every sheet of the workbook, charts included
  virtual std::string sheetName(int sheet) const = 0;
  // A sheet with cells (a worksheet or a dialog sheet; not a chart, macro or module sheet).
  virtual bool isWorksheet(int sheet) const = 0;

  // Zero-based row and column. A formula gives its current result; a number
  // in a date format gives a date (serial in the 1900 system, also for 1904 workbooks).
  virtual Variant value(int sheet, int row, int column) = 0;
  virtual void setValue(int sheet, int row, int column, const Variant& value) = 0;

  // Every non-empty cell in row order with the value as stored: numbers in
  // date formats as Date with the stored serial; formulas with their current
  // result, or with the result the file holds when `storedResults`.
  virtual void forEachCell(int sheet, const std::function<void(int row, int column, const Variant&)>& visit,
                           bool storedResults = false) = 0;

  // The cell holds a formula (its value is the formula's result).
  virtual bool isFormula(int sheet, int row, int column) = 0;

  virtual bool modified() const = 0;
  // A workbook in this one's current state, independent of it from now on.
  // Cheap: the parsed file and the sheets are shared until written; the
  // formulas are compiled once, by this workbook when it is held by a
  // shared_ptr, and copied.
  virtual std::unique_ptr<Workbook> copy() const = 0;
  // The complete file in the workbook's own format.
  virtual std::vector<std::uint8_t> save() = 0;
  // The same file handed to `write` piece by piece, in order, so that it
  // need not be held whole. Throws FormatError, or whatever `write` throws.
  virtual void save(const std::function<void(const std::uint8_t* data, std::size_t size)>& write) = 0;
  // Notes for the user since the last call, in Russian.
  virtual std::vector<std::string> takeWarnings() = 0;
  // Does now everything this workbook would otherwise do on first need
  // (decoding every sheet, indexing its cells, compiling the formulas), so
  // that copies made from it, used on other threads, only ever read what
  // they share with it. It must not be used itself afterwards, only copied.
  virtual void prepareForCopiesOnOtherThreads() = 0;
  // From now on this workbook is only copied, on this thread, not used
  // itself: what every copy remakes for itself (its formulas' current
  // state) is let go once the formulas are compiled.
  virtual void keepOnlyForCopies() = 0;
};

}  // namespace vexa::biff
