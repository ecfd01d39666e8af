// The native window's wiring: the Windows controls reach the shared
// behaviour and show its states. Needs a display (the stage runs this
// program under xvfb-run); without one the window cannot be made and the
// tests skip.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/form/FormLayout.h"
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

TEST_F(NativeWindow, ShowsTheProgramsIconAndEveryProgramCarriesIt) {
  // The title bar's and the task bar's, from the program's own resource.
  HICON ours = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                 GetSystemMetrics(SM_CXSMICON), LR_SHARED));
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(view.window(), WM_GETICON, ICON_SMALL, 0)), ours);
  EXPECT_NE(SendMessageW(view.window(), WM_GETICON, ICON_BIG, 0), 0);
  // What Explorer shows for each program file: its first icon group.
  for (const char* program : {"vexaconv-gui.exe", "vexaconv.exe", "vexaconv-xls.exe"}) {
    std::string path = std::string(VEXA_BINARY_DIR) + "/" + program;
    HMODULE module = LoadLibraryExW(fake::wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
      ADD_FAILURE() << path << " could not be opened";
      continue;
    }
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr) << program;
    // The group holds the small sizes and the large one.
    EXPECT_NE(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 256, 256, 0), nullptr) << program;
    FreeLibrary(module);
  }
}

// What Explorer hands a window that takes dropped files: a DROPFILES
// block with the wide paths, each ended by a NUL, and one NUL more.
HDROP dropOf(const std::vector<std::string>& paths) {
  std::wstring list;
  for (const std::string& p : paths) list += fake::wide(p) + L'\0';
  list += L'\0';
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
  auto* block = static_cast<DROPFILES*>(GlobalLock(memory));
  block->pFiles = sizeof(DROPFILES);
  block->fWide = TRUE;
  std::copy(list.begin(), list.end(), reinterpret_cast<wchar_t*>(block + 1));
  GlobalUnlock(memory);
  return static_cast<HDROP>(memory);
}

TEST_F(NativeWindow, ADroppedFolderOrWorkbookFillsItsFieldAnythingElseIsRefused) {
  EXPECT_NE(GetWindowLongPtrW(view.window(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
  std::string workbook = program.touch("ВВ-1999 Варяг.xls");
  std::string notes = program.touch("notes.txt");
  auto dropped = [&](const std::vector<std::string>& paths) {
    PostMessageW(view.window(), WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf(paths)), 0);
    view.processPendingEvents();
  };
  dropped({workbook});
  EXPECT_EQ(SendMessageW(item(vexa::win32::kFileId), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessageW(item(vexa::win32::kDirId), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_TRUE(visible(vexa::win32::kFilenameEditId));
  EXPECT_FALSE(visible(vexa::win32::kDirectoryEditId));
  EXPECT_EQ(text(item(vexa::win32::kFilenameEditId)), "\"" + workbook + "\"");

  // Refused: a text file, two things at once. Nothing changes.
  dropped({notes});
  dropped({program.path(), workbook});
  EXPECT_TRUE(visible(vexa::win32::kFilenameEditId));
  EXPECT_EQ(text(item(vexa::win32::kFilenameEditId)), "\"" + workbook + "\"");
  EXPECT_EQ(text(item(vexa::win32::kDirectoryEditId)), program.path());

  // A folder, and during a run nothing.
  std::string folder = program.path() + "Флот";
  ASSERT_TRUE(CreateDirectoryW(fake::wide(folder).c_str(), nullptr));
  during = [&](vexa::RunHost&) { dropped({folder}); };
  press(VK_RETURN);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(visible(vexa::win32::kFilenameEditId));
  EXPECT_EQ(text(item(vexa::win32::kDirectoryEditId)), program.path());
  dropped({folder + "\\"});
  EXPECT_EQ(SendMessageW(item(vexa::win32::kDirId), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_TRUE(visible(vexa::win32::kDirectoryEditId));
  EXPECT_FALSE(visible(vexa::win32::kFilenameEditId));
  EXPECT_EQ(text(item(vexa::win32::kDirectoryEditId)), folder);
  RemoveDirectoryW(fake::wide(folder).c_str());
}

}  // namespace

namespace {

struct Measured {
  HWND control;
  std::wstring text;
  SIZE extent;  // of the text in the control's own font
};

Measured measure(HWND control) {
  wchar_t buffer[256];
  int n = GetWindowTextW(control, buffer, 256);
  Measured m{control, std::wstring(buffer, static_cast<std::size_t>(n > 0 ? n : 0)), {0, 0}};
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  GetTextExtentPoint32W(dc, m.text.c_str(), static_cast<int>(m.text.size()), &m.extent);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return m;
}

RECT placeOf(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::string describe(const Measured& m, const RECT& r) {
  return "\"" + fake::utf8(m.text) + "\" needs " + std::to_string(m.extent.cx) + "x" + std::to_string(m.extent.cy) +
         ", has " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

int CALLBACK noteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool installed(const std::wstring& face) {
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  face.copy(query.lfFaceName, LF_FACESIZE - 1);
  bool found = false;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(dc, &query, noteFace, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  return found;
}

// Every text of the window shows whole beside the room its control draws
// around it, no control lies over another, and the window is the designed
// one at `dpi`.
void expectFitted(vexa::win32::Win32Form& view, vexa::form::MainVexaConv& form, double dpi) {
  auto px = [dpi](int v) { return vexa::form::scaled(v, dpi); };
  HWND window = view.window();
  auto item = [&](int id) { return GetDlgItem(window, id); };
  form.showCurrentFile("ВВ-1999 Варяг.xls");

  std::vector<HWND> labels;
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[32];
    GetClassNameW(c, cls, 32);
    if (lstrcmpiW(cls, L"Static") == 0) labels.push_back(c);
  }
  ASSERT_EQ(labels.size(), 3u);
  for (HWND label : labels) {
    Measured m = measure(label);
    RECT r = placeOf(label);
    EXPECT_GE(r.right - r.left, m.extent.cx) << describe(m, r);
    EXPECT_GE(r.bottom - r.top, m.extent.cy) << describe(m, r);
  }
  // A radio button draws its circle, a gap and the text.
  for (int id : {vexa::win32::kDirId, vexa::win32::kFileId}) {
    Measured m = measure(item(id));
    RECT r = placeOf(item(id));
    EXPECT_GE(r.right - r.left, px(13) + px(3) + m.extent.cx) << describe(m, r);
    EXPECT_GE(r.bottom - r.top, m.extent.cy) << describe(m, r);
  }
  // A push button draws its frame, the glyph, a gap and the caption;
  // Exit must hold its caption during a run too.
  auto buttonFits = [&](int id) {
    Measured m = measure(item(id));
    RECT r = placeOf(item(id));
    EXPECT_GE(r.right - r.left, 2 * px(3) + px(16) + px(4) + m.extent.cx) << describe(m, r);
    EXPECT_GE(r.bottom - r.top, 2 * px(3) + m.extent.cy) << describe(m, r);
  };
  buttonFits(vexa::win32::kRunId);
  buttonFits(vexa::win32::kExitId);
  view.setBbExitCaption(vexa::form::kAbortCaption);
  buttonFits(vexa::win32::kExitId);
  view.setBbExitCaption(vexa::form::kExitCaption);

  RECT client;
  GetClientRect(window, &client);
  std::vector<std::pair<HWND, RECT>> placed;
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) placed.push_back({c, placeOf(c)});
  for (std::size_t a = 0; a < placed.size(); ++a) {
    const RECT& p = placed[a].second;
    int id = GetDlgCtrlID(placed[a].first);
    EXPECT_TRUE(p.left >= 0 && p.top >= 0 && p.right <= client.right && p.bottom <= client.bottom)
        << "control " << id << " \"" << text(placed[a].first) << "\" outside the window";
    for (std::size_t b = a + 1; b < placed.size(); ++b) {
      int other = GetDlgCtrlID(placed[b].first);
      // The file field and the folder field share one place, one of them shown.
      bool fileA = id == vexa::win32::kFilenameEditId || id == vexa::win32::kFilenameBrowseId;
      bool fileB = other == vexa::win32::kFilenameEditId || other == vexa::win32::kFilenameBrowseId;
      bool dirA = id == vexa::win32::kDirectoryEditId || id == vexa::win32::kDirectoryBrowseId;
      bool dirB = other == vexa::win32::kDirectoryEditId || other == vexa::win32::kDirectoryBrowseId;
      if ((fileA && dirB) || (dirA && fileB)) continue;
      RECT both;
      EXPECT_FALSE(IntersectRect(&both, &p, &placed[b].second))
          << "control " << id << " \"" << text(placed[a].first) << "\" over control " << other << " \""
          << text(placed[b].first) << "\"";
    }
  }
  // In proportion to the screen: the client area at least the designed one.
  EXPECT_GE(client.right, px(vexa::form::kFormWidth - 8));
  EXPECT_GE(client.bottom, px(vexa::form::kFormHeight - 27));
  EXPECT_LE(client.right, px(vexa::form::kFormWidth - 8) * 5 / 4);
  RECT browse = placeOf(item(vexa::win32::kDirectoryBrowseId));
  EXPECT_EQ(browse.right - browse.left, browse.bottom - browse.top);
  EXPECT_EQ(browse.bottom - browse.top, px(21));
  // The controls draw in the font made for that density.
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HGDIOBJ>(SendMessageW(GetDlgItem(window, vexa::win32::kRunId), WM_GETFONT, 0, 0)),
             sizeof font, &font);
  EXPECT_EQ(font.lfHeight, -px(vexa::form::kFontPixelHeight));
}

// The program's own manifest (its resource 1) made current, so that the
// windows made meanwhile are of the controls the program itself gets.
class ProgramsControls {
 public:
  explicit ProgramsControls(bool active) {
    if (!active) return;
    program_ = fake::wide(std::string(VEXA_BINARY_DIR) + "/vexaconv-gui.exe");
    ACTCTXW context{};
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = program_.c_str();
    context.lpResourceName = MAKEINTRESOURCEW(1);
    handle_ = CreateActCtxW(&context);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "the program's manifest";
    if (handle_ != INVALID_HANDLE_VALUE) ActivateActCtx(handle_, &cookie_);
  }
  ~ProgramsControls() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DeactivateActCtx(0, cookie_);
    ReleaseActCtx(handle_);
  }
  ProgramsControls(const ProgramsControls&) = delete;
  ProgramsControls& operator=(const ProgramsControls&) = delete;

 private:
  std::wstring program_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  ULONG_PTR cookie_ = 0;
};

// In the system's font and in the fonts a desktop may have instead, at the
// densities of common screens: every text shows whole beside the room its
// control draws around it, and no control lies over another.
TEST(NativeWindowLayout, EveryTextShowsWholeInEveryFontAtEveryDensity) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  fake::TempFolder program{"layout"};
  program.touch("M-Vexa403.xls");
  int tried = 0;
  // In the classic controls, and in the themed ones of common controls 6
  // that the program's manifest asks for.
  for (bool programs : {false, true}) {
    ProgramsControls context(programs);
    for (const char* face : {"", "Tahoma", "Liberation Sans", "DejaVu Sans", "Noto Sans"}) {
      if (*face && !installed(fake::wide(face))) {
        std::printf("the font %s is not installed here; left out\n", face);
        continue;
      }
      for (double dpi : {96.0, 120.0, 144.0, 192.0}) {
        SCOPED_TRACE(std::string(*face ? face : "the system's font") + " at " + std::to_string(int(dpi)) + " dpi" +
                     (programs ? " in common controls 6" : ""));
        vexa::win32::Win32Form view{GetModuleHandleW(nullptr)};
        vexa::form::MainVexaConv form{view, vexa::localFileSystem(),
                                      [](const vexa::RunRequest&, vexa::RunHost&) { return vexa::RunSummary{}; },
                                      program.path() + "vexaconv-gui.exe"};
        view.create(form, {dpi, face});
        if (!view.window()) GTEST_SKIP() << "no display for a window";
        ASSERT_TRUE(form.FormCreate());
        ++tried;
        expectFitted(view, form, dpi);
        // The program's controls tell the room they need themselves; the
        // classic ones cannot, and the window takes its own reckoning then.
        SIZE ideal{0, 0};
        EXPECT_EQ(SendMessageW(GetDlgItem(view.window(), vexa::win32::kRunId), BCM_GETIDEALSIZE, 0,
                               reinterpret_cast<LPARAM>(&ideal)) != 0,
                  programs);
      }
    }
  }
  EXPECT_GE(tried, 8);
}

// Dragged to a monitor of another density, the window is told so with the
// rectangle the system suggests for it there; it fits itself to that density
// as it would have been made for it, and stays where the system put it.
TEST(NativeWindowLayout, FitsItselfAgainOnAMonitorOfAnotherDensity) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  fake::TempFolder program{"moved"};
  program.touch("M-Vexa403.xls");
  ProgramsControls context(true);  // the window as the program makes it
  for (const char* face : {"", "DejaVu Sans"}) {
    if (*face && !installed(fake::wide(face))) {
      std::printf("the font %s is not installed here; left out\n", face);
      continue;
    }
    vexa::win32::Win32Form view{GetModuleHandleW(nullptr)};
    vexa::form::MainVexaConv form{view, vexa::localFileSystem(),
                                  [](const vexa::RunRequest&, vexa::RunHost&) { return vexa::RunSummary{}; },
                                  program.path() + "vexaconv-gui.exe"};
    view.create(form, {96, face});
    if (!view.window()) GTEST_SKIP() << "no display for a window";
    ASSERT_TRUE(form.FormCreate());
    for (UINT dpi : {144u, 192u, 120u, 96u}) {
      SCOPED_TRACE(std::string(*face ? face : "the system's font") + " moved to " + std::to_string(dpi) + " dpi");
      RECT before;
      GetWindowRect(view.window(), &before);
      // As the system suggests it: the window scaled about a point on the new monitor.
      int width = (before.right - before.left) * static_cast<int>(dpi) / 96;
      int height = (before.bottom - before.top) * static_cast<int>(dpi) / 96;
      RECT suggested{300, 200, 300 + width, 200 + height};
      SendMessageW(view.window(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
      expectFitted(view, form, dpi);
      RECT after;
      GetWindowRect(view.window(), &after);
      EXPECT_NEAR((after.left + after.right) / 2, (suggested.left + suggested.right) / 2, 1);
      EXPECT_NEAR((after.top + after.bottom) / 2, (suggested.top + suggested.bottom) / 2, 1);
    }
  }
}

}  // namespace
