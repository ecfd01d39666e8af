/*
 * Helpers behind the file-system seam: they split paths, word errno values, serve reads from
 * memory, and make and recognise temporary names. randomTemporaryTag() and hasTemporaryName()
 * share one tag length and one alphabet, so a change to either must reach both. The default
 * status() is put together from the virtual exists() and isDirectory(), so it reports what the
 * derived class answers.
 */
#include "automation/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "automation/Codepage.h"

namespace vexa {

namespace {
constexpr std::size_t kTemporaryTagLength = 10;
}  // namespace

char pathSeparator() {
#ifdef _WIN32
  return '\\';
#else
  return '/';
#endif
}

static std::size_t lastSeparator(const std::string& path) {
#ifdef _WIN32
  return path.find_last_of("\\/");
#else
  return path.rfind('/');
#endif
}

std::string folderOf(const std::string& path) {
  std::size_t at = lastSeparator(path);
  // The separator stays with the folder, so folder plus file name gives the path back: "a/b.xls"
  // splits into "a/" and "b.xls". A bare name gives an empty folder.
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string fileNameOf(const std::string& path) {
  std::size_t at = lastSeparator(path);
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string describeErrno(int e) {
  switch (e) {
    case ENOENT: return "нет такого файла или каталога";
    case EACCES: return "доступ запрещён";
    case EPERM: return "операция не позволена";
    case ENOSPC: return "на устройстве не осталось места";
#ifdef EDQUOT
    case EDQUOT: return "превышена дисковая квота";
#endif
    case EROFS: return "файловая система доступна только для чтения";
    case EEXIST: return "файл уже существует";
    case EISDIR: return "это каталог";
    case ENOTDIR: return "это не каталог";
    case ENAMETOOLONG: return "слишком длинное имя файла";
    case EIO: return "ошибка ввода-вывода";
    case EMFILE:
    case ENFILE: return "открыто слишком много файлов";
    case EBUSY: return "устройство или ресурс занято";
    case EXDEV: return "перемещение между устройствами невозможно";
    case ENOMEM: return "недостаточно памяти";
    case EINVAL: return "недопустимый аргумент";
    case 0: return "неизвестная ошибка";
    default: return std::string("системная ошибка ") + std::to_string(e) + " (" + std::strerror(e) + ")";
  }
}

FileError fileCutShort(const std::string& path) {
  return FileError("Не удалось прочитать файл «" + pathText(path) + "»: он стал короче, чем был при открытии");
}

void BytesInputFile::read(std::uint64_t offset, void* into, std::size_t size) {
  // The offset is checked first so that the subtraction cannot wrap, as offset + size could. With
  // 10 bytes, offset 8 and size 3 throws because 3 > 2, while offset 10 and size 0 passes.
  if (offset > bytes_.size() || size > bytes_.size() - offset) throw fileCutShort(path_);
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  if (size != 0) std::memcpy(into, bytes_.data() + offset, size);
}

FileStatus FileSystem::status(const std::string& path) {
  FileStatus s;
  s.exists = exists(path);
  s.isDirectory = s.exists && isDirectory(path);
  return s;
}

std::unique_ptr<FolderLock> FileSystem::lockFolder(const std::string&) { return std::make_unique<FolderLock>(); }

std::string randomTemporaryTag() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = [] {
    std::random_device rd;
    return rd() ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  // One generator per tag, seeded apart by the counter: two saves of one run
  // never draw the same name, and two processes in one folder rarely do
  // (a clash is met by exclusive creation).
  std::mt19937 gen(seed + 104729u * counter.fetch_add(1));
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag;
  for (std::size_t i = 0; i < kTemporaryTagLength; ++i) tag += digits[gen() % 36];
  return tag;
}

bool hasTemporaryName(const std::string& name, const std::string& suffix) {
  const std::string prefix = kTemporaryPrefix;
  // Checking the exact length first keeps every index below in range: for ".tmp" it is 11 + 10 + 4
  // = 25. It also keeps out kFolderLockName, which has only 15 characters.
  if (name.size() != prefix.size() + kTemporaryTagLength + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + kTemporaryTagLength; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace vexa
