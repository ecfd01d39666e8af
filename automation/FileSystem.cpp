#include "automation/FileSystem.h"

#include <cerrno>
#include <cstring>

namespace vexa {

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

}  // namespace vexa
