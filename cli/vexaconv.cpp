// vexaconv: the window's conversion run behind a command line, for many
// folders, for scripts and for machines without a screen.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/form/FormRules.h"
#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "automation/Variant.h"
#include "conversion/ConversionRun.h"
#include "conversion/RunHost.h"
#include "platform/Allocator.h"

#ifdef VEXA_BENCH_SLOW_DISK
#include <cstdlib>

#include "bench/SlowFileSystem.h"
#endif

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#if __has_include("automation/excel/ExcelSpreadsheet.h")
#include "automation/excel/ExcelSpreadsheet.h"
#define VEXA_HAVE_EXCEL 1
#endif
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#ifndef VEXA_VERSION
#define VEXA_VERSION "0"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Written by the signal handler, read at the run's checkpoints: the same
// request the window's Abort button makes.
volatile std::sig_atomic_t gAbortSignal = 0;
bool gStderrIsTerminal = false;

extern "C" void onAbortSignal(int sig) {
#ifdef _WIN32
  // The C runtime here resets a handler before calling it; a second Ctrl+C
  // must not kill the program in the middle of a save.
  std::signal(sig, onAbortSignal);
#else
  (void)sig;
  // Said at once, not at the checkpoint: opening or saving a large workbook
  // can take a while. write() is safe here; stdio is not. On a terminal the
  // progress line has no line end of its own.
  if (!gAbortSignal) {
    static const char kLine[] = "\nПрерывание: работа остановится после текущего шага.\n";
    const char* text = gStderrIsTerminal ? kLine : kLine + 1;
    ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
  }
#endif
  gAbortSignal = 1;
}

void installAbortHandlers() {
#ifdef _WIN32
  std::signal(SIGINT, onAbortSignal);
  std::signal(SIGTERM, onAbortSignal);
#else
  struct sigaction action {};
  action.sa_handler = onAbortSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: a signal must never turn into a failed read or write of a design.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    // A signal ignored on entry stays ignored: the shell does that to
    // background jobs so that Ctrl+C meant for the foreground spares them.
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
#endif
}

fs::path toPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string fromPath(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// The folder of the executable with its trailing separator, as the window
// finds the template: not the working folder, not argv[0].
std::string programFolder() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  fs::path exe(buffer);
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
#endif
  return vexa::form::programFolderOf(fromPath(exe));
}

bool stderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

int terminalColumns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

std::string formatSeconds(double seconds) {
  char buffer[64];
  if (seconds < 60) {
    std::snprintf(buffer, sizeof buffer, "%.1f с", seconds);
  } else {
    long whole = static_cast<long>(seconds + 0.5);
    std::snprintf(buffer, sizeof buffer, "%ld мин %02ld с", whole / 60, whole % 60);
  }
  std::string s = buffer;
  // Russian writes a decimal comma.
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

// Shows a run on stderr: on a terminal one line redrawn in place, in a log
// one line per workbook, so that a log never fills with bars.
class ConsoleHost : public vexa::RunHost {
 public:
  explicit ConsoleHost(bool terminal) : terminal_(terminal) {}

  void runStarted() override { started_ = std::chrono::steady_clock::now(); }
  void runEnded() override {
    finishLine();
    abortSeen_ = abortSeen_ || gAbortSignal != 0;
    gAbortSignal = 0;
  }
  void showCurrentFile(const std::string& fileName) override {
    current_ = fileName;
    ++index_;
    if (terminal_) {
      redraw();
    } else {
      std::string line = "[" + std::to_string(index_);
      if (maximum_ > 0) line += "/" + std::to_string(maximum_ / 6);
      line += "] " + fileName + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  void setProgressMaximum(int maximum) override {
    maximum_ = maximum;
    progress_ = 0;
  }
  void setProgress(int progress) override {
    progress_ = progress;
    if (terminal_ && index_ > 0) redraw();
  }
  void processPendingEvents() override {}
  bool abortRequested() override {
    if (gAbortSignal) abortSeen_ = true;
    return gAbortSignal != 0;
  }
  // The run passes on the application's notes too (formulas it could not recompute).
  void warn(const std::string& text) override { message("предупреждение: " + text); }
  void designConverted(const vexa::DesignReport& report) override {
    ++designs_;
    if (!report.dryRun) return;
    // The plan goes to stdout, the progress to stderr: a plan can be saved
    // to a file while the progress stays on the screen.
    std::string block = "«" + report.oldName + "» → «" + report.newName + "»\n";
    block += "    код класса: " + report.classCode + "\n";
    block += "    судно: " + report.vesselName + "\n";
    block += std::string("    версия 4: ") + (report.version4 ? "да" : "нет") + "\n";
    block += "    строка списка флота: " +
             (report.listed ? report.fleetLine : std::string("— (одна книга: список флота не пишется)")) + "\n";
    clearLine();  // stdout and stderr may share the terminal
    std::fputs(block.c_str(), stdout);
    std::fflush(stdout);
    if (terminal_) redraw();
  }
  void entrySkipped(const std::string& path, const std::string& reason) override {
    message("пропущено: " + vexa::fileNameText(vexa::fileNameOf(path)) + " — " + reason);
  }

  bool abortSeen() const { return abortSeen_; }
  int designs() const { return designs_; }  // converted, or planned in a dry run
  double elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  // Ends the progress line so that what follows starts on a line of its own.
  void finishLine() {
    if (lineShown_) std::fputs("\n", stderr);
    lineShown_ = false;
    std::fflush(stderr);
  }

 private:
  void clearLine() {
    if (lineShown_) std::fputs(("\r" + std::string(lineWidth_, ' ') + "\r").c_str(), stderr);
    std::fflush(stderr);
    lineShown_ = false;
  }

  void message(const std::string& text) {
    clearLine();
    std::fputs((text + "\n").c_str(), stderr);
    if (terminal_ && index_ > 0) redraw();
    std::fflush(stderr);
  }

  void redraw() {
    int percent = vexa::form::gaugePercent(0, maximum_, progress_);  // as the window's gauge shows it
    constexpr int kBar = 30;
    int filled = percent * kBar / 100;  // the gauge's percentage is held between 0 and 100
    char head[16];
    std::snprintf(head, sizeof head, "%3d%% [", percent);
    std::string line = head;
    line += std::string(filled, '#') + std::string(kBar - filled, '-') + "] ";
    // Cut the name to the terminal's width by characters, never inside one,
    // so that the line never wraps and "\r" keeps redrawing it in place.
    std::u32string name = vexa::utf8ToU32(current_);
    int room = terminalColumns() - 1 - static_cast<int>(line.size());
    if (room < 0) room = 0;
    if (static_cast<int>(name.size()) > room) {
      name = room > 0 ? name.substr(0, room - 1) + U"…" : U"";
    }
    line += vexa::u32ToUtf8(name);
    int width = static_cast<int>(vexa::utf8ToU32(line).size());
    std::string pad = width < lineWidth_ ? std::string(lineWidth_ - width, ' ') : "";
    std::fputs(("\r" + line + pad).c_str(), stderr);
    std::fflush(stderr);
    lineWidth_ = width;
    lineShown_ = true;
  }

  bool terminal_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string current_;
  int index_ = 0;
  int maximum_ = 0;
  int progress_ = 0;
  bool lineShown_ = false;
  int lineWidth_ = 0;
  bool abortSeen_ = false;
  int designs_ = 0;
};

const char* kHelp =
    "Использование: vexaconv [ПАРАМЕТРЫ] ПУТЬ\n"
    "\n"
    "Преобразует проекты Vexa версий до 4.00 в формат версии 4.03.\n"
    "ПУТЬ — папка (преобразуются все книги *.xls в ней и записывается список\n"
    "флота «Флот.Ini») или одна книга .xls.\n"
    "Каждая книга заменяется преобразованной под нормализованным именем.\n"
    "\n"
    "Параметры:\n"
    "  --template ФАЙЛ  образец версии 4.03 (по умолчанию M-Vexa403.xls\n"
    "                   в папке программы)\n"
    "  --dry-run        только показать, что было бы сделано: старое и новое\n"
    "                   имя, код класса, название судна, версию 4 и строку\n"
    "                   списка флота; на диске ничего не меняется\n"
#ifdef VEXA_HAVE_EXCEL
    "  --engine ИМЯ     embedded — встроенный движок (по умолчанию),\n"
    "                   excel — установленный Microsoft Excel\n"
#else
    "  --engine ИМЯ     embedded — встроенный движок (единственный здесь;\n"
    "                   excel доступен только в Windows)\n"
#endif
    "  --jobs N         сколько проектов преобразовывать одновременно\n"
    "                   (по умолчанию — по числу процессоров; 1 — по одному;\n"
    "                   с движком excel всегда 1)\n"
    "  --help           эта справка\n"
    "  --version        версия программы\n"
    "\n"
    "Ctrl+C прерывает работу после текущего шага: каждый проект остаётся\n"
    "либо прежним, либо преобразованным.\n"
    "\n"
    "Код завершения: 0 — работа окончена (в том числе прервана пользователем),\n"
    "1 — работу остановила ошибка, 2 — неверные параметры.\n";

struct Options {
  std::string templatePath;
  bool dryRun = false;
  bool excel = false;
  int jobs = 0;  // 0: one per processor
  std::string path;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns no options when --help or --version has been answered.
std::optional<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool havePath = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const std::string& name) -> std::string {
      if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0)
        return a.substr(name.size() + 1);
      if (i + 1 >= args.size()) throw UsageError("для параметра " + name + " не указано значение");
      return args[++i];
    };
    auto is = [&](const std::string& name) { return a == name || a.rfind(name + "=", 0) == 0; };
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (a == "--help" || a == "-h")) {
      std::fputs(kHelp, stdout);
      return std::nullopt;
    } else if (!optionsEnded && a == "--version") {
      std::fputs("vexaconv " VEXA_VERSION "\n", stdout);
      return std::nullopt;
    } else if (!optionsEnded && is("--template")) {
      options.templatePath = value("--template");
      if (options.templatePath.empty()) throw UsageError("для параметра --template указано пустое имя");
    } else if (!optionsEnded && is("--jobs")) {
      std::string text = value("--jobs");
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024)
        throw UsageError("для параметра --jobs нужно целое число от 1 до 1024, а не «" + text + "»");
      options.jobs = static_cast<int>(n);
    } else if (!optionsEnded && a == "--dry-run") {
      options.dryRun = true;
    } else if (!optionsEnded && is("--engine")) {
      std::string engine = value("--engine");
      if (engine == "excel") {
#ifdef VEXA_HAVE_EXCEL
        options.excel = true;
#else
        throw UsageError("движок excel доступен только в Windows");
#endif
      } else if (engine != "embedded") {
        throw UsageError("неизвестный движок «" + engine + "» (возможны embedded, excel)");
      }
    } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      throw UsageError("неизвестный параметр «" + a + "»");
    } else if (havePath) {
      throw UsageError("указано больше одного пути: «" + options.path + "» и «" + a + "»");
    } else {
      if (a.empty()) throw UsageError("указан пустой путь");
      options.path = a;
      havePath = true;
    }
  }
  if (!havePath) throw UsageError("не указан путь к папке или книге");
  return options;
}

// Absolute and free of "." and "..": the run forms paths by concatenation and
// must recognise the template when a folder run meets it.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(toPath(path)), ec);
  if (ec) p = fs::absolute(toPath(path)).lexically_normal();
  std::string s = fromPath(p);
  while (s.size() > 1 && s.back() == vexa::pathSeparator() && !(s.size() == 3 && s[1] == ':')) s.pop_back();
  return s;
}

// The same for a design, but for its own name: a design that is a link must
// reach the run as the link, which the run refuses, not as the file it leads
// to in a folder the user did not name.
std::string absoluteFilePath(const std::string& path) {
  fs::path p = fs::absolute(toPath(path)).lexically_normal();
  if (!p.has_filename() || p.filename() == "..") return absolutePath(path);
  std::string folder = absolutePath(fromPath(p.parent_path()));
  if (folder.empty() || folder.back() != vexa::pathSeparator()) folder += vexa::pathSeparator();
  return folder + fromPath(p.filename());
}

// What was done before the error, then the error's text as the window's
// standard error box shows it, last, where a script looks for the reason.
void reportError(ConsoleHost& host, const Options& options, const std::string& text) {
  host.finishLine();
  std::string done = options.dryRun ? "Пробный прогон остановлен ошибкой; проверено проектов до неё: "
                                    : "Работа остановлена ошибкой; преобразовано проектов до неё: ";
  std::fputs((done + std::to_string(host.designs()) + ".\n" + text + "\n").c_str(), stderr);
}

// The machine's file system; the bench's build of this program puts a delay
// on every flush (VEXA_BENCH_FLUSH_DELAY_MS) to stand for a slow disk.
vexa::FileSystem& runFileSystem() {
#ifdef VEXA_BENCH_SLOW_DISK
  const char* ms = std::getenv("VEXA_BENCH_FLUSH_DELAY_MS");
  static vexa::bench::SlowFileSystem slow(
      vexa::localFileSystem(), std::chrono::microseconds(static_cast<long>(1000 * std::atof(ms ? ms : "0"))));
  return slow;
#else
  return vexa::localFileSystem();
#endif
}

int convert(const Options& options) {
  vexa::FileSystem& files = runFileSystem();
  // Told before anything else, as typed: a path that is not there is no
  // workbook, and no run is started for it.
  std::string path = absolutePath(options.path);
  if (!files.exists(path)) {
    std::fputs(("Нет такого файла или папки: «" + options.path + "».\n").c_str(), stderr);
    return kExitError;
  }

  std::string templatePath = options.templatePath.empty() ? programFolder() + vexa::kTemplateFileName
                                                          : absolutePath(options.templatePath);
  if (!files.exists(templatePath) || files.isDirectory(templatePath)) {
    // The window's start-up check, word for word, then what to do about it.
    std::string text = vexa::form::templateMissingText(templatePath) + "\n";
    if (options.templatePath.empty())
      text += "Без параметра --template образец ищется только в папке программы.\n"
              "Положите туда образец Vexa 4.03 «" + std::string(vexa::kTemplateFileName) +
              "» или укажите его: vexaconv --template ФАЙЛ ПУТЬ\n";
    else
      text += "Проверьте путь в параметре --template: «" + options.templatePath + "».\n";
    std::fputs(text.c_str(), stderr);
    return kExitError;
  }

  vexa::RunRequest request;
  request.oneFile = !files.isDirectory(path);
  if (request.oneFile)
    request.fileName = absoluteFilePath(options.path);
  else
    request.folderText = path;
  request.templatePath = templatePath;
  request.dryRun = options.dryRun;
  request.commitsInFlight = vexa::kDefaultCommitsInFlight;
  // Excel takes seconds a design: a batch would hold designs converted long
  // ago back from the count.
  if (options.excel) request.commitBatch = 1;
  // The Excel engine is one application on this thread: one design at a time.
  request.jobs = options.excel ? 1 : options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());

  vexa::Locale locale = vexa::Locale::system();
  gStderrIsTerminal = stderrIsTerminal();
  ConsoleHost host(gStderrIsTerminal);
  vexa::EmbeddedLauncher embedded(files, locale);
  vexa::SpreadsheetLauncher* engine = &embedded;
#ifdef VEXA_HAVE_EXCEL
  // COM for this thread for the whole run, as the window holds it.
  std::optional<vexa::ComApartment> apartment;
  vexa::ExcelLauncher excel;
  if (options.excel) {
    apartment.emplace();
    engine = &excel;
  }
#endif

  installAbortHandlers();
  vexa::RunSummary summary;
  try {
    summary = vexa::runConversion(request, host, *engine, files, locale);
  } catch (const std::exception& e) {
    reportError(host, options, vexa::form::errorBoxText(e.what()));
    return kExitError;
  } catch (...) {
    reportError(host, options, "Неизвестная ошибка.");
    return kExitError;
  }
  host.finishLine();

  std::string text;
  if (summary.aborted || host.abortSeen()) text += "Прервано пользователем.\n";
  if (options.dryRun) text += "Пробный прогон: на диске ничего не изменено.\n";
  text += (options.dryRun ? "Проектов к преобразованию: " : "Преобразовано проектов: ") +
          std::to_string(summary.converted) + ", пропущено: " + std::to_string(summary.skipped) +
          ", время: " + formatSeconds(host.elapsedSeconds()) + ".\n";
  std::fputs(text.c_str(), stderr);
  // An abort ends the run as the window's Abort button does: a normal end.
  return kExitOk;
}

int run(const std::vector<std::string>& args) {
  std::optional<Options> options;
  try {
    options = parseOptions(args);
  } catch (const UsageError& e) {
    std::fputs(("vexaconv: " + std::string(e.what()) + "\nСправка: vexaconv --help\n").c_str(), stderr);
    return kExitUsage;
  }
  if (!options) return kExitOk;
  return convert(*options);
}

}  // namespace

#ifdef _WIN32
// The console's code page and argv would lose every character outside the
// ANSI code page; the program speaks UTF-8 inside.
int main() {
  vexa::tuneAllocator();
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(fromPath(fs::path(wide[i])));
  LocalFree(wide);
  return run(args);
}
#else
int main(int argc, char** argv) {
  vexa::tuneAllocator();
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
