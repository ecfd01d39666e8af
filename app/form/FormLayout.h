#pragma once
// The window as designed: caption, size, font and the ten controls in
// creation order, in pixels at 96 dpi. Both toolkits lay the form out from it.
#include <array>

namespace vexa::form {

inline constexpr const char* kFormClass = "TForm1";
inline constexpr const char* kFormName = "Form1";
inline constexpr const char* kFormCaption = "Конвертер Vexa v 4.00 - 4.03";
inline constexpr int kFormWidth = 444;  // outer size, frame included
inline constexpr int kFormHeight = 106;
inline constexpr int kDesignDpi = 96;
inline constexpr const char* kFontFamily = "MS Sans Serif";
inline constexpr int kFontPixelHeight = 11;  // 8 point at 96 dpi

inline constexpr const char* kRunCaption = "Запустить";
inline constexpr const char* kExitCaption = "Выход";
inline constexpr const char* kAbortCaption = "Прервать";

inline constexpr const char* kOpenDialogTitle = "Список";
inline constexpr const char* kOpenDialogFilter = "Файлы Excel|*.xls";
inline constexpr const char* kOpenDialogDefaultExtension = "*.xls";
inline constexpr const char* kFolderDialogTitle = "Select Directory";
inline constexpr const char* kStartupErrorCaption = "Error";

enum class ControlKind { Label, Gauge, OkButton, CancelButton, FilenameEdit, RadioButton, DirectoryEdit };

struct ControlSpec {
  const char* name;
  ControlKind kind;
  int left, top, width, height;
  const char* text;  // at design time
};

inline constexpr std::array<ControlSpec, 10> kControls{{
    {"Label2", ControlKind::Label, 4, 57, 80, 13, "Текущий файл :"},
    {"LabelF", ControlKind::Label, 86, 57, 36, 13, ""},  // grows with its text
    {"Gauge", ControlKind::Gauge, 6, 31, 427, 16, ""},
    {"Label1", ControlKind::Label, 5, 0, 72, 13, "конвертируем"},
    {"bbRun", ControlKind::OkButton, 250, 51, 90, 25, kRunCaption},
    {"FilenameEdit", ControlKind::FilenameEdit, 110, 5, 323, 21, ""},
    {"rbFile", ControlKind::RadioButton, 59, 13, 46, 17, "файл"},
    {"rbDir", ControlKind::RadioButton, 5, 13, 50, 17, "папку"},
    {"bbExit", ControlKind::CancelButton, 344, 51, 90, 25, kExitCaption},
    {"DirectoryEdit", ControlKind::DirectoryEdit, 110, 5, 323, 21, ""},
}};

inline constexpr std::array<const char*, 6> kTabOrder{
    {"bbRun", "FilenameEdit", "rbFile", "rbDir", "bbExit", "DirectoryEdit"}};

// A design-time length on a screen of the given logical density.
inline int scaled(int pixels, double dpi) {
  double v = pixels * dpi / kDesignDpi;
  return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5);
}

}  // namespace vexa::form
