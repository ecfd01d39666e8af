// The engines of a run's jobs share the template's tables read-only, and
// the first search of a table builds its index: several engines searching
// one table for the first time at once must each find what one finds alone.
// The workbook is written by python3-xlwt (shared_lookup_fixture.py).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "tests/automation/ShellSupport.h"

using vexa::Variant;

namespace {

TEST(SharedLookupLines, CopiesSearchingAtOnceFindWhatOneFindsAlone) {
  if (std::string(VEXA_PYTHON).empty()) GTEST_SKIP() << "no Python with xlwt for the fixture";
  int rc = 0;
  const std::string book = fixtureWorkbook("shared-lookup", "shared_lookup_fixture.py", "lookups.xls", rc).string();
  ASSERT_EQ(rc, 0);
  constexpr int kCopies = 8, kRounds = 6;
  // Each copy's keys: spread over the table, none the same as another's.
  auto keyOf = [](int copy, int i) { return 1.0 + (copy * 487 + i * 131) % 4000; };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A fresh share each round, so that every round builds the index anew.
    std::shared_ptr<vexa::TemplateShare> share = vexa::makeTemplateShare();
    std::vector<std::unique_ptr<vexa::Spreadsheet>> apps;
    for (int i = 0; i < kCopies; ++i)
      apps.push_back(vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::russian(), share));
    // Every copy opens the book first, so the share is made before any search.
    for (auto& app : apps) app->openWorkbook(book);
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> wrong(kCopies);
    std::vector<std::thread> threads;
    for (int copy = 0; copy < kCopies; ++copy) {
      threads.emplace_back([&, copy] {
        vexa::Worksheet& in = apps[copy]->worksheet(1, "Ввод");
        ++ready;
        while (ready.load() < kCopies) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          const double key = keyOf(copy, i);
          in.setValue(1, 1, Variant::number(key));
          const Variant exact = in.value(1, 2), approximate = in.value(1, 3), match = in.value(1, 4);
          if (exact != Variant::number(key * 10) || approximate != Variant::number(key * 10) ||
              match != Variant::number(key))
            wrong[copy].push_back(std::to_string(key) + ": " + exact.toText(vexa::Locale::russian()) + " " + approximate.toText(vexa::Locale::russian()) + " " + match.toText(vexa::Locale::russian()));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int copy = 0; copy < kCopies; ++copy)
      EXPECT_TRUE(wrong[copy].empty()) << "copy " << copy << " got wrong results for " << wrong[copy].size()
                                       << " keys, first " << wrong[copy][0];
    for (auto& app : apps) app->quit();
  }
}

}  // namespace
