/*
 * Lets the conversion run in a test without a disk, a spreadsheet application or a window. The
 * launcher starts applications that open and save books through the FileSystem it was given, and
 * the books travel as plain text, so a test can lay a workbook down as bytes, run the conversion
 * and parse what was saved. The launcher and the applications it starts write to one log, which
 * shows the order of starts, cell accesses and saves; the launcher and the file system must
 * therefore outlive the applications. Failures are injected through the file system's hook, and an
 * abort through the host's event callback.
 */
#pragma once
// In-memory stand-ins for the file system, the spreadsheet application and
// the window, recording what the conversion asks of them.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "conversion/InputSheetTransfer.h"
#include "conversion/RunHost.h"

namespace vexa::test {

// Paths as the fakes show them: with '/' whatever the platform's separator,
// so that the tests read the same on Windows.
inline std::string slashes(std::string path) {
  for (char& c : path)
    if (c == pathSeparator()) c = '/';
  return path;
}

// A file system in memory. Listing returns entries in the order they were
// made, not sorted, as a real one may. `caseInsensitive` makes it behave as
// Windows does with names that differ only in letter case.
class FakeFileSystem : public FileSystem {
 public:
  // To be set before the first file is made: the entries are stored under keys already folded, or
  // not folded, by this setting.
  bool caseInsensitive = false;
  // Called before every operation with its name ("exists", "list", "read",
  // "create", "write", "flush", "close", "rename", "remove") and path; may throw.
  std::function<void(const std::string& op, const std::string& path)> hook;
  // An entry is added after the hook and the checks have let the operation through, so a refused
  // one leaves none. What a test sets up with put and mkdir is not logged and does not reach the
  // hook.
  std::vector<std::string> log;  // "op path" of every changing operation

  void put(const std::string& path, const std::string& bytes) {
    Node& n = node(path);
    n.bytes.assign(bytes.begin(), bytes.end());
    n.isDirectory = false;
  }
  // Makes this one entry and no parents. The conversion can create a file only in a folder that
  // exists here, so a test has to make that folder first.
  void mkdir(const std::string& path) { node(path).isDirectory = true; }
  std::string get(const std::string& path) const {
    auto it = find(path);
    if (it == nodes_.end()) throw std::runtime_error("no file " + path);
    return std::string(it->second.bytes.begin(), it->second.bytes.end());
  }
  bool has(const std::string& path) const { return find(path) != nodes_.end(); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto& k : order_)
      if (nodes_.count(k)) out.push_back(nodes_.at(k).path);
    return out;
  }

  bool exists(const std::string& path) override {
    call("exists", path);
    return has(path);
  }
  bool isDirectory(const std::string& path) override {
    // Reported to the hook as "exists", so a hook that counts or fails that operation meets both
    // kinds of question.
    call("exists", path);
    auto it = find(path);
    return it != nodes_.end() && it->second.isDirectory;
  }
  std::vector<DirectoryEntry> list(const std::string& folder) override {
    call("list", folder);
    std::string f = slashes(folder);
    // Gives "/fleet" and "/fleet/" the same form. The root and the empty path are taken to exist
    // without having been made.
    if (!f.empty() && f.back() != '/') f += '/';
    if (f != "/" && !isDir(f.substr(0, f.size() - 1)))
      throw FileError("Не удалось прочитать каталог «" + folder + "»: нет такого файла или каталога", 2);
    std::vector<DirectoryEntry> out;
    // Comparing the parent folder of each entry yields direct children only: for "/fleet" the file
    // "/fleet/a.xls" is taken and "/fleet/old/b.xls" is not. Keys of removed or renamed entries
    // stay in order_ and are skipped.
    for (auto& k : order_) {
      auto it = nodes_.find(k);
      if (it == nodes_.end()) continue;
      const std::string& p = it->second.path;
      if (key(folderOf(p)) == key(f))  // p is stored with '/'; folderOf splits at it everywhere
        out.push_back({fileNameOf(p), it->second.isDirectory});
    }
    return out;
  }
  std::vector<std::uint8_t> readFile(const std::string& path) override {
    call("read", path);
    auto it = find(path);
    if (it == nodes_.end() || it->second.isDirectory)
      throw FileError("Не удалось открыть файл «" + path + "»: нет такого файла или каталога", 2);
    return it->second.bytes;
  }
  std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive) override {
    call("create", path);
    if (exclusive && has(path)) throw FileError("Не удалось создать файл «" + path + "»: файл уже существует", 17);
    // A bare name has no folder and counts as lying in the current one. For "/a.xls" the folder
    // "/" loses its slash and becomes empty, which isDir also accepts.
    if (!isDir(folderOf(path).empty() ? "" : folderOf(path).substr(0, folderOf(path).size() - 1)))
      throw FileError("Не удалось создать файл «" + path + "»: нет такого файла или каталога", 2);
    log.push_back("create " + slashes(path));
    // An existing file is emptied in place, so it keeps the spelling of its name, as an
    // overwritten file does on a real disk.
    auto it = find(path);
    if (it == nodes_.end()) put(path, "");
    else it->second.bytes.clear();
    return std::make_unique<File>(*this, path);
  }
  void rename(const std::string& from, const std::string& to) override {
    call("rename", from);
    auto it = find(from);
    if (it == nodes_.end()) throw FileError("Не удалось переименовать «" + from + "»", 2);
    // The source is copied out and erased before the target is looked up. With caseInsensitive
    // set, "a.xls" and "A.xls" share one key, and in the other order the rename would delete the
    // very entry it moves. An existing target is replaced without an error.
    Node moved = it->second;
    nodes_.erase(it);
    auto old = find(to);
    if (old != nodes_.end()) nodes_.erase(old);
    moved.path = slashes(to);
    nodes_[key(to)] = moved;
    order_.push_back(key(to));
    log.push_back("rename " + slashes(from) + " -> " + slashes(to));
  }
  void remove(const std::string& path) override {
    call("remove", path);
    auto it = find(path);
    if (it == nodes_.end()) throw FileError("Не удалось удалить файл «" + path + "»: нет такого файла или каталога", 2);
    nodes_.erase(it);
    log.push_back("remove " + slashes(path));
  }
  // Nothing to make durable in memory; not a change, so not in the log.
  void flushFolder(const std::string& folder) override { call("flushFolder", folder); }

 private:
  struct Node {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool isDirectory = false;
  };
  class File : public OutputFile {
   public:
    File(FakeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    // Appends, so several writes add up to one file. The file is found anew by its path each time
    // and therefore has to stay under that path until it is closed.
    void write(const void* data, std::size_t size) override {
      fs_.call("write", path_);
      auto it = fs_.find(path_);
      const auto* p = static_cast<const std::uint8_t*>(data);
      it->second.bytes.insert(it->second.bytes.end(), p, p + size);
    }
    void flush() override { fs_.call("flush", path_); }
    void close() override {
      fs_.call("close", path_);
      // The log entry comes only from an explicit close, so a file abandoned after a failed write
      // shows a "create" without its "close".
      fs_.log.push_back("close " + slashes(path_));
    }

   private:
    FakeFileSystem& fs_;
    std::string path_;
  };

  // Paths are compared as the system would: "." and doubled separators
  // dropped, "x/.." undone, letter case ignored when asked to.
  static std::string normal(const std::string& path) {
    // Takes the path apart and joins it again: "/a/./b//../c.xls" leaves the parts a and c.xls and
    // gives "/a/c.xls". A ".." with nothing before it is dropped, so "/../a" is "/a".
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    };
    for (char c : path) {
      if (c == '/' || c == pathSeparator()) flush();  // both, as Windows takes them
      else part.push_back(c);
    }
    // The last part has no separator after it and is still pending here. The leading slash is lost
    // in the split and put back below, which keeps "/a" and "a" different.
    flush();
    std::string out = path.empty() || slashes(path)[0] != '/' ? "" : "/";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out;
  }
  std::string key(const std::string& path) const {
    // The folded form serves as the key only; Node::path holds the spelling that listings show.
    return caseInsensitive ? upperCp1251(normal(path)) : normal(path);
  }
  std::map<std::string, Node>::const_iterator find(const std::string& path) const { return nodes_.find(key(path)); }
  std::map<std::string, Node>::iterator find(const std::string& path) { return nodes_.find(key(path)); }
  Node& node(const std::string& path) {
    // The spelling is set only when the entry is made. A put to "A.XLS" over "a.xls" with
    // caseInsensitive on changes the bytes and keeps the old name.
    auto it = find(path);
    if (it != nodes_.end()) return it->second;
    order_.push_back(key(path));
    Node& n = nodes_[key(path)];
    n.path = slashes(path);
    return n;
  }
  bool isDir(const std::string& path) const {
    if (path.empty()) return true;
    auto it = find(path);
    return it != nodes_.end() && it->second.isDirectory;
  }
  void call(const char* op, const std::string& path) {
    // Each operation calls this before it touches anything, so a hook that throws leaves the
    // stored files as they were.
    if (hook) hook(op, path);
  }

  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;
};

// A workbook as the fake application keeps it: sheets in order, cells by address.
struct FakeBook {
  // A vector keeps the sheets in the order they were added. Within a sheet the cells are sorted by
  // address as text, so A10 comes before A2.
  std::vector<std::pair<std::string, std::map<std::string, Variant>>> sheets;

  // Adds the sheet when no name matches exactly, letter case included. Adding may move the other
  // sheets in memory, so a reference from an earlier call must not be kept across a new name.
  std::map<std::string, Variant>& sheet(const std::string& name) {
    for (auto& s : sheets)
      if (s.first == name) return s.second;
    sheets.push_back({name, {}});
    return sheets.back().second;
  }

  // One line per cell: sheet TAB address TAB kind TAB value.
  std::string serialise() const {
    std::ostringstream out;
    out << "FAKEBOOK\n";
    for (auto& [name, cells] : sheets) {
      // This line without a cell keeps a sheet that has no cells, and with it the order of sheets,
      // through a save and a reopening.
      out << name << "\t-\t-\t-\n";
      for (auto& [addr, v] : cells) {
        char buf[64];
        out << name << '\t' << addr << '\t';
        switch (v.kind()) {
          case Variant::Kind::Empty: out << "empty\t"; break;
          // Seventeen significant digits bring a double back from text exactly. Text values are
          // written without escaping: a tab is harmless because the value is the last field, but a
          // line break would cut the cell in two.
          case Variant::Kind::Number: std::snprintf(buf, sizeof buf, "%.17g", v.asNumber()); out << "n\t" << buf; break;
          case Variant::Kind::Text: out << "t\t" << v.asText(); break;
          case Variant::Kind::Boolean: out << "b\t" << (v.asBoolean() ? 1 : 0); break;
          case Variant::Kind::Date: std::snprintf(buf, sizeof buf, "%.17g", v.asNumber()); out << "d\t" << buf; break;
          case Variant::Kind::Error: out << "e\t" << int(v.asError()); break;
          case Variant::Kind::Currency: out << "c\t" << v.asCurrency(); break;
        }
        out << '\n';
      }
    }
    return out.str();
  }
  static FakeBook parse(const std::string& text, const std::string& path) {
    std::istringstream in(text);
    std::string line;
    // Bytes without this heading are refused, so a test gets an unreadable workbook by putting
    // down any other content.
    if (!std::getline(in, line) || line != "FAKEBOOK")
      throw SpreadsheetError("Файл «" + path + "» не является книгой Excel");
    FakeBook b;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::size_t at = 0;
      // Only the first three tabs separate fields and the rest of the line is the value: S TAB B2
      // TAB n TAB 4.5 gives sheet S, address B2, kind n and the number 4.5.
      for (int i = 0; i < 3; ++i) {
        std::size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab - at));
        at = tab + 1;
      }
      f.push_back(line.substr(at));
      // The sheet is made before the check for "-", so that one with no cells appears as well.
      auto& cells = b.sheet(f[0]);
      if (f[1] == "-") continue;
      const std::string& k = f[2];
      Variant v;
      if (k == "n") v = Variant::number(std::stod(f[3]));
      else if (k == "t") v = Variant::text(f[3]);
      else if (k == "b") v = Variant::boolean(f[3] == "1");
      else if (k == "d") v = Variant::date(std::stod(f[3]));
      else if (k == "e") v = Variant::error(ErrorCode(std::stoi(f[3])));
      else if (k == "c") v = Variant::currency(std::stoll(f[3]));
      cells[f[1]] = v;
    }
    return b;
  }
};

// The spreadsheet application, reading and saving fake books through the
// fake file system; saves go through a temporary file and a rename.
class FakeSpreadsheet : public Spreadsheet {
 public:
  FakeSpreadsheet(FileSystem& files, std::vector<std::string>& log) : files_(files), log_(log) {}

  void openWorkbook(const std::string& path) override {
    // Logged before the attempt, so a failed opening is seen too.
    log_.push_back("open " + slashes(path));
    if (path.empty()) throw SpreadsheetError("Не удалось открыть книгу «»: имя файла пусто");
    std::vector<std::uint8_t> bytes;
    // Callers of the application meet only its own kind of error. If reading or parsing throws, no
    // book is added and the active one stays active.
    try {
      bytes = files_.readFile(path);
    } catch (const FileError& e) {
      throw SpreadsheetError(e.what());
    }
    books_.push_back(std::make_unique<Open>(Open{path, FakeBook::parse(std::string(bytes.begin(), bytes.end()), path), {}}));
  }
  Worksheet& worksheet(int index, const std::string& name) override {
    // Books are numbered from 1 in the order of opening.
    if (index < 1 || index > static_cast<int>(books_.size())) throw SpreadsheetError("Нет книги номер " + std::to_string(index));
    Open& b = *books_[index - 1];
    for (auto& s : b.book.sheets)
      if (equalsIgnoreCase(s.first, name)) {
        // Every call makes a new view, and all views of a sheet share its cells, so a write
        // through one is read through another. The book owns the view: the reference returned is
        // valid until the book is closed or the application quits.
        b.views.push_back(std::make_unique<Sheet>(*this, s.second, fileNameOf(b.path)));
        return *b.views.back();
      }
    throw SpreadsheetError("В книге «" + b.path + "» нет листа «" + name + "»");
  }
  void closeActiveWorkbook() override {
    // The active book is the one opened last. Closing it drops unsaved changes and gives the turn
    // to the one opened before it.
    if (books_.empty()) throw SpreadsheetError("Нет открытой книги");
    log_.push_back("close " + slashes(books_.back()->path));
    books_.pop_back();
  }
  void saveActiveWorkbookAs(const std::string& path) override {
    if (books_.empty()) throw SpreadsheetError("Нет открытой книги");
    log_.push_back("save " + fileNameOf(books_.back()->path) + " as " + slashes(path));
    std::string text = books_.back()->book.serialise();
    // The text goes to a temporary file in the target's own folder and the target is touched only
    // by the rename, so a failure while writing leaves the old workbook whole. Exclusive creation
    // refuses to write over a temporary file that is already there.
    std::string temp = folderOf(path) + "~vexa.tmp";
    try {
      auto out = files_.create(temp, true);
      out->write(text.data(), text.size());
      out->flush();
      out->close();
      files_.rename(temp, path);
    } catch (const FileError& e) {
      if (files_.exists(temp)) files_.remove(temp);
      throw SpreadsheetError(std::string("Не удалось сохранить книгу: ") + e.what());
    }
  }
  void quit() override {
    log_.push_back("quit");
    books_.clear();
  }
  // Moving the list out leaves it empty, so the same warnings are not handed over twice.
  std::vector<std::string> takeWarnings() override { return std::move(warnings); }
  std::vector<std::string> warnings;

 private:
  class Sheet : public Worksheet {
   public:
    Sheet(FakeSpreadsheet& app, std::map<std::string, Variant>& cells, std::string book)
        : app_(app), cells_(cells), book_(std::move(book)) {}
    Variant value(int row, int column) override {
      std::string a = cellName({row, column});
      app_.log_.push_back("read " + book_ + "!" + a);
      auto it = cells_.find(a);
      if (it == cells_.end()) return Variant();
      return evaluate(it->second);
    }
    // Stand-ins for formulas: "={K2}" reads as K2's value, and "{B2}" within
    // a text as B2's text.
    Variant evaluate(const Variant& v) const {
      if (v.kind() != Variant::Kind::Text) return v;
      const std::string& t = v.asText();
      // A text that is one reference gives the stored value with its kind, so a number stays a
      // number. For "={K2}" the address is the 5 - 3 = 2 characters from position 2.
      if (t.size() > 3 && t.rfind("={", 0) == 0 && t.back() == '}') {
        auto it = cells_.find(t.substr(2, t.size() - 3));
        return it == cells_.end() ? Variant() : it->second;
      }
      std::string out = t;
      // Replaces the first brace pair until none is left: "Проект {B2}" with "Бриз" in B2 becomes
      // "Проект Бриз", and an absent cell gives nothing. The search starts from the front each
      // time, so references in the inserted text are expanded too; cells must not refer to one
      // another in a circle. An unclosed brace ends the loop and stays in the text.
      for (std::size_t at; (at = out.find('{')) != std::string::npos;) {
        std::size_t end = out.find('}', at);
        if (end == std::string::npos) break;
        auto it = cells_.find(out.substr(at + 1, end - at - 1));
        out.replace(at, end - at + 1, it == cells_.end() ? "" : it->second.toText(Locale::english()));
      }
      return Variant::text(out);
    }
    void setValue(int row, int column, const Variant& v) override {
      std::string a = cellName({row, column});
      app_.log_.push_back("write " + book_ + "!" + a);
      // Writing an empty value erases the cell, so it is the same as one never written and does
      // not appear in the saved text.
      if (v.isEmpty()) cells_.erase(a);
      else cells_[a] = v;
    }

   private:
    FakeSpreadsheet& app_;
    std::map<std::string, Variant>& cells_;
    std::string book_;
  };
  // Each book is held by its own pointer in books_, so opening another does not move the cells its
  // views refer to. The views are declared after the book and so are destroyed before it.
  struct Open {
    std::string path;
    FakeBook book;
    std::vector<std::unique_ptr<Sheet>> views;
  };
  FileSystem& files_;
  std::vector<std::string>& log_;
  std::vector<std::unique_ptr<Open>> books_;
};

class FakeLauncher : public SpreadsheetLauncher {
 public:
  explicit FakeLauncher(FileSystem& files) : files_(files) {}
  std::unique_ptr<Spreadsheet> start() override {
    log.push_back("start");
    ++starts;
    auto app = std::make_unique<FakeSpreadsheet>(files_, log);
    // Copied, not moved, so each later start gets the same warnings unless the test changes them.
    app->warnings = nextWarnings;
    return app;
  }
  std::vector<std::string> log;
  std::vector<std::string> nextWarnings;
  int starts = 0;

 private:
  FileSystem& files_;
};

// One sheet on its own, for the parts that take a sheet.
class MapSheet : public Worksheet {
 public:
  std::map<std::string, Variant> cells;
  std::vector<std::string> log;  // "read A1", "write B2"
  // Returns the value as stored; brace references are not expanded as they are in a sheet of
  // FakeSpreadsheet.
  Variant value(int row, int column) override {
    std::string a = cellName({row, column});
    log.push_back("read " + a);
    auto it = cells.find(a);
    return it == cells.end() ? Variant() : it->second;
  }
  void setValue(int row, int column, const Variant& v) override {
    std::string a = cellName({row, column});
    log.push_back("write " + a);
    if (v.isEmpty()) cells.erase(a);
    else cells[a] = v;
  }
};

// The window as a test sees it.
class FakeHost : public RunHost {
 public:
  void runStarted() override { events.push_back("started"); running = true; }
  void runEnded() override {
    events.push_back("ended");
    running = false;
    // The request is cleared with the end of the run, so a test learns of an abort from the run's
    // summary and not from this flag.
    abort = false;
  }
  void showCurrentFile(const std::string& f) override {
    // The label is kept twice: labels holds the names alone, events shows their place among the
    // other calls.
    labels.push_back(f);
    events.push_back("label " + f);
  }
  void setProgressMaximum(int m) override { maximum = m; }
  void setProgress(int p) override {
    progress = p;
    events.push_back("progress " + std::to_string(p));
  }
  void processPendingEvents() override {
    // Counted before the callback, which is why the first round is 1. The callback may set abort,
    // and the run sees it at its next abortRequested.
    ++eventRounds;
    if (onEvents) onEvents(eventRounds, *this);
  }
  bool abortRequested() override { return abort; }
  void warn(const std::string& m) override { warnings.push_back(m); }
  void designConverted(const DesignReport& r) override { reports.push_back(r); }
  void entrySkipped(const std::string& path, const std::string& reason) override {
    skipped.push_back(path + ": " + reason);
  }

  // Called at each round of pending events (1 for the first design, ...).
  std::function<void(int round, FakeHost&)> onEvents;
  bool abort = false, running = false;
  // The -1 shows that the run never set the value, which 0 could not.
  int maximum = -1, progress = -1, eventRounds = 0;
  std::vector<std::string> events, labels, warnings, skipped;
  std::vector<DesignReport> reports;
};

}  // namespace vexa::test
