#pragma once
// The main window drawn with the Windows controls themselves. All behaviour
// is vexa::form::MainVexaConv's; this class only draws and wires.
#include <windows.h>

#include <string>

#include <array>

#include "app/form/FormFit.h"
#include "app/form/FormLayout.h"
#include "app/form/MainVexaConv.h"

namespace vexa::win32 {

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& text);

// Control identifiers (GetDlgItem). IDOK and IDCANCEL are what the dialog
// manager sends for Enter and Esc.
enum : int { kRunId = IDOK, kExitId = IDCANCEL, kFileId = 101, kDirId, kFilenameEditId, kFilenameBrowseId,
             kDirectoryEditId, kDirectoryBrowseId, kGaugeId, kLabelId, kLabelFId };

class Win32Form : public form::FormView {
 public:
  explicit Win32Form(HINSTANCE instance);
  ~Win32Form() override;

  // How the window is drawn: the screen's density and the font's face. The
  // program takes the system's; tests try others.
  struct Look {
    double dpi = 0;        // 0: the screen's
    std::string fontFace;  // empty: the designed one
  };
  // Creates the window and its controls, hidden; the handlers go to `logic`.
  void create(form::MainVexaConv& logic);
  void create(form::MainVexaConv& logic, const Look& look);
  void show(int how);
  int messageLoop();
  HWND window() const { return window_; }

  // FormView
  std::string directoryText() override;
  void setDirectoryText(const std::string& text) override;
  std::string filenameText() override;
  void setFilenameInitialFolder(const std::string& folder) override;
  bool rbFileChecked() override;
  void setRbFileChecked(bool checked) override;
  void setFilenameText(const std::string& text) override;
  void setFilenameVisible(bool visible) override;
  void setDirectoryVisible(bool visible) override;
  bool bbRunEnabled() override;
  void setBbRunEnabled(bool enabled) override;
  void setBbExitEnabled(bool enabled) override;
  void setBbExitCaption(const std::string& caption) override;
  void setLabelF(const std::string& text) override;
  void setGaugeMaximum(int maximum) override;
  void setGaugeProgress(int progress) override;
  void setWaitCursor(bool wait) override;
  void processPendingEvents() override;
  void showStartupError(const std::string& text) override;
  void showErrorBox(const std::string& caption, const std::string& text) override;
  void showInformation(const std::string& caption, const std::string& text) override;
  void endProgram() override;

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK gaugeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR self);
  static LRESULT CALLBACK editProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR self);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void command(int id, int code);
  void dropFiles(HDROP drop);
  void paintGauge(HWND gauge, HDC dc);
  void browseFile();
  void browseFolder();
  bool dispatchOne(MSG& message);  // false on WM_QUIT
  int scaled(int pixels) const;
  // Places the controls for their texts; the window's outer size for them.
  SIZE fitControls();
  HFONT makeFont() const;
  // A new density (the window moved to another monitor); `suggested` is
  // where the system would put the window.
  void rescale(double dpi, const RECT& suggested);
  void fitLabel(HWND label);
  SIZE textExtent(const std::string& text) const;
  // The size a button of common controls 6 says it needs for `text`; zero
  // where the control cannot say.
  SIZE idealSize(HWND control, const std::string& text) const;

  HINSTANCE instance_;
  form::MainVexaConv* logic_ = nullptr;
  HWND window_ = nullptr;
  HFONT font_ = nullptr;
  std::string fontFace_;
  HICON okGlyph_ = nullptr;
  HICON cancelGlyph_ = nullptr;
  double dpi_ = 96;
  form::FormFit fit_;
  std::array<HWND, form::kControlCount> handles_{};  // in kControls' order
  HWND label2_ = nullptr, labelF_ = nullptr, label1_ = nullptr, gauge_ = nullptr;
  HWND bbRun_ = nullptr, bbExit_ = nullptr, rbFile_ = nullptr, rbDir_ = nullptr;
  HWND filenameEdit_ = nullptr, filenameBrowse_ = nullptr, directoryEdit_ = nullptr, directoryBrowse_ = nullptr;
  std::string filenameInitialFolder_;
  int gaugeMaximum_ = 0;
  int gaugeProgress_ = 0;
  bool waitCursor_ = false;
  bool focusLent_ = false;  // Run's focus went to Exit for a run
};

}  // namespace vexa::win32
