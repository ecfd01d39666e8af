// The native window's wiring: the Windows controls reach the shared
// behaviour and show its states. Needs a display (the stage runs this
// program under xvfb-run); without one the window cannot be made and the
// tests skip.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <string>

#include "app/form/MainVexaConv.h"
#include "app/win32/Win32Form.h"
#include "automation/FileSystem.h"
#include "tests/windows/FakeExcel.h"
#include "tests/windows/TempFolder.h"

namespace {

std::string text(HWND control) {
  wchar_t buffer[1024];
  int n = GetWindowTextW(control, buffer, 1024);
  return fake::utf8(std::wstring(buffer, static_cast<std::size_t>(n > 0 ? n : 0)));
}

class NativeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    program.touch("M-Vexa403.xls");
    view.create(form);
    if (!view.window()) GTEST_SKIP() << "no display for a window";
    ASSERT_TRUE(form.FormCreate());
    view.show(SW_SHOWNORMAL);
  }
  HWND item(int id) { return GetDlgItem(view.window(), id); }
  // A key as the user presses it on the focused control, through the message loop.
  void press(WPARAM key) {
    HWND target = GetFocus() ? GetFocus() : view.window();
    PostMessageW(target, WM_KEYDOWN, key, 1);
    PostMessageW(target, WM_KEYUP, key, 0xC0000001);
    view.processPendingEvents();
  }
  bool visible(int id) { return IsWindowVisible(item(id)) != FALSE; }

  fake::TempFolder program{"window"};
  vexa::win32::Win32Form view{GetModuleHandleW(nullptr)};
  int runs = 0;
  vexa::RunRequest seen;
  std::function<void(vexa::RunHost&)> during = [](vexa::RunHost&) {};
  vexa::form::MainVexaConv form{view, vexa::localFileSystem(),
                                [this](const vexa::RunRequest& r, vexa::RunHost& host) {
                                  ++runs;
                                  seen = r;
                                  host.runStarted();
                                  during(host);
                                  vexa::RunSummary s;
                                  s.aborted = host.abortRequested();
                                  host.runEnded();
                                  return s;
                                },
                                program.path() + "vexaconv-gui.exe"};
};

TEST_F(NativeWindow, StartsIdleInFolderModeWithTheProgramFolder) {
  EXPECT_EQ(text(view.window()), "Конвертер Vexa v 4.00 - 4.03");
  EXPECT_EQ(text(item(vexa::win32::kDirectoryEditId)), program.path());
  EXPECT_EQ(text(item(vexa::win32::kLabelFId)), "");
  EXPECT_EQ(text(item(vexa::win32::kRunId)), "Запустить");
  EXPECT_EQ(text(item(vexa::win32::kExitId)), "Выход");
  EXPECT_TRUE(visible(vexa::win32::kDirectoryEditId));
  EXPECT_FALSE(visible(vexa::win32::kFilenameEditId));
  EXPECT_EQ(SendMessageW(item(vexa::win32::kDirId), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(GetWindowLongPtrW(item(vexa::win32::kRunId), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(GetWindowLongPtrW(item(vexa::win32::kGaugeId), GWL_STYLE) & PBS_SMOOTH, PBS_SMOOTH);
}

TEST_F(NativeWindow, TheRadioButtonsSwitchTheFieldAndKeepBothTexts) {
  SetWindowTextW(item(vexa::win32::kFilenameEditId), L"C:\\Проекты\\ВВ-1999 Варяг.xls");
  SendMessageW(item(vexa::win32::kFileId), BM_CLICK, 0, 0);
  EXPECT_TRUE(visible(vexa::win32::kFilenameEditId));
  EXPECT_TRUE(visible(vexa::win32::kFilenameBrowseId));
  EXPECT_FALSE(visible(vexa::win32::kDirectoryEditId));
  EXPECT_FALSE(visible(vexa::win32::kDirectoryBrowseId));
  SendMessageW(item(vexa::win32::kDirId), BM_CLICK, 0, 0);
  EXPECT_FALSE(visible(vexa::win32::kFilenameEditId));
  EXPECT_TRUE(visible(vexa::win32::kDirectoryEditId));
  EXPECT_EQ(text(item(vexa::win32::kFilenameEditId)), "C:\\Проекты\\ВВ-1999 Варяг.xls");
  EXPECT_EQ(text(item(vexa::win32::kDirectoryEditId)), program.path());
}

TEST_F(NativeWindow, EnterRunsEscAbortsAndTheWindowComesBackIdle) {
  SetWindowTextW(item(vexa::win32::kDirectoryEditId), fake::wide(program.path() + "Флот").c_str());
  bool checked = false;
  during = [&](vexa::RunHost& host) {
    // Running: Run disabled, Exit captioned for aborting, the focus off Run.
    EXPECT_FALSE(IsWindowEnabled(item(vexa::win32::kRunId)));
    EXPECT_EQ(text(item(vexa::win32::kExitId)), "Прервать");
    EXPECT_NE(GetFocus(), item(vexa::win32::kRunId));
    host.setProgressMaximum(12);
    host.setProgress(3);
    EXPECT_EQ(SendMessageW(item(vexa::win32::kGaugeId), PBM_GETPOS, 0, 0), 3);
    host.showCurrentFile("ВВ-1999 Варяг.xls");
    EXPECT_EQ(text(item(vexa::win32::kLabelFId)), "ВВ-1999 Варяг.xls");
    // A second Enter during the run starts nothing.
    press(VK_RETURN);
    EXPECT_FALSE(host.abortRequested());
    press(VK_ESCAPE);
    EXPECT_TRUE(host.abortRequested());
    EXPECT_FALSE(IsWindowEnabled(item(vexa::win32::kExitId)));
    // Disabled, Exit takes no second Esc; the request simply stands.
    press(VK_ESCAPE);
    EXPECT_TRUE(host.abortRequested());
    checked = true;
  };
  SetFocus(item(vexa::win32::kRunId));
  press(VK_RETURN);
  EXPECT_TRUE(checked);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(seen.oneFile);
  EXPECT_EQ(seen.folderText, program.path() + "Флот");
  EXPECT_EQ(seen.templatePath, program.path() + "M-Vexa403.xls");
  // Idle again, the last file and the gauge kept, the focus back on Run.
  EXPECT_TRUE(IsWindowEnabled(item(vexa::win32::kRunId)));
  EXPECT_TRUE(IsWindowEnabled(item(vexa::win32::kExitId)));
  EXPECT_EQ(text(item(vexa::win32::kExitId)), "Выход");
  EXPECT_EQ(text(item(vexa::win32::kLabelFId)), "ВВ-1999 Варяг.xls");
  EXPECT_EQ(SendMessageW(item(vexa::win32::kGaugeId), PBM_GETPOS, 0, 0), 3);
  EXPECT_EQ(GetFocus(), item(vexa::win32::kRunId));

  // The next run starts without the abort request of the last one.
  during = [](vexa::RunHost& host) { EXPECT_FALSE(host.abortRequested()); };
  press(VK_RETURN);
  EXPECT_EQ(runs, 2);
}

}  // namespace
