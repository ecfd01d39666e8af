// Micro-benchmark of the workbook engine and of the byte copy it is held
// against, one mode per process so that each peak memory figure is its own.
//
//   engine_bench engine N TEMPLATE TSHEET DESIGN DSHEET OUTDIR
//       N times: open TEMPLATE and DESIGN, read the 128 cells of the transfer
//       table from DSHEET and write each to TSHEET, save the template, close.
//   engine_bench copy N FSYNC OUTDIR FILE...
//       N times: read each FILE and write it into OUTDIR (fsync when FSYNC=1).
//
// Prints "ms_per_iteration=... median=... min=... rss_kb=...".
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"

namespace {

const char* const kTable[] = {
    "K2",  "B3",  "G3",  "H2",  "C4",  "C5",  "C6",  "C7",  "I4",  "I5",  "I6",  "I7",  "P5",
    "P6",  "P7",  "P8",  "M9",  "P9",  "M11", "M12", "O12", "C9",  "D9",  "E9",  "F9",  "G9",
    "H9",  "I9",  "J9",  "K9",  "C10", "D10", "E10", "F10", "G10", "H10", "I10", "J10", "K10",
    "C11", "D11", "E11", "F11", "G11", "H11", "I11", "J11", "K11", "C12", "E12", "F12", "G12",
    "H12", "I12", "J12", "K12", "C13", "E13", "F13", "G13", "H13", "I13", "J13", "K13", "C15",
    "E15", "F15", "G15", "H15", "C16", "E16", "F16", "G16", "H16", "C18", "E18", "G18", "H18",
    "I18", "J16", "E19", "C21", "H21", "G22", "C23", "H23", "G24", "C25", "H25", "C26", "H26",
    "C27", "H27", "C28", "G28", "C29", "G29", "C30", "G30", "K28", "K29", "K30", "C32", "I32",
    "J32", "K32", "C33", "K20", "K22", "J24", "Q23", "Q24", "Q25", "Q26", "Q27", "Q28", "Q30",
    "Q31", "Q32", "R23", "R24", "R25", "R26", "R28", "R29", "R30", "R31", "R32"};
static_assert(sizeof kTable / sizeof kTable[0] == 128);

struct Address {
  int row, column;
};

Address parse(const char* a) {
  Address r{0, 0};
  for (; *a >= 'A' && *a <= 'Z'; ++a) r.column = r.column * 26 + (*a - 'A' + 1);
  r.row = std::atoi(a);
  return r;
}

using Clock = std::chrono::steady_clock;

void report(std::vector<double> ms) {
  double total = 0;
  for (double m : ms) total += m;
  std::sort(ms.begin(), ms.end());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("ms_per_iteration=%.3f median=%.3f min=%.3f rss_kb=%ld\n", total / ms.size(),
              ms[ms.size() / 2], ms.front(), ru.ru_maxrss);
}

int runEngine(int n, char** argv) {
  const std::string templatePath = argv[0], templateSheet = argv[1];
  const std::string designPath = argv[2], designSheet = argv[3];
  const std::string outdir = argv[4];
  std::vector<Address> cells;
  for (const char* a : kTable) cells.push_back(parse(a));
  auto app = vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::russian());
  std::vector<double> ms;
  std::vector<std::string> written;
  double spent = 0;
  // A slow engine is measured fewer times rather than for hours.
  for (int i = 0; i < n && spent < 20000; ++i) {
    const auto t0 = Clock::now();
    app->openWorkbook(templatePath);
    app->openWorkbook(designPath);
    vexa::Worksheet& target = app->worksheet(1, templateSheet);
    vexa::Worksheet& source = app->worksheet(2, designSheet);
    for (const Address& a : cells) target.setValue(a.row, a.column, source.value(a.row, a.column));
    app->closeActiveWorkbook();
    // A new name each time, as a conversion saves under the design's new name.
    written.push_back(outdir + "/engine-out-" + std::to_string(i) + ".xls");
    app->saveActiveWorkbookAs(written.back());
    app->closeActiveWorkbook();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    spent += ms.back();
  }
  app->quit();
  for (const std::string& w : written) unlink(w.c_str());
  report(ms);
  return 0;
}

void copyFile(const char* from, const std::string& to, bool sync, std::vector<char>& buffer) {
  const int in = open(from, O_RDONLY);
  if (in < 0) { std::perror(from); std::exit(1); }
  const int outFd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (outFd < 0) { std::perror(to.c_str()); std::exit(1); }
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0) { std::perror(from); std::exit(1); }
    if (got == 0) break;
    if (write(outFd, buffer.data(), got) != got) { std::perror(to.c_str()); std::exit(1); }
  }
  if (sync) fsync(outFd);
  close(in);
  close(outFd);
}

int runCopy(int n, bool sync, const std::string& outdir, int files, char** argv) {
  std::vector<char> buffer(1 << 16);
  std::vector<double> ms;
  std::vector<std::string> written;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    // New names each time, as cp makes a new file: truncating a file that
    // was just written makes ext4 flush it, which no real copy pays.
    for (int f = 0; f < files; ++f) {
      written.push_back(outdir + "/copy-" + std::to_string(i) + "-" + std::to_string(f));
      copyFile(argv[f], written.back(), sync, buffer);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  for (const std::string& w : written) unlink(w.c_str());
  report(ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc >= 8 && std::strcmp(argv[1], "engine") == 0) return runEngine(std::atoi(argv[2]), argv + 3);
  if (argc >= 6 && std::strcmp(argv[1], "copy") == 0)
    return runCopy(std::atoi(argv[2]), std::strcmp(argv[3], "1") == 0, argv[4], argc - 5, argv + 5);
  std::fprintf(stderr,
               "usage: engine_bench engine N TEMPLATE TSHEET DESIGN DSHEET OUTDIR\n"
               "       engine_bench copy N FSYNC OUTDIR FILE...\n");
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "engine_bench: %s\n", e.what());
  return 1;
}
