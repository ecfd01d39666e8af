#include "conversion/WorkbookReplacement.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "conversion/RunHost.h"

namespace vexa {

bool sameFile(FileSystem& files, const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (!equalsIgnoreCase(a, b)) return false;
  // Names that differ only in case are one file on Windows and two files
  // here. One file shows the same bytes under both names; two different
  // files do not, and an identical copy loses nothing by being taken as one.
  if (!files.exists(a) || !files.exists(b)) return false;
  return files.readFile(a) == files.readFile(b);
}

// How a replacement survives being killed at any moment.
//
// The filled template is saved under a temporary name first, closed and read
// back; then a journal is written and flushed beside it, naming the source,
// the new name and the hashes of both files' bytes; only then is the
// temporary renamed to the new name, the source removed and the journal
// removed. The folder is flushed before the rename (for the journal's
// entry), after it and after the removal of the source, so that a power
// loss, which may keep any unflushed change of the folder and drop another,
// keeps them in this order too. So whatever a kill or a power loss leaves,
// the next run can tell:
//   - a temporary without a journal, or a journal whose new file is missing
//     or holds other bytes: the rename never happened; the source is whole;
//   - source and new file with a journal that matches both: the rename
//     happened and only the removal of the source is missing, so the run
//     finishes it;
//   - a new file matching its journal beside a source that was edited since:
//     the new file is still this run's own and may be replaced again;
//   - a new-named file that no journal accounts for: somebody else's, never
//     overwritten.
// The journal is hidden and does not match "*.xls", so no run takes it for a
// design.

namespace {

// Version 2 journals hold contentHash; version 1 (written before the hash
// became word-at-a-time) hold 64-bit FNV-1a, and a run still finishes what
// such a journal proves.
constexpr const char kJournalHead[] = "vexaconv journal 2";
constexpr const char kJournalHeadFnv[] = "vexaconv journal 1";

std::string hex(std::uint64_t v) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(v));
  return buffer;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

struct Journal {
  std::string sourceName, targetName, sourceHash, targetHash;
  bool fnv = false;  // a version 1 journal
  std::string hashOf(const std::vector<std::uint8_t>& bytes) const { return hex(fnv ? fnv1a(bytes) : contentHash(bytes)); }
};

std::string journalText(const Journal& j) {
  return std::string(kJournalHead) + "\n" + j.sourceName + "\n" + j.targetName + "\n" + j.sourceHash + "\n" +
         j.targetHash + "\nend\n";
}

// False for anything but a whole journal: a torn one was never flushed, so
// its rename never happened.
bool parseJournal(const std::vector<std::uint8_t>& bytes, Journal& j) {
  std::vector<std::string> lines;
  std::string line;
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  if (!line.empty() || lines.size() != 6 || (lines[0] != kJournalHead && lines[0] != kJournalHeadFnv) ||
      lines[5] != "end")
    return false;
  j = {lines[1], lines[2], lines[3], lines[4], lines[0] == kJournalHeadFnv};
  return j.sourceHash.size() == 16 && j.targetHash.size() == 16 && !j.sourceName.empty() && !j.targetName.empty();
}

bool hashIs(FileSystem& files, const std::string& path, const Journal& j, const std::string& hash) {
  return files.exists(path) && j.hashOf(files.readFile(path)) == hash;
}

std::string reasonOf(const std::exception& e) {
  if (auto* f = dynamic_cast<const FileError*>(&e); f && f->errorNumber() != 0) return describeErrno(f->errorNumber());
  return e.what();
}

int errorNumberOf(const std::exception& e) {
  auto* f = dynamic_cast<const FileError*>(&e);
  return f ? f->errorNumber() : 0;
}

template <typename Warn>
void removeOrWarn(FileSystem& files, const std::string& path, Warn&& warn) {
  try {
    files.remove(path);
  } catch (const std::exception& e) {
    warn("Не удалось удалить служебный файл «" + pathText(path) + "»: " + reasonOf(e) +
              ". Его уберёт следующий запуск конвертации.");
  }
}

}  // namespace

bool isTemporaryName(const std::string& fileName) { return hasTemporaryName(fileName, ".tmp"); }
bool isJournalName(const std::string& fileName) { return hasTemporaryName(fileName, ".journal"); }

// Eight bytes at a time in four independent lanes, so that hashing the
// read-back of a multi-megabyte save costs a fraction of reading it: each
// lane multiplies its little-endian words in (the mixing of the 64-bit
// finaliser of MurmurHash3), the length and the tail go in last. Fixed
// constants and byte order: the same bytes give the same value on every
// machine and in every run, as journals need.
namespace {
constexpr std::uint64_t kHashK1 = 0x9E3779B97F4A7C15ull, kHashK2 = 0xC2B2AE3D27D4EB4Full;

std::uint64_t hashWord(const std::uint8_t* p) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 8);  // one load: g++ does not merge the byte loop below
  } else {
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  }
  return w;
}
std::uint64_t hashMix(std::uint64_t h, std::uint64_t w) {
  h ^= w * kHashK2;
  h = (h << 31) | (h >> 33);
  return h * kHashK1;
}
std::uint64_t hashFinal(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}
}  // namespace

ContentHasher::ContentHasher() : a_(kHashK1), b_(kHashK2), c_(kHashK1 ^ kHashK2), d_(kHashK1 + kHashK2) {}

void ContentHasher::add(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  total_ += n;
  if (pending_ > 0) {
    const std::size_t take = std::min(n, sizeof block_ - pending_);
    std::memcpy(block_ + pending_, p, take);
    pending_ += take;
    p += take;
    n -= take;
    if (pending_ < sizeof block_) return;
    blocks(block_, sizeof block_);
    pending_ = 0;
  }
  const std::size_t whole = n / 32 * 32;
  blocks(p, whole);
  if (n > whole) std::memcpy(block_, p + whole, n - whole);
  pending_ = n - whole;
}

void ContentHasher::blocks(const std::uint8_t* p, std::size_t n) {
  // The lanes as four local values, not members: kept in registers, so that
  // the four chains of multiplications overlap.
  std::uint64_t a = a_, b = b_, c = c_, d = d_;
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    a = hashMix(a, hashWord(p + i));
    b = hashMix(b, hashWord(p + i + 8));
    c = hashMix(c, hashWord(p + i + 16));
    d = hashMix(d, hashWord(p + i + 24));
  }
  a_ = a, b_ = b, c_ = c, d_ = d;
}

std::uint64_t ContentHasher::value() const {
  std::uint64_t h = static_cast<std::uint64_t>(total_) * kHashK1;
  for (std::uint64_t lane : {a_, b_, c_, d_}) h = hashMix(h, hashFinal(lane));
  std::size_t i = 0;
  for (; i + 8 <= pending_; i += 8) h = hashMix(h, hashWord(block_ + i));
  std::uint64_t tail = 0;
  for (std::size_t t = pending_; t > i; --t) tail = (tail << 8) | block_[t - 1];
  h = hashMix(h, tail ^ (static_cast<std::uint64_t>(pending_ - i) << 56));
  return hashFinal(h);
}

std::uint64_t contentHash(const std::vector<std::uint8_t>& bytes) {
  ContentHasher h;
  h.add(bytes.data(), bytes.size());
  return h.value();
}

std::vector<FinishedReplacement> recoverInterruptedReplacements(FileSystem& files, const std::string& folder,
                                                                RunHost& host, const std::string& onlyFile) {
  std::vector<FinishedReplacement> finished;
  auto hostWarn = [&host](const std::string& w) { host.warn(w); };
  for (const DirectoryEntry& entry : files.list(folder)) {
    if (entry.isDirectory) continue;
    const std::string path = folder + entry.name;
    if (isTemporaryName(entry.name)) {
      // A save that never reached its rename; the design it was for is whole.
      // Only the engine's own pattern is touched, nothing else.
      removeOrWarn(files, path, hostWarn);
      continue;
    }
    if (!isJournalName(entry.name)) continue;
    Journal j;
    if (!parseJournal(files.readFile(path), j)) {
      // Torn: written by a save that lost power before its flush, so its
      // rename never became durable. It proves nothing for any source.
      removeOrWarn(files, path, hostWarn);
      continue;
    }
    if (!onlyFile.empty() && j.sourceName != onlyFile && j.targetName != onlyFile) continue;
    const std::string source = folder + j.sourceName, target = folder + j.targetName;
    if (!hashIs(files, target, j, j.targetHash)) {
      removeOrWarn(files, path, hostWarn);  // the rename never happened, or the file has changed hands since
      continue;
    }
    if (files.exists(source) && source != target) {
      // An edited source is the user's newer work: it stays, and the journal
      // stays to let the run convert it over its own earlier result.
      if (!hashIs(files, source, j, j.sourceHash)) continue;
      try {
        files.remove(source);
        // The journal goes only once the removal is durable, as in commit().
        files.flushFolder(folder);
      } catch (const std::exception& e) {
        host.warn("Не удалось удалить исходный файл «" + pathText(source) + "» после конвертации в «" +
                  pathText(target) + "»: " + reasonOf(e));
        continue;  // the journal keeps the proof for the next run
      }
    }
    if (source != target) finished.push_back({j.sourceName, j.targetName});
    removeOrWarn(files, path, hostWarn);
  }
  return finished;
}

WorkbookReplacement::WorkbookReplacement(FileSystem& files, std::string sourcePath, std::string targetPath)
    : files_(files), sourcePath_(std::move(sourcePath)), targetPath_(std::move(targetPath)) {}

WorkbookReplacement::Target WorkbookReplacement::inspect() {
  inPlace_ = false;
  if (targetPath_ == sourcePath_) {
    inPlace_ = true;
    return Target::Source;
  }
  if (!files_.exists(targetPath_)) return Target::Free;
  if (sameFile(files_, sourcePath_, targetPath_)) {
    inPlace_ = true;
    return Target::Source;
  }
  // Only a journal of this very source and name whose hash the file's bytes
  // still match proves the file this system's own.
  leftoverJournals_.clear();
  const std::string folder = folderOf(targetPath_);
  const std::vector<std::uint8_t> targetBytes = files_.readFile(targetPath_);
  for (const DirectoryEntry& entry : files_.list(folder)) {
    Journal j;
    if (entry.isDirectory || !isJournalName(entry.name)) continue;
    if (!parseJournal(files_.readFile(folder + entry.name), j)) continue;
    if (j.sourceName == fileNameOf(sourcePath_) && j.targetName == fileNameOf(targetPath_) &&
        j.hashOf(targetBytes) == j.targetHash)
      leftoverJournals_.push_back(folder + entry.name);
  }
  return leftoverJournals_.empty() ? Target::Stranger : Target::Leftover;
}

std::string WorkbookReplacement::strangerMessage(const std::string& sourcePath, const std::string& targetPath) {
  const std::string source = pathText(sourcePath), target = pathText(targetPath);
  return "Файл «" + source + "» должен быть сохранён под именем «" + target +
         "», но файл с таким именем уже есть; он не перезаписан, а «" + source +
         "» не изменён. Переименуйте или уберите один из них и запустите конвертацию снова.";
}

void WorkbookReplacement::check() {
  if (inspect() == Target::Stranger) throw std::runtime_error(strangerMessage(sourcePath_, targetPath_));
}

void WorkbookReplacement::commit(Spreadsheet& app, RunHost& host) {
  prepare(app);
  std::vector<std::string> warnings;
  try {
    finish(warnings);
  } catch (...) {
    for (const std::string& w : warnings) host.warn(w);
    throw;
  }
  for (const std::string& w : warnings) host.warn(w);
}

WorkbookReplacement::~WorkbookReplacement() { abandon(); }

void WorkbookReplacement::abandon() noexcept {
  if (!prepared_ || finished_) return;
  finished_ = true;
  pending_.reset();
  try {
    files_.remove(temporaryPath_);
    if (journalWritten_) files_.remove(journalPath_);
  } catch (...) {
    // Whatever ended the run is the news; the next run clears the rest.
  }
}

void WorkbookReplacement::prepare(Spreadsheet& app) {
  check();
  saveTemporary(app);
}

void WorkbookReplacement::saveTemporary(Spreadsheet& app) {
  // The journal needs the converted bytes before they take the new name, so
  // the save goes to a temporary of the engine's own pattern, which the next
  // run clears when this one is killed before the rename. A replacement in
  // place needs no journal: one rename over the source is the whole change.
  tag_ = randomTemporaryTag();
  temporaryPath_ = folderOf(targetPath_) + kTemporaryPrefix + tag_ + ".tmp";
  try {
    pending_ = app.saveActiveWorkbookUnflushed(temporaryPath_);
  } catch (const SpreadsheetError& e) {
    // The user knows the file by its new name, not by the temporary's.
    std::string text = e.what();
    const std::string temporary = pathText(temporaryPath_), target = pathText(targetPath_);
    for (std::size_t at; (at = text.find(temporary)) != std::string::npos;) text.replace(at, temporary.size(), target);
    throw SpreadsheetError(text);
  }
  prepared_ = true;
  app.closeActiveWorkbook();
}

// Why the replacements of a run may be finished by several threads at once,
// each while the run goes on converting the designs after it, and every
// state a crash leaves still holds each design once, old or new.
//
// A crash (a kill, or the power failing) keeps what was flushed: a file's
// bytes once the file was, the folder's entries once the folder was. Any
// other change of the folder's entries may be kept or lost, each on its own
// (ext4 keeps them in order, NTFS makes all before a rename durable with it,
// and both are among those states); a file's unflushed bytes may be cut
// short or read as zeros. Per design, whichever thread does it, in order:
//   1. the temporary written (prepare(), the converting thread), then
//      flushed (finish()): its bytes are whole before any name or journal
//      refers to them;
//   2. the journal written and flushed: its bytes are whole, or it is torn,
//      and a torn journal was never followed by a durable rename;
//   3. the folder flushed: the journal's entry is durable before the new
//      name can be, so a kept rename never shows the new file without the
//      journal that proves it this run's own (else it would look like a
//      stranger's beside its source, refused for ever);
//   4. the rename to the new name, and the folder flushed: the new name, and
//      the journal's, are durable before the source can go;
//   5. the source removed, and the folder flushed: the removal is durable
//      while the journal still exists, so a journal lost first never leaves
//      old and new side by side with nothing to tell them apart;
//   6. the journal removed (and journals of earlier runs it replaces).
// A replacement in place needs no journal: the temporary flushed, renamed
// over the source (one atomic step) and the folder flushed.
// A crash before 4 leaves the source as it was; the next run removes the
// temporary and a journal whose new file is missing or other bytes. After 4
// the journal proves the new file; the next run removes the source and then
// the journal, the same steps, and finishing them twice is harmless.
// Several at once are independent: each has its own temporary and journal
// (their tag drawn afresh), and the run never lets two replacements whose
// sources or targets share a name be in flight together, nor checks a
// target while a replacement that could change it is (it finishes those
// first), so what one writes is never what another reads or removes; a
// folder flush of one thread only makes another's changes durable sooner,
// so the order in which their operations interleave changes nothing above.
// A batch (finishTogether) takes its members through 3, 4 and 5 side by
// side: each member's journal is durable before the batch's first flush,
// every rename comes after it and before the second, every removal after
// the second and before the third, so each shared flush is, for every
// member, the flush its own order asks for at that step.
// A design is counted, listed and reported only once its finish() returned,
// i.e. after 5 (or the flush after the rename in place); an abort or an
// error waits for every replacement in flight, so when the run returns each
// design is old or new, and the folder lock is let go only after that.
void WorkbookReplacement::finish(std::vector<std::string>& warnings) {
  writeJournal();
  std::vector<std::vector<std::string>> said;
  std::vector<std::exception_ptr> errors(1);
  finishTogether({this}, said, errors);
  warnings.insert(warnings.end(), said[0].begin(), said[0].end());
  if (errors[0]) std::rethrow_exception(errors[0]);
}

namespace {
// What the user is told when the new file could not be put in place.
std::exception_ptr saveFailure(const std::string& targetPath, const std::exception& cause) {
  return std::make_exception_ptr(
      FileError("Не удалось сохранить книгу «" + pathText(targetPath) + "»: " + reasonOf(cause), errorNumberOf(cause)));
}
}  // namespace

std::exception_ptr WorkbookReplacement::giveUp(const std::exception& cause) {
  // Nothing has taken the new name: the source and any earlier file of
  // that name are as they were.
  pending_.reset();
  finished_ = true;
  for (const std::string& path : {temporaryPath_, journalWritten_ ? journalPath_ : std::string()}) {
    if (path.empty()) continue;
    try {
      files_.remove(path);
    } catch (...) {
      // The save's own failure is the news; the next run clears the rest.
    }
  }
  return saveFailure(targetPath_, cause);
}

void WorkbookReplacement::writeJournal() {
  std::unique_ptr<OutputFile> out = std::move(pending_);
  try {
    if (out) {
      out->flush();
      out->close();
      out.reset();
    }
    if (inPlace_) return;  // the rename over the source is the whole change
    journalPath_ = folderOf(targetPath_) + kTemporaryPrefix + tag_ + ".journal";
    // Hashed as read, a piece at a time: the bytes of several large
    // designs finishing at once are never held.
    auto hashOf = [this](const std::string& path) {
      ContentHasher h;
      files_.readFileInPieces(path, [&h](const std::uint8_t* data, std::size_t size) { h.add(data, size); });
      return hex(h.value());
    };
    const std::string sourceHash = hashOf(sourcePath_);
    const std::string targetHash = hashOf(temporaryPath_);
    Journal j{fileNameOf(sourcePath_), fileNameOf(targetPath_), sourceHash, targetHash};
    const std::string text = journalText(j);
    std::unique_ptr<OutputFile> journal = files_.create(journalPath_, /*exclusive=*/true);
    journalWritten_ = true;
    journal->write(text.data(), text.size());
    journal->flush();
    journal->close();
  } catch (const std::exception& e) {
    out.reset();
    std::rethrow_exception(giveUp(e));
  }
}

void WorkbookReplacement::finishTogether(const std::vector<WorkbookReplacement*>& batch,
                                         std::vector<std::vector<std::string>>& warnings,
                                         std::vector<std::exception_ptr>& errors) {
  const std::size_t n = batch.size();
  warnings.assign(n, {});
  errors.resize(n);
  if (n == 0) return;
  FileSystem& files = batch[0]->files_;
  std::vector<bool> live(n), renamed(n, false), removed(n, false);
  for (std::size_t i = 0; i < n; ++i) live[i] = !errors[i];
  // Flushes, once, each folder that holds a replacement `wants` asks for;
  // a failed flush is the outcome of every such replacement in its folder.
  auto flushFolders = [&](auto wants, auto failed) {
    std::vector<std::string> done;
    for (std::size_t i = 0; i < n; ++i) {
      if (!live[i] || !wants(i)) continue;
      const std::string folder = folderOf(batch[i]->targetPath_);
      if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
      done.push_back(folder);
      try {
        files.flushFolder(folder);
      } catch (const std::exception& e) {
        for (std::size_t k = i; k < n; ++k) {
          if (!live[k] || !wants(k) || folderOf(batch[k]->targetPath_) != folder) continue;
          errors[k] = failed(k, e);
          live[k] = false;
        }
      }
    }
  };

  // The journals' entries must be on the disk before any new name is: a
  // power loss may otherwise keep a rename and lose its journal, and the
  // new file would look like a stranger's beside its source.
  flushFolders([&](std::size_t i) { return !batch[i]->inPlace_; },
               [&](std::size_t i, const std::exception& e) { return batch[i]->giveUp(e); });
  // The rename over the source is atomic for one in place: the source is
  // whole until the one step that replaces it.
  for (std::size_t i = 0; i < n; ++i) {
    if (!live[i]) continue;
    WorkbookReplacement& r = *batch[i];
    try {
      files.rename(r.temporaryPath_, r.targetPath_);
      renamed[i] = true;
      r.finished_ = true;  // its temporary is the new file now: never abandoned
    } catch (const std::exception& e) {
      errors[i] = r.giveUp(e);
      live[i] = false;
    }
  }
  // The new names, and the journals', must be on the disk before any old
  // file goes: a power loss may otherwise keep a removal and lose them.
  // Should that flush fail, the converted workbook bears its new name and
  // the journal proves it this run's own: the next run finishes the rest.
  flushFolders([&](std::size_t i) { return renamed[i]; },
               [&](std::size_t i, const std::exception& e) { return saveFailure(batch[i]->targetPath_, e); });
  for (std::size_t i = 0; i < n; ++i) {
    if (!live[i] || batch[i]->inPlace_) continue;
    WorkbookReplacement& r = *batch[i];
    try {
      files.remove(r.sourcePath_);
      removed[i] = true;
    } catch (const std::exception& e) {
      // The converted design is safe under its new name; an old copy left
      // behind costs the user nothing but tidying up. The journal stays, so
      // that the next run knows the new file for its own and finishes this.
      warnings[i].push_back("Не удалось удалить исходный файл «" + pathText(r.sourcePath_) + "» после конвертации в «" +
                            pathText(r.targetPath_) + "»: " + e.what());
      live[i] = false;
    }
  }
  // A journal removed while its source's removal is not yet durable would,
  // after a power loss, leave old and new side by side with nothing to tell
  // the new one from a stranger's file.
  flushFolders([&](std::size_t i) { return removed[i]; },
               [](std::size_t, const std::exception&) { return std::current_exception(); });
  for (std::size_t i = 0; i < n; ++i) {
    if (!live[i] || !removed[i]) continue;
    WorkbookReplacement& r = *batch[i];
    auto warn = [&warnings, i](const std::string& w) { warnings[i].push_back(w); };
    removeOrWarn(files, r.journalPath_, warn);
    for (const std::string& journal : r.leftoverJournals_) removeOrWarn(files, journal, warn);
  }
}

}  // namespace vexa
