// What the disk alone charges for replacing designs durably, with no
// workbook work at all: the floor under "vexaconv on the disk". For each
// design (a file of SIZE bytes already in the folder), as few flushes as a
// replacement that never loses a file makes: the new file written under a
// temporary name and flushed, a journal of a few hundred bytes written and
// flushed, by THREADS threads side by side as vexaconv's pool does; per
// batch of 8, the folder flushed, the temporaries renamed, the folder
// flushed, the old files removed, the folder flushed, the journals removed.
//
//   disk_floor FOLDER [DESIGNS [SIZE [THREADS]]]
//
// Prints the milliseconds per design, median of 5 rounds, with every flush
// and with none. Linux only (a bench tool, never shipped).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 8;

void writeFile(const std::string& path, const std::vector<char>& data, std::size_t size, bool flush) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) std::perror(path.c_str()), std::exit(1);
  if (flush && ::fsync(fd) != 0) std::perror("fsync"), std::exit(1);
  ::close(fd);
}

void flushFolder(const std::string& folder, bool flush) {
  if (!flush) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::fsync(fd) != 0) std::perror(folder.c_str()), std::exit(1);
  ::close(fd);
}

double round(const std::string& folder, int designs, std::size_t size, int threads, bool flush) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::vector<char> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(std::rand());
  auto name = [&](const char* kind, int i) { return folder + "/" + kind + std::to_string(i); };
  for (int i = 0; i < designs; ++i) writeFile(name("old-", i), data, size, false);
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  for (int first = 0; first < designs; first += kBatch) {
    const int last = std::min(designs, first + kBatch);
    std::atomic<int> next{first};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(threads, last - first); ++t)
      pool.emplace_back([&] {
        for (int i; (i = next++) < last;) {
          writeFile(name("new-", i) + ".tmp", data, size, flush);
          writeFile(name("journal-", i), data, 300, flush);
        }
      });
    for (auto& t : pool) t.join();
    flushFolder(folder, flush);
    for (int i = first; i < last; ++i) std::filesystem::rename(name("new-", i) + ".tmp", name("new-", i) + ".xls");
    flushFolder(folder, flush);
    for (int i = first; i < last; ++i) std::filesystem::remove(name("old-", i));
    flushFolder(folder, flush);
    for (int i = first; i < last; ++i) std::filesystem::remove(name("journal-", i));
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(folder);
  return ms / designs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: disk_floor FOLDER [DESIGNS [SIZE [THREADS]]]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int designs = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::size_t size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 24064;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 8;
  for (bool flush : {true, false}) {
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) rounds.push_back(round(folder, designs, size, threads, flush));
    std::vector<double> sorted = rounds;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%s: %.3f ms per design (rounds", flush ? "every flush" : "no flush", sorted[2]);
    for (double r : rounds) std::printf(" %.3f", r);
    std::printf(")\n");
  }
}
