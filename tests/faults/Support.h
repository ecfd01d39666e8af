#pragma once
// What the fault tests share: folders of copied designs on the real disk, the
// independent reader, the program run as a process, and the one check they
// all end with: every design still there, whole, the template untouched.
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "conversion/ConversionRun.h"
#include "conversion/RunHost.h"
#include "conversion/WorkbookReplacement.h"

namespace vexa::faults {

namespace fs = std::filesystem;

inline const fs::path kSource = VEXA_SOURCE_DIR;
inline const fs::path kTemplate = kSource / "examples" / "M-Vexa403.xls";
inline const fs::path kFleet = kSource / "examples" / "fleet";
inline const fs::path kChecker = kSource / "tests" / "faults" / "check_xls.py";
inline const std::string kProgram = VEXA_BINARY_DIR "/vexaconv";

inline std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vexaconv-faults-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Permissions a test took away must not keep the folder alive. Links are
    // left alone: through one, the mode of a file outside (the committed
    // template) would change.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Process {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out, err;
};

struct ProcessOptions {
  double killAfterSeconds = -1;  // SIGKILL after that long; negative: never
  bool asNobody = false;         // run as the user "nobody" (tests as root)
};

// Runs a program with its output in files (no pipes to fill up while the
// test waits).
inline Process runProcess(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {}) {
  TempDir io;
  std::string outPath = (io / "out").string(), errPath = (io / "err").string();
  if (options.asNobody) fs::permissions(io.path(), fs::perms::all, fs::perm_options::add);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
    if (options.asNobody) {
      passwd* nobody = getpwnam("nobody");
      if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
        _exit(125);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (options.killAfterSeconds >= 0) {
    usleep(static_cast<useconds_t>(options.killAfterSeconds * 1e6));
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Process r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readBytes(outPath);
  r.err = readBytes(errPath);
  return r;
}

inline Process vexaconv(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  std::vector<std::string> all = {"--template", kTemplate.string()};
  all.insert(all.end(), args.begin(), args.end());
  return runProcess(kProgram, all, options);
}

// What python3-xlrd says of each file: empty when it opens it and reads every
// cell, its complaint otherwise. One call for all files keeps the tests fast.
inline std::map<std::string, std::string> xlrdComplaints(const std::vector<fs::path>& files) {
  std::map<std::string, std::string> result;
  if (files.empty()) return result;
  std::vector<std::string> args = {kChecker.string(), "open"};
  for (const auto& f : files) args.push_back(f.string());
  Process r = runProcess(VEXA_PYTHON, args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string rest = line.substr(tab + 1);
    result[line.substr(0, tab)] = rest.rfind("ok", 0) == 0 ? "" : rest;
  }
  for (const auto& f : files)
    if (!result.count(f.string())) result[f.string()] = "no answer from xlrd";
  return result;
}

// The cells of the sheet "Ввод" of each file as xlrd reads them, by file.
inline std::map<std::string, std::string> xlrdDumps(const std::vector<fs::path>& files) {
  std::vector<std::string> args = {kChecker.string(), "dump"};
  for (const auto& f : files) args.push_back(f.string());
  Process r = runProcess(VEXA_PYTHON, args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> dumps;
  std::istringstream lines(r.out);
  std::string line, current;
  while (std::getline(lines, line)) {
    if (line.rfind("== ", 0) == 0) current = fs::path(line.substr(3)).filename().string();
    else dumps[current] += line + "\n";
  }
  return dumps;
}

// A design of a folder: its file name before and after conversion.
struct Design {
  std::string oldName, newName;
  std::string bytes;      // the old file's
  std::string fleetLine;  // its line in the fleet list, UTF-8
};

// The plan of a folder as a dry run of the program gives it.
inline std::vector<Design> planOf(const fs::path& folder) {
  Process r = vexaconv({"--dry-run", folder.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Design> plan;
  std::istringstream lines(r.out);
  std::string line;
  const std::string open = "«", arrow = "» → «", listed = "    строка списка флота: ";
  while (std::getline(lines, line)) {
    if (line.rfind(listed, 0) == 0 && !plan.empty()) plan.back().fleetLine = line.substr(listed.size());
    if (line.rfind(open, 0) != 0) continue;
    auto at = line.find(arrow);
    if (at == std::string::npos || line.size() < at + arrow.size() + open.size()) continue;
    std::string oldName = line.substr(open.size(), at - open.size());
    std::string newName = line.substr(at + arrow.size(), line.size() - at - arrow.size() - std::string("»").size());
    plan.push_back({oldName, newName, readBytes(folder / oldName), {}});
  }
  return plan;
}

inline bool isLockName(const std::string& name) { return name == kFolderLockName; }
inline bool isServiceName(const std::string& name) {
  return isTemporaryName(name) || isJournalName(name) || isLockName(name);
}

struct FolderState {
  int converted = 0;          // designs present only as their converted file
  int both = 0;               // designs present as old and new
  std::vector<std::string> journals;
  std::vector<std::string> temporaries;
  bool lockFile = false;      // the folder lock's file: only a killed run leaves it
};

// Every design is there as its old file, byte for byte, or as its converted
// one (or both), and every such file is a whole workbook for xlrd; nothing
// else is in the folder but the fleet list, `extra` names and the run's
// service files, which are returned for the caller to judge.
inline FolderState expectNothingLost(const fs::path& folder, const std::vector<Design>& plan,
                                     const std::set<std::string>& extra = {}) {
  FolderState state;
  std::vector<fs::path> workbooks;
  std::set<std::string> known = extra;
  known.insert("Флот.Ini");
  for (const Design& d : plan) {
    bool hasOld = fs::exists(folder / d.oldName);
    bool hasNew = fs::exists(folder / d.newName);
    known.insert(d.oldName);
    known.insert(d.newName);
    EXPECT_TRUE(hasOld || hasNew) << d.oldName << " is lost: neither it nor " << d.newName << " is there";
    if (d.oldName == d.newName) {
      if (hasOld) workbooks.push_back(folder / d.oldName);
      continue;
    }
    if (hasOld) {
      EXPECT_TRUE(readBytes(folder / d.oldName) == d.bytes) << d.oldName << " changed";
      workbooks.push_back(folder / d.oldName);
    }
    if (hasNew) workbooks.push_back(folder / d.newName);
    if (hasOld && hasNew) ++state.both;
    if (!hasOld && hasNew) ++state.converted;
  }
  for (const auto& [path, complaint] : xlrdComplaints(workbooks))
    EXPECT_EQ(complaint, "") << path << " is not a whole workbook";
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (isTemporaryName(name)) state.temporaries.push_back(name);
    else if (isJournalName(name)) state.journals.push_back(name);
    else if (isLockName(name)) state.lockFile = true;
    else EXPECT_TRUE(known.count(name)) << "a stranger in the folder: " << name;
  }
  return state;
}

// The fleet list names exactly the designs that were converted (present as
// their new file only, or beside an old one that could not be removed), each
// once. (Its order is the folder's, which differs between copies.)
inline void expectListNamesTheConverted(const fs::path& folder, const std::vector<Design>& plan) {
  std::multiset<std::string> listed, want;
  std::string list = cp1251ToUtf8(readBytes(folder / "Флот.Ini"));
  for (std::size_t at = 0, end; (end = list.find("\r\n", at)) != std::string::npos; at = end + 2)
    listed.insert(list.substr(at, end - at));
  for (const Design& d : plan) {
    // One replaced in place is converted once its bytes are the new ones.
    bool converted = d.oldName != d.newName ? fs::exists(folder / d.newName) : readBytes(folder / d.oldName) != d.bytes;
    if (converted) want.insert(d.fleetLine);
  }
  EXPECT_EQ(listed, want) << "the fleet list does not name exactly the converted designs";
}

// Copies of the example designs in a new folder; names[i] chosen from the fleet.
inline fs::path copyDesigns(const TempDir& dir, const std::string& folderName,
                            const std::vector<std::string>& names = {}) {
  fs::path folder = dir / folderName;
  fs::create_directories(folder);
  if (names.empty()) {
    for (const auto& e : fs::directory_iterator(kFleet)) fs::copy_file(e.path(), folder / e.path().filename());
  } else {
    for (const auto& n : names) fs::copy_file(kFleet / n, folder / n);
  }
  return folder;
}

// A folder run of `folder` with the template at `templatePath`, its
// replacements and designs side by side as given.
inline RunRequest folderRunRequest(const fs::path& folder, const fs::path& templatePath, int commitsInFlight,
                                   int jobs) {
  RunRequest request;
  request.folderText = folder.string();
  request.templatePath = templatePath.string();
  request.commitsInFlight = commitsInFlight;
  request.jobs = jobs;
  return request;
}

// A host that shows nothing and never aborts; it keeps what a run reports.
class QuietHost : public RunHost {
 public:
  void runStarted() override {}
  void runEnded() override { ended = true; }
  void showCurrentFile(const std::string&) override {}
  void setProgressMaximum(int) override {}
  void setProgress(int) override {}
  void processPendingEvents() override {}
  bool abortRequested() override { return false; }
  void warn(const std::string& message) override { warnings.push_back(message); }
  void designConverted(const DesignReport& report) override { reports.push_back(report); }
  std::vector<std::string> warnings;
  std::vector<DesignReport> reports;
  bool ended = false;
};

}  // namespace vexa::faults
#endif
