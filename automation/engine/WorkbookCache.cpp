#include "automation/engine/WorkbookCache.h"

#include <algorithm>

namespace vexa {

std::shared_ptr<biff::Workbook> TemplateShare::prepared(std::vector<std::uint8_t> bytes, const Locale& locale,
                                                        std::shared_ptr<const biff::ParsedFile>& parsed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!prepared_ || !biff::Workbook::sameFile(*parsed_, bytes)) {
    // Made under the lock: the engines starting together wait for one
    // preparation instead of each making its own.
    std::shared_ptr<const biff::ParsedFile> p = biff::Workbook::parse(std::move(bytes));
    std::shared_ptr<biff::Workbook> w = biff::Workbook::open(p, locale);
    w->prepareForCopiesOnOtherThreads();
    parsed_ = std::move(p);
    prepared_ = std::move(w);
  }
  parsed = parsed_;
  return prepared_;
}

std::unique_ptr<biff::Workbook> WorkbookCache::open(std::vector<std::uint8_t> bytes) {
  // Equal bytes, not an equal name or date: a file changed on disk between
  // two openings must be read again, and another file with the same content
  // may share the work.
  recent_.erase(std::remove_if(recent_.begin(), recent_.end(),
                               [](const Entry& e) { return !e.parsed && e.whileOpen.expired(); }),
                recent_.end());
  auto same = std::find_if(recent_.begin(), recent_.end(), [&](const Entry& e) {
    std::shared_ptr<const biff::ParsedFile> parsed = e.parsed ? e.parsed : e.whileOpen.lock();
    if (!parsed) return false;
    return biff::Workbook::sameFile(*parsed, bytes);
  });
  if (same != recent_.end()) {
    std::rotate(same, same + 1, recent_.end());
    Entry& entry = recent_.back();
    if (!entry.parsed) entry.parsed = entry.whileOpen.lock();
    // Nothing is read ahead: sheets are decoded, and formulas compiled, by
    // this workbook when a copy first needs them, so a file that is only
    // read (a design opened twice) costs no more than before.
    if (!entry.prepared) entry.prepared = biff::Workbook::open(entry.parsed, locale_);
    return entry.prepared->copy();
  }
  const bool first = !opened_;
  opened_ = true;
  // Room first, so that two large files are never held beside a third.
  if (recent_.size() >= kEntries) recent_.erase(recent_.begin(), recent_.end() - (kEntries - 1));
  if (first && share_ && share_->shared()) {
    std::shared_ptr<const biff::ParsedFile> parsed;
    std::shared_ptr<biff::Workbook> prepared = share_->prepared(std::move(bytes), locale_, parsed);
    std::unique_ptr<biff::Workbook> book = prepared->copy();
    recent_.push_back(Entry{std::move(parsed), {}, std::move(prepared)});
    return book;
  }
  std::shared_ptr<const biff::ParsedFile> parsed = biff::Workbook::parse(std::move(bytes));
  if (first) {
    // The first file of a run is the template, which comes back for every
    // design: kept untouched from the start, so that its formulas are
    // compiled once, not once for the first design and again for the rest.
    std::shared_ptr<biff::Workbook> prepared = biff::Workbook::open(parsed, locale_);
    std::unique_ptr<biff::Workbook> book = prepared->copy();
    recent_.push_back(Entry{std::move(parsed), {}, std::move(prepared)});
    return book;
  }
  // Any later file (a design) is held only while its workbook is open: a
  // closed design's bytes carried through the save of the filled template
  // would be the largest thing alive at that moment, for a file that is
  // almost never opened again.
  std::unique_ptr<biff::Workbook> book = biff::Workbook::open(parsed, locale_);
  recent_.push_back(Entry{nullptr, parsed, nullptr});
  return book;
}

}  // namespace vexa
