// The kept file of a workbook whose stream is scattered: the stream as one
// run at the front, the file given back and compared byte for byte, for
// files whose last sector is whole or cut short, inside the stream or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "automation/biff/KeptFile.h"

namespace vexa::biff {
namespace {

TEST(KeptFile, StreamFirstKeepsTheStreamInOneRunAndGivesTheFileBack) {
  struct Case {
    const char* name;
    std::size_t size;                 // of the file; sector s lies at (s + 1) * 512
    std::vector<std::uint32_t> sectors;  // the stream's, in its order
  };
  const std::vector<Case> cases = {
      {"runs broken by a foreign sector", 512 * 12, {0, 1, 2, 4, 5, 6, 7}},
      {"backwards", 512 * 9, {7, 6, 5, 4, 3}},
      {"last sector short, not the stream's", 512 * 10 + 100, {1, 3, 5, 7}},
      {"last sector short and the stream's last", 512 * 10 + 100, {2, 0, 4, 9}},
      {"every sector, the last short", 512 * 4 + 7, {0, 1, 2, 3}},
      {"one sector", 512 * 3, {1}},
      {"every sector", 512 * 6, {4, 3, 2, 1, 0}},
  };
  std::mt19937 random(8);
  for (const Case& c : cases) {
    std::vector<std::uint8_t> file(c.size);
    for (auto& b : file) b = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> stream;
    for (std::uint32_t s : c.sectors) {
      const std::size_t at = (static_cast<std::size_t>(s) + 1) * 512;
      stream.insert(stream.end(), file.begin() + at, file.begin() + std::min(at + 512, file.size()));
    }
    KeptFile kept = KeptFile::streamFirst(file, c.sectors, 512);
    ASSERT_EQ(kept.size(), file.size()) << c.name;
    ASSERT_GE(kept.kept().size(), stream.size()) << c.name;
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), kept.kept().begin())) << c.name;
    std::vector<std::uint8_t> written;
    kept.writeTo([&](const std::uint8_t* d, std::size_t n) { written.insert(written.end(), d, d + n); });
    EXPECT_TRUE(written == file) << c.name;
    EXPECT_TRUE(kept.equals(file)) << c.name;
    for (std::size_t at = 0; at < file.size(); at += 97) {
      std::vector<std::uint8_t> other = file;
      other[at] ^= 0x40;
      ASSERT_FALSE(kept.equals(other)) << c.name << " " << at;
    }
    EXPECT_FALSE(kept.equals(std::vector<std::uint8_t>(file.begin(), file.end() - 1))) << c.name;
  }
}

// A file being read is compared with the kept one a piece at a time,
// whatever the pieces' bounds are against the kept runs, and past its end.
TEST(KeptFile, ComparedAPieceAtATime) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> file(512 * 10 + 100);
  for (auto& b : file) b = static_cast<std::uint8_t>(random());
  const std::vector<std::pair<const char*, KeptFile>> kepts = {
      {"whole", KeptFile::whole(file)},
      {"stream first, scattered", KeptFile::streamFirst(file, {7, 2, 5, 0, 9}, 512)},
      {"stream first, the short last sector its own", KeptFile::streamFirst(file, {9, 1, 3}, 512)},
  };
  for (const auto& [name, kept] : kepts) {
    for (std::size_t piece : {1u, 100u, 511u, 512u, 513u, 4096u}) {
      std::size_t at = 0;
      for (; at + piece <= file.size(); at += piece) {
        ASSERT_TRUE(kept.matchesAt(at, file.data() + at, piece)) << name << " " << piece << " " << at;
        std::vector<std::uint8_t> changed(file.begin() + static_cast<std::ptrdiff_t>(at),
                                          file.begin() + static_cast<std::ptrdiff_t>(at + piece));
        changed[(at * 7) % piece] ^= 0x01;
        ASSERT_FALSE(kept.matchesAt(at, changed.data(), piece)) << name << " " << piece << " " << at;
      }
      // The file's tail with one byte more than it has.
      std::vector<std::uint8_t> longer(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
      longer.push_back(0);
      EXPECT_FALSE(kept.matchesAt(at, longer.data(), longer.size())) << name << " " << piece;
    }
    EXPECT_TRUE(kept.matchesAt(file.size(), nullptr, 0)) << name;
  }
}

}  // namespace
}  // namespace vexa::biff
