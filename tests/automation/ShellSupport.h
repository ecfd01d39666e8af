#pragma once
// What the tests that start independent programs (Python readers,
// LibreOffice, our own tools) share: quoting for the shell, the exit code of
// a command, a file's whole text.
#ifdef _WIN32
// std::system gives the exit code itself on Windows.
#define WIFEXITED(rc) ((rc) != -1)
#define WEXITSTATUS(rc) (rc)
#else
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

[[maybe_unused]] std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

[[maybe_unused]] int run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

[[maybe_unused]] std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#if defined(VEXA_PYTHON) && defined(VEXA_SOURCE_DIR)
// Every cell python3-xlrd reads in `path`, as "SHEET\tA1\tkind\tvalue" lines
// (tests/automation/xlrd_dump.py); the listing goes through `scratch`.
// `rc` receives the reader's exit code.
[[maybe_unused]] std::string xlrdCells(const std::string& path, const std::filesystem::path& scratch, int& rc) {
  rc = run(std::string(VEXA_PYTHON) + " " + quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/xlrd_dump.py") +
           " " + quote(path) + " > " + quote(scratch.string()));
  return readText(scratch);
}
#endif

#if defined(VEXA_PYTHON) && defined(VEXA_SOURCE_DIR) && defined(VEXA_BINARY_DIR)
// The workbook `file` written by tests/automation/`script` into a fresh
// scratch folder `name`; `rc` receives the script's exit code.
[[maybe_unused]] std::filesystem::path fixtureWorkbook(const std::string& name, const std::string& script,
                                                       const std::string& file, int& rc) {
  const std::filesystem::path dir = std::filesystem::path(VEXA_BINARY_DIR) / "test-scratch" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path book = dir / file;
  rc = run(std::string(VEXA_PYTHON) + " " + quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/" + script) + " " +
           quote(book.string()));
  return book;
}
#endif

}  // namespace
