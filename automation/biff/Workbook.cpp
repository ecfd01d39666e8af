#include "automation/biff/Workbook.h"

namespace vexa::biff {

struct ParsedFile {};

std::shared_ptr<const ParsedFile> Workbook::parse(std::vector<std::uint8_t>) {
  throw FormatError("чтение книг ещё не готово");
}
std::unique_ptr<Workbook> Workbook::open(std::vector<std::uint8_t> bytes, const Locale& locale) {
  return open(parse(std::move(bytes)), locale);
}
std::unique_ptr<Workbook> Workbook::open(std::shared_ptr<const ParsedFile>, const Locale&) {
  throw FormatError("чтение книг ещё не готово");
}

}  // namespace vexa::biff
