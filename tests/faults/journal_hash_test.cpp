// The journal's content hash across versions: a journal written by a run of
// the earlier version (FNV-1a hashes) still proves its new file, so a run
// after an upgrade finishes that replacement instead of stopping at it.
#ifndef _WIN32
#include "automation/FileSystem.h"
#include "conversion/WorkbookReplacement.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char b : s) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::string hex16(std::uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// A file hashed as it is read, in pieces of whatever size the reads give,
// has the hash of its whole bytes (journals written either way agree).
TEST(JournalHash, BytesInPiecesHashAsTheWhole) {
  std::vector<std::uint8_t> bytes(3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  for (std::size_t n : {0u, 1u, 8u, 31u, 32u, 33u, 100u, 1000u, 3000u}) {
    std::vector<std::uint8_t> whole(bytes.begin(), bytes.begin() + n);
    for (std::size_t piece : {1u, 3u, 7u, 8u, 31u, 32u, 33u, 64u, 1000u}) {
      ContentHasher h;
      for (std::size_t at = 0; at < n; at += piece) h.add(whole.data() + at, std::min(piece, n - at));
      EXPECT_EQ(h.value(), contentHash(whole)) << n << " in pieces of " << piece;
    }
  }
  // And read from the disk the same way, a file of several reads' size.
  std::vector<std::uint8_t> large(200003);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  TempDir dir;
  writeBytes(dir / "f", std::string(large.begin(), large.end()));
  ContentHasher h;
  int pieces = 0;
  localFileSystem().readFileInPieces((dir / "f").string(), [&](const std::uint8_t* d, std::size_t s) {
    h.add(d, s);
    ++pieces;
  });
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(h.value(), contentHash(large));
}

TEST(JournalHash, SameBytesSameHashAndEveryByteCounts) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Lengths around the 8- and 32-byte steps, and a change in each position
  // of a short tail and of a whole block.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u}) {
    std::vector<std::uint8_t> a(bytes.begin(), bytes.begin() + n);
    EXPECT_EQ(contentHash(a), contentHash(std::vector<std::uint8_t>(a))) << n;
    for (std::size_t at = 0; at < n; at += (n > 70 ? 13 : 1)) {
      std::vector<std::uint8_t> b = a;
      b[at] ^= 0x01;
      EXPECT_NE(contentHash(a), contentHash(b)) << n << " " << at;
    }
    if (n > 0) {
      std::vector<std::uint8_t> longer = a;
      longer.push_back(0);
      EXPECT_NE(contentHash(a), contentHash(longer)) << n;  // trailing zero bytes count
    }
  }
  // Pinned: journals left by one build are read by the next.
  const std::string text = "vexaconv";
  EXPECT_EQ(hex16(contentHash(std::vector<std::uint8_t>(text.begin(), text.end()))), "2f354d11d33913ee");
}

TEST(JournalHash, AnEarlierVersionsJournalStillFinishesItsReplacement) {
  TempDir dir;
  fs::path folder = copyDesigns(dir, "f", {"BB-2004 Ураган.xls"});
  fs::path other = copyDesigns(dir, "other", {"BB-2004 Ураган.xls"});
  const std::string oldName = "BB-2004 Ураган.xls", newName = "BB-2004-Ураган.xls";
  Process first = vexaconv({(other / oldName).string()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_TRUE(fs::exists(other / newName));
  // Killed after the rename, before the source was removed, by the earlier version.
  const std::string converted = readBytes(other / newName), source = readBytes(folder / oldName);
  writeBytes(folder / newName, converted);
  writeBytes(folder / ".~vexaconv-0123456789.journal", "vexaconv journal 1\n" + oldName + "\n" + newName + "\n" +
                                                           hex16(fnv1a(source)) + "\n" + hex16(fnv1a(converted)) +
                                                           "\nend\n");
  Process r = vexaconv({folder.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(folder / oldName)) << "the interrupted replacement is finished";
  EXPECT_FALSE(fs::exists(folder / ".~vexaconv-0123456789.journal"));
  ASSERT_TRUE(fs::exists(folder / newName));
  EXPECT_EQ(xlrdDumps({folder / newName})[newName], xlrdDumps({other / newName})[newName]);
}

}  // namespace
}  // namespace vexa::faults
#endif
