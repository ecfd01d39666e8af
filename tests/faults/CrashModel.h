#pragma once
// What a power loss may leave of one folder, from the record of a run's
// changes (RecordingFileSystem): the states of the disk after each operation.
//
// Both models keep what was flushed: a file's bytes once the file was
// flushed, the folder's entries once the folder was. Of the rest:
//   ext4 (data=ordered, the default): a change of the folder's entries since
//     its last flush may or may not have happened, each independently of the
//     others (what POSIX allows; ext4's own journal keeps them in order, so
//     its states are among these); a file's unflushed bytes may be cut short,
//     never replaced by garbage, except that a rename over an existing file
//     carries the renamed file's bytes with it (auto_da_alloc).
//   NTFS: changes of entries reach the disk in the order they were made, and
//     a rename (written through) makes every change before it durable; a
//     file's data is not ordered with its size, so the unflushed part of a
//     file may also read as zeros.
// A cut falls at a few lengths that tell apart what a reader sees: nothing
// beyond the flushed part, a sector more, half the file, all of it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/faults/RecordingFileSystem.h"

namespace vexa::test {

enum class DiskKind { Ext4, Ntfs };

inline const char* diskName(DiskKind kind) { return kind == DiskKind::Ext4 ? "ext4" : "NTFS"; }

// The folder as the next run finds it: entry name to bytes.
using DiskImage = std::map<std::string, std::string>;

class CrashModel {
 public:
  // States of one folder state whose files' choices multiply beyond this are
  // sampled: this many, spread evenly and the same on every run.
  static constexpr std::uint64_t kMostStatesPerFolderState = 48;
  static constexpr std::size_t kSector = 512;

  struct Counts {
    std::uint64_t states = 0;         // states visited
    std::uint64_t sampled = 0;        // folder states whose file choices were sampled
    std::uint64_t folderStates = 0;   // choices of which entry changes happened
    std::uint64_t bounded = 0;        // crash points with too many entry changes for every subset
  };

  CrashModel(const std::map<std::string, std::string>& initial, const std::vector<DiskOperation>& operations,
             DiskKind kind)
      : initial_(initial), operations_(operations), kind_(kind) {}

  // Crash points: before the first operation, after each one.
  std::size_t crashPoints() const { return operations_.size() + 1; }

  // Every state (or the bounded sample) after the first `done` operations.
  void statesAfter(std::size_t done, const std::function<void(const DiskImage&)>& visit, Counts& counts) const {
    Replay r = replay(done);
    const std::size_t n = r.pending.size();
    std::vector<std::vector<bool>> choices;  // which pending changes happened
    if (kind_ == DiskKind::Ntfs) {
      for (std::size_t prefix = 0; prefix <= n; ++prefix) {
        std::vector<bool> c(n, false);
        std::fill(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(prefix), true);
        choices.push_back(c);
      }
    } else if (n <= kMostSubsetBits) {
      for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
        std::vector<bool> c(n);
        for (std::size_t i = 0; i < n; ++i) c[i] = (mask >> i) & 1u;
        choices.push_back(c);
      }
    } else {
      // None, all, and each change alone missing or alone present.
      ++counts.bounded;
      choices.push_back(std::vector<bool>(n, false));
      choices.push_back(std::vector<bool>(n, true));
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<bool> only(n, false), allBut(n, true);
        only[i] = true;
        allBut[i] = false;
        choices.push_back(only);
        choices.push_back(allBut);
      }
    }
    for (const std::vector<bool>& chosen : choices) {
      ++counts.folderStates;
      visitFolderState(r, chosen, visit, counts);
    }
  }

  std::string describe(std::size_t done) const {
    if (done == 0) return "before the first operation";
    const DiskOperation& op = operations_[done - 1];
    static const char* const kNames[] = {"create", "truncate", "write", "flush", "close",
                                         "rename", "remove", "flush folder"};
    std::string text = "after operation " + std::to_string(done) + " of " + std::to_string(operations_.size()) +
                       " (" + kNames[static_cast<int>(op.kind)];
    if (!op.name.empty()) text += " " + op.name;
    if (!op.to.empty()) text += " -> " + op.to;
    if (op.kind == DiskOperation::Kind::Write) text += ", " + std::to_string(op.data.size()) + " bytes";
    return text + ")";
  }

 private:
  static constexpr std::size_t kMostSubsetBits = 10;

  struct File {
    std::string current, durable;
    bool truncated = false;  // emptied since its last flush
  };
  struct Pending {
    DiskOperation::Kind kind;
    int file;
    std::string name, to;
    std::size_t lengthAtRename = 0;
    bool over = false;  // a rename over an existing entry
  };
  struct Replay {
    std::map<int, File> files;
    std::map<std::string, int> durable;  // entries as of the folder's last flush
    std::vector<Pending> pending;
  };

  Replay replay(std::size_t done) const {
    using K = DiskOperation::Kind;
    Replay r;
    int id = 0;
    for (const auto& [name, bytes] : initial_) {
      r.files[id] = {bytes, bytes, false};
      r.durable[name] = id++;
    }
    std::map<std::string, int> current = r.durable;
    for (std::size_t i = 0; i < done; ++i) {
      const DiskOperation& op = operations_[i];
      switch (op.kind) {
        case K::Create:
          r.files[op.file] = File{};
          current[op.name] = op.file;
          r.pending.push_back({op.kind, op.file, op.name, {}, 0, false});
          break;
        case K::Truncate:
          r.files[op.file].current.clear();
          r.files[op.file].truncated = true;
          break;
        case K::Write: {
          std::string& bytes = r.files[op.file].current;
          if (bytes.size() < op.offset + op.data.size()) bytes.resize(op.offset + op.data.size());
          std::copy(op.data.begin(), op.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(op.offset));
          break;
        }
        case K::FlushFile:
          r.files[op.file].durable = r.files[op.file].current;
          r.files[op.file].truncated = false;
          break;
        case K::Close: break;
        case K::Rename: {
          Pending p{op.kind, op.file, op.name, op.to, r.files[op.file].current.size(), current.count(op.to) > 0};
          current.erase(op.name);
          current[op.to] = op.file;
          r.pending.push_back(p);
          if (kind_ == DiskKind::Ntfs) {
            r.durable = current;
            r.pending.clear();
          }
          break;
        }
        case K::Remove:
          current.erase(op.name);
          r.pending.push_back({op.kind, op.file, op.name, {}, 0, false});
          break;
        case K::FlushFolder:
          // Windows has no flush of a folder: there, only a rename is written through.
          if (kind_ == DiskKind::Ext4) {
            r.durable = current;
            r.pending.clear();
          }
          break;
      }
    }
    return r;
  }

  // The bytes a file may show after the power loss.
  std::vector<std::string> contentsOf(const File& f, std::size_t carried) const {
    const std::string& c = f.current;
    const std::string& d = f.durable;
    if (c == d && !f.truncated) return {c};
    std::vector<std::string> out;
    const bool extends = !f.truncated && d.size() <= c.size() && c.compare(0, d.size(), d) == 0;
    std::size_t lo = extends ? d.size() : 0;
    if (carried > 0) lo = std::max(lo, std::min(carried, c.size()));
    else if (!extends) out.push_back(d);  // nothing of the change reached the disk
    std::set<std::size_t> lengths = {lo, c.size()};
    std::size_t sector = (lo / kSector + 1) * kSector;
    if (sector < c.size()) lengths.insert(sector);
    if (c.size() / 2 > lo) lengths.insert(c.size() / 2);
    for (std::size_t length : lengths) out.push_back(c.substr(0, length));
    if (kind_ == DiskKind::Ntfs) {
      for (std::size_t length : lengths) {
        if (length >= c.size()) continue;
        std::string zeros = c;
        std::fill(zeros.begin() + static_cast<std::ptrdiff_t>(length), zeros.end(), '\0');
        out.push_back(zeros);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  void visitFolderState(const Replay& r, const std::vector<bool>& chosen,
                        const std::function<void(const DiskImage&)>& visit, Counts& counts) const {
    using K = DiskOperation::Kind;
    std::map<std::string, int> entries = r.durable;
    std::map<int, std::size_t> carried;  // bytes a rename over an entry took to the disk
    for (std::size_t i = 0; i < r.pending.size(); ++i) {
      if (!chosen[i]) continue;
      const Pending& p = r.pending[i];
      auto at = entries.find(p.name);
      switch (p.kind) {
        case K::Create: entries[p.name] = p.file; break;
        case K::Rename:
          if (at == entries.end() || at->second != p.file) break;  // its file's own entry never made it
          entries.erase(at);
          entries[p.to] = p.file;
          if (p.over && kind_ == DiskKind::Ext4) carried[p.file] = std::max(carried[p.file], p.lengthAtRename);
          break;
        case K::Remove:
          if (at != entries.end() && at->second == p.file) entries.erase(at);
          break;
        default: break;
      }
    }
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> options;
    std::uint64_t total = 1;
    for (const auto& [name, file] : entries) {
      names.push_back(name);
      auto c = carried.find(file);
      options.push_back(contentsOf(r.files.at(file), c == carried.end() ? 0 : c->second));
      total *= options.back().size();
    }
    std::uint64_t count = std::min(total, kMostStatesPerFolderState);
    if (count < total) ++counts.sampled;
    for (std::uint64_t k = 0; k < count; ++k) {
      std::uint64_t index = count == total ? k : (k * (total - 1)) / (count - 1);
      DiskImage image;
      for (std::size_t i = 0; i < names.size(); ++i) {
        image[names[i]] = options[i][index % options[i].size()];
        index /= options[i].size();
      }
      ++counts.states;
      visit(image);
    }
  }

  const std::map<std::string, std::string>& initial_;
  const std::vector<DiskOperation>& operations_;
  DiskKind kind_;
};

}  // namespace vexa::test
