/*
 * Turns what is known of a file or folder into Russian refusals. The two message functions only
 * build text for the caller to use, while the checks return silently when the file may be
 * converted and throw std::runtime_error when it may not. The caller obtains the FileStatus and
 * passes it in; only checkOtherNames goes to the file system itself. Nothing is kept between
 * calls, so the map of files already seen belongs to the caller, who must fill it.
 */
#include "conversion/FileChecks.h"

#include <stdexcept>

#include "automation/Codepage.h"
#include "conversion/ConversionRun.h"

namespace vexa {
namespace {

// Trailing separators are cut for display, so "designs//" reads "designs". A lone "/" and a
// three-character drive root such as "C:/" keep theirs, since without it they would name something
// else.
std::string shown(const std::string& path) {
  std::string text = pathText(path);
  while (text.size() > 1 && (text.back() == '/' || text.back() == pathSeparator()) &&
         !(text.size() == 3 && text[1] == ':'))
    text.pop_back();
  // An empty folder text means the current folder, and empty quotation marks would tell the user
  // nothing.
  return text.empty() ? "." : text;
}

constexpr const char kReplacementCharacter[] = "\xEF\xBF\xBD";

}  // namespace

std::string folderBusyMessage(const std::string& folder) {
  return "В папке «" + shown(folder) +
         "» уже идёт другая конвертация (в другом окне, в командной строке или на другом компьютере). "
         "Дождитесь её окончания и запустите конвертацию снова; ничего не изменено.";
}

std::string folderNotWritableMessage(const std::string& folder, const std::string& design, const FileError& error) {
  std::string reason = describeErrno(error.errorNumber());
  std::string head = design.empty() ? "Книги папки «" + shown(folder) + "» нельзя преобразовать: в эту папку"
                                    : "Книгу «" + shown(design) + "» нельзя преобразовать: в её папку «" +
                                          shown(folder) + "»";
  return head + " не удаётся записать (" + reason + "). Ничего не изменено.";
}

void checkDesignFile(const std::string& path, const FileStatus& status) {
  const std::string name = "Книга «" + shown(path) + "»";
  // Comes before the existence test, so a link is refused whatever the status says about its
  // target.
  if (status.symbolicLink)
    throw std::runtime_error(name +
                             " — символическая ссылка; такие книги не преобразуются: замена ссылки оставила бы "
                             "файл, на который она указывает, прежним. Преобразуйте сам этот файл; ничего не "
                             "изменено.");
  if (!status.exists) return;  // opening it says why
  if (status.readOnly)
    throw std::runtime_error(name +
                             " доступна только для чтения и не преобразована. Снимите с файла пометку «только "
                             "для чтения» и запустите конвертацию снова; ничего не изменено.");
  if (status.inUse)
    throw std::runtime_error(name +
                             " открыта в другой программе (например, в Excel) и не преобразована. Закройте её "
                             "там и запустите конвертацию снова; ничего не изменено.");
}

static std::runtime_error twoNamesError(const std::string& a, const std::string& b) {
  return std::runtime_error("Книги «" + shown(a) + "» и «" + shown(b) +
                            "» — два имени одного файла (жёсткие ссылки); после конвертации одной другая "
                            "осталась бы её старой копией. Оставьте одно имя и запустите конвертацию снова; "
                            "ничего не изменено.");
}

void checkNamesOfOneFile(const std::map<std::string, FileStatus>& seen, const std::string& path,
                         const FileStatus& status) {
  // A file with a single link has no second name, so the search through the map is spared.
  if (status.links < 2) return;
  // The path must not be in the map yet: its own entry would match and be reported as a second
  // name.
  for (const auto& [other, otherStatus] : seen)
    if (status.sameFileAs(otherStatus)) throw twoNamesError(other, path);
}

void checkOtherNames(FileSystem& files, const std::string& path, const FileStatus& status) {
  const std::string folder = folderOf(path);
  for (const DirectoryEntry& entry : files.list(folder)) {
    // The design's own entry is passed over because it would always match itself.
    if (entry.isDirectory || !matchesWorkbookPattern(entry.name) || entry.name == fileNameOf(path)) continue;
    if (files.status(folder + entry.name).sameFileAs(status)) throw twoNamesError(path, folder + entry.name);
  }
}

void checkNewName(const std::string& sourcePath, const std::string& newFileName) {
  const std::string oldName = fileNameOf(sourcePath);
  // Both conditions are needed: an old name that is valid UTF-8 may itself contain U+FFFD, and
  // then the character is no sign of a failed decoding.
  if (isValidUtf8(oldName) || newFileName.find(kReplacementCharacter) == std::string::npos) return;
  throw std::runtime_error("Имя книги «" + shown(sourcePath) +
                           "» не читается ни как UTF-8, ни в кодовой странице 1251: новое имя вышло бы с "
                           "испорченными буквами. Переименуйте файл и запустите конвертацию снова.");
}

}  // namespace vexa
