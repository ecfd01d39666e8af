#include "automation/formula/FormulaEngine.h"

#include <map>
#include <tuple>

namespace vexa::formula {

namespace {
struct Key {
  int sheet, row, column;
  bool operator<(const Key& o) const {
    return std::tie(sheet, row, column) < std::tie(o.sheet, o.row, o.column);
  }
};
Key keyOf(const CellAddress& a) { return {a.sheet, a.row, a.column}; }
}  // namespace

// First stage: formulas are kept with their stored results only.
struct FormulaEngine::Impl {
  const WorkbookView& workbook;
  Locale locale;
  std::map<Key, Variant> results;
};

FormulaEngine::FormulaEngine(const WorkbookView& workbook, Locale locale)
    : impl_(std::make_unique<Impl>(Impl{workbook, std::move(locale), {}})) {}
FormulaEngine::~FormulaEngine() = default;

void FormulaEngine::addFormula(const CellAddress& at, std::span<const std::uint8_t>, const Variant& stored) {
  impl_->results[keyOf(at)] = stored;
}
void FormulaEngine::addSharedFormula(int, const CellRange&, std::span<const std::uint8_t>) {}
void FormulaEngine::addArrayFormula(int, const CellRange&, std::span<const std::uint8_t>) {}
void FormulaEngine::finishLoading() {}

bool FormulaEngine::isFormula(const CellAddress& at) const { return impl_->results.count(keyOf(at)) != 0; }
Variant FormulaEngine::value(const CellAddress& at) {
  auto it = impl_->results.find(keyOf(at));
  return it == impl_->results.end() ? Variant() : it->second;
}
void FormulaEngine::constantChanged(const CellAddress&) {}
void FormulaEngine::removeFormula(const CellAddress& at) { impl_->results.erase(keyOf(at)); }

void FormulaEngine::forEachResult(
    const std::function<void(const CellAddress&, const Variant&, bool)>& visit) {
  for (const auto& [k, v] : impl_->results) visit(CellAddress{k.sheet, k.row, k.column}, v, false);
}
std::vector<CellAddress> FormulaEngine::unevaluable() const {
  std::vector<CellAddress> out;
  for (const auto& [k, v] : impl_->results) out.push_back(CellAddress{k.sheet, k.row, k.column});
  return out;
}
void FormulaEngine::recalculateAll() {}

}  // namespace vexa::formula
