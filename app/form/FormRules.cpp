#include "app/form/FormRules.h"

#include <cstdint>

#include "automation/Codepage.h"

namespace vexa::form {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Decodes one UTF-8 sequence at `at`; malformed bytes stand for themselves so
// that a name from a foreign code page still comes through unchanged.
char32_t decodeAt(const std::string& s, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || at + static_cast<std::size_t>(extra) >= s.size()) {
    length = 1;
    return b;
  }
  char32_t c = b & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    unsigned char t = byte(at + i);
    if ((t & 0xC0) != 0x80) {
      length = 1;
      return b;
    }
    c = (c << 6) | (t & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return c;
}

// Lower case for the letters a program name of this audience can hold:
// Latin, Latin-1 and Cyrillic (code page 1251's letters).
char32_t toLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x490) return 0x491;  // Ґ
  return c;
}

// The last code point of a UTF-8 text (the text is not empty).
char32_t lastCodePoint(const std::string& s) {
  std::size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80 && s.size() - at < 4) --at;
  std::size_t length = 0;
  char32_t c = decodeAt(s, at, length);
  // A broken tail is judged by its last byte alone.
  if (at + length != s.size()) return static_cast<unsigned char>(s.back());
  return c;
}

bool isSeparator(char c, char separator) {
  // Windows takes both slashes; a POSIX name may hold a backslash.
  return c == separator || (separator == '\\' && c == '/');
}

bool isRoot(const std::string& folder, char separator) {
  if (folder.size() == 1) return isSeparator(folder[0], separator);
  return separator == '\\' && folder.size() == 3 && folder[1] == ':' && isSeparator(folder[2], separator);
}

// The folder part of a path without its trailing separator; a root keeps it.
std::string folderPart(const std::string& path, char separator) {
  std::size_t at = std::string::npos;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (isSeparator(path[i], separator)) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) {
    if (separator == '\\' && path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return {};
  }
  std::string withSeparator = path.substr(0, at + 1);
  return isRoot(withSeparator, separator) ? withSeparator : path.substr(0, at);
}

bool isValidFileName(const std::string& name, char separator) {
  if (name.empty()) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (separator == '\\' && (c == '<' || c == '>' || c == '|' || c == '"' || c == '*' || c == '?'))
      return false;
  }
  return true;
}

}  // namespace

std::string programFolderOf(const std::string& executablePath) { return folderOf(executablePath); }

std::string templateMissingText(const std::string& testedPath) {
  return "В каталоге задачи нет образца Vexa для конвертации:\n" + testedPath;
}

std::string errorBoxCaption(const std::string& executableFileName) {
  std::string name = executableFileName;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t length = 0;
    char32_t c = decodeAt(name, at, length);
    if (at == 0 || (length == 1 && c >= 0x80)) {
      out.append(name, at, length);  // the first letter as it stands; stray bytes too
    } else {
      appendUtf8(out, toLower(c));
    }
    at += length;
  }
  return out;
}

std::string errorBoxText(const std::string& message) {
  if (!message.empty() && lastCodePoint(message) > U'.') return message + ".";
  return message;
}

int gaugePercent(int minimum, int maximum, int progress) {
  if (maximum <= minimum) return 0;
  if (progress < minimum) progress = minimum;
  if (progress > maximum) progress = maximum;
  // 64 bits: a large maximum times 100 must not overflow.
  return static_cast<int>((static_cast<std::int64_t>(progress) - minimum) * 100 /
                          (static_cast<std::int64_t>(maximum) - minimum));
}

std::string gaugeText(int minimum, int maximum, int progress) {
  return std::to_string(gaugePercent(minimum, maximum, progress)) + "%";
}

std::string withoutTrailingSeparator(const std::string& folder, char separator) {
  if (folder.empty() || isRoot(folder, separator) || !isSeparator(folder.back(), separator)) return folder;
  return folder.substr(0, folder.size() - 1);
}

std::string quotedIfBlank(const std::string& path) {
  for (char c : path) {
    if (isBlank(c)) return "\"" + path + "\"";
  }
  return path;
}

std::string firstToken(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  std::string token;
  bool quoted = false;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      quoted = !quoted;
    } else if (isBlank(c) && !quoted) {
      break;
    } else {
      token += c;
    }
  }
  return token;
}

std::string yieldedFileName(const std::string& text, FileSystem& files) {
  if (!text.empty() && files.exists(text) && !files.isDirectory(text)) return text;
  return firstToken(text);
}

std::string fileDialogStartFolder(const std::string& text, const std::string& initialFolder,
                                  FileSystem& files, char separator) {
  std::string name = yieldedFileName(text, files);
  if (isValidFileName(name, separator)) {
    std::string folder = folderPart(name, separator);
    if (!folder.empty() && files.isDirectory(folder)) return folder;
  }
  return initialFolder;
}

std::string folderDialogStartFolder(const std::string& text, FileSystem& files, char separator) {
  if (!text.empty() && files.isDirectory(text)) return text;
  return std::string(1, separator);
}

}  // namespace vexa::form
