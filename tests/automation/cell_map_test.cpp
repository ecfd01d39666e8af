// The formula index against std::unordered_map under long random runs of
// inserts, erasures and re-inserts of the same keys: erased slots must not
// hide the entries probed past them, and growth must keep every live entry.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "automation/formula/CellMap.h"

namespace vexa::formula::detail {
namespace {

TEST(CellMap, AgreesWithAHashMapThroughInsertsAndErasures) {
  for (std::uint64_t keySpace : {16ull, 1000ull, 1ull << 40}) {
    std::mt19937_64 gen(keySpace);
    CellMap map;
    std::unordered_map<std::uint64_t, std::int32_t> want;
    for (int step = 0; step < 200000; ++step) {
      // Keys shaped like the engine's (sheet, row, column) packs and arbitrary ones.
      std::uint64_t key = gen() % keySpace;
      if (step % 3 == 0) key = (key & 0xFF) << 40 | (key % 65536) << 16 | (key % 256);
      switch (gen() % 3) {
        case 0: {
          std::int32_t v = static_cast<std::int32_t>(gen() % 1000000);
          map[key] = v;
          want[key] = v;
          break;
        }
        case 1: {
          auto* s = map.find(key);
          if (s != map.end()) map.erase(s);
          want.erase(key);
          break;
        }
        default: {
          auto* s = map.find(key);
          auto w = want.find(key);
          ASSERT_EQ(s != map.end(), w != want.end()) << key;
          if (s) {
            EXPECT_EQ(s->first, key);
            EXPECT_EQ(s->second, w->second);
          }
        }
      }
    }
    for (const auto& [k, v] : want) {
      auto* s = map.find(k);
      ASSERT_NE(s, map.end()) << k;
      EXPECT_EQ(s->second, v);
    }
  }
}

TEST(CellMap, OperatorBracketInsertsZeroAndKeyZeroIsAKey) {
  CellMap map;
  EXPECT_EQ(map.find(0), map.end());
  EXPECT_EQ(map[0], 0);
  ASSERT_NE(map.find(0), map.end());
  map[0] = 7;
  EXPECT_EQ(map.find(0)->second, 7);
  map.erase(map.find(0));
  EXPECT_EQ(map.find(0), map.end());
  map[0] = 3;
  EXPECT_EQ(map.find(0)->second, 3);
}

}  // namespace
}  // namespace vexa::formula::detail
