// A file open for reading at offsets, through the file-system seam: the
// machine's (on Linux and, in the Windows build, on Windows) and the seam's
// default, the file read whole into memory. Every read gives the file's
// bytes there; a read past the end, also of a file cut short while it is
// open, and a file that cannot be opened fail with a Russian text naming it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "automation/FileSystem.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  const fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "input-file";
  fs::create_directories(dir);
  return dir;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The seam's default, as every wrapper of it that does not open files itself has it.
class WholeFileSystem : public vexa::ForwardingFileSystem {
 public:
  WholeFileSystem() : ForwardingFileSystem(vexa::localFileSystem()) {}
  std::unique_ptr<vexa::InputFile> openForReading(const std::string& path) override {
    return FileSystem::openForReading(path);
  }
};

TEST(InputFile, ReadsAtAnyOffsetWhatTheFileHolds) {
  std::vector<std::uint8_t> bytes(300001);
  std::mt19937 random(5);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  // A Latin name: std::filesystem's narrow names are not UTF-8 on Windows
  // (the seam's own Cyrillic names are the Windows file system tests').
  const fs::path path = scratch() / "frigate.xls";
  writeFile(path, bytes);
  WholeFileSystem whole;
  struct Side {
    const char* name;
    vexa::FileSystem& files;
  } sides[] = {{"the machine's", vexa::localFileSystem()}, {"read whole", whole}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    std::unique_ptr<vexa::InputFile> in = side.files.openForReading(path.string());
    ASSERT_EQ(in->size(), bytes.size());
    const std::size_t n = bytes.size();
    const std::vector<std::pair<std::size_t, std::size_t>> windows = {
        {0, 1}, {0, 512}, {n - 1, 1}, {n, 0}, {65535, 2}, {100000, 131072}, {0, n}, {n - 4096, 4096}};
    for (auto [offset, size] : windows) {
      std::vector<std::uint8_t> got(size);
      in->read(offset, got.data(), size);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
          << offset << " " << size;
    }
    std::vector<std::uint8_t> room(16);
    try {
      in->read(n - 8, room.data(), room.size());
      ADD_FAILURE() << "read past the end";
    } catch (const vexa::FileError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("frigate.xls"), std::string::npos) << text;
      EXPECT_NE(text.find("короче"), std::string::npos) << text;
    }
  }
  // Cut short while open: what is gone cannot be read, what is left can.
  std::unique_ptr<vexa::InputFile> in = vexa::localFileSystem().openForReading(path.string());
  fs::resize_file(path, 1000);
  std::vector<std::uint8_t> head(1000);
  in->read(0, head.data(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  std::vector<std::uint8_t> tail(100);
  EXPECT_THROW(in->read(200000, tail.data(), tail.size()), vexa::FileError);
}

TEST(InputFile, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  const std::string missing = (scratch() / "missing.xls").string();
  WholeFileSystem whole;
  for (vexa::FileSystem* files : {&vexa::localFileSystem(), static_cast<vexa::FileSystem*>(&whole)}) {
    try {
      files->openForReading(missing);
      ADD_FAILURE() << "opened a missing file";
    } catch (const vexa::FileError& e) {
      EXPECT_EQ(e.errorNumber(), ENOENT);
      EXPECT_EQ(std::string(e.what()), "Не удалось открыть файл «" + missing + "»: нет такого файла или каталога");
    }
    EXPECT_THROW(files->openForReading(scratch().string()), vexa::FileError);
  }
}

}  // namespace
