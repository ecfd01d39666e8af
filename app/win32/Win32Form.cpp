#include "app/win32/Win32Form.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "app/form/FormFit.h"
#include "app/form/FormLayout.h"
#include "app/form/FormRules.h"

namespace vexa::win32 {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

namespace {


std::wstring windowText(HWND hwnd) {
  int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  n = GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return text;
}

// The OK and Cancel glyphs of the two buttons: a green tick and a red cross,
// drawn here so that no bitmap of anyone else's is needed.
HICON makeGlyph(bool ok, int size) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP color = CreateCompatibleBitmap(screen, size, size);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ReleaseDC(nullptr, screen);

  auto draw = [&](HBITMAP target, COLORREF background, COLORREF ink) {
    HGDIOBJ old = SelectObject(dc, target);
    RECT all{0, 0, size, size};
    HBRUSH brush = CreateSolidBrush(background);
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    HPEN pen = CreatePen(PS_SOLID, size >= 20 ? 3 : 2, ink);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    auto at = [&](double v) { return static_cast<int>(v * size / 16.0 + 0.5); };
    if (ok) {
      POINT tick[] = {{at(2), at(8)}, {at(6), at(12)}, {at(14), at(3)}};
      Polyline(dc, tick, 3);
    } else {
      MoveToEx(dc, at(3), at(3), nullptr);
      LineTo(dc, at(13), at(13));
      MoveToEx(dc, at(13), at(3), nullptr);
      LineTo(dc, at(3), at(13));
    }
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    SelectObject(dc, old);
  };
  draw(color, RGB(0, 0, 0), ok ? RGB(0, 128, 0) : RGB(192, 0, 0));
  draw(mask, RGB(255, 255, 255), RGB(0, 0, 0));  // white: transparent
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(color);
  DeleteObject(mask);
  DeleteDC(dc);
  return icon;
}

// A function of later Windows versions (10 and on), where the system has it.
template <typename Function>
Function laterUser32(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// The density the system draws the window at; 0 where it cannot say.
UINT dpiOfWindow(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto get = laterUser32<GetDpiForWindowFunction>("GetDpiForWindow");
  return get ? get(window) : 0;
}

// The outer size of a window whose client area is `client`, with the
// frame and caption the system draws for it at its own density.
SIZE outerSizeOf(HWND window, SIZE client) {
  DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  RECT frame{0, 0, client.cx, client.cy};
  using AdjustForDpiFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = laterUser32<AdjustForDpiFunction>("AdjustWindowRectExForDpi");
  UINT dpi = dpiOfWindow(window);
  if (adjustForDpi && dpi) {
    adjustForDpi(&frame, style, FALSE, exStyle, dpi);
  } else {
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  }
  return {frame.right - frame.left, frame.bottom - frame.top};
}

}  // namespace

Win32Form::Win32Form(HINSTANCE instance) : instance_(instance) {}

Win32Form::~Win32Form() {
  if (window_) DestroyWindow(window_);
  if (font_) DeleteObject(font_);
  if (okGlyph_) DestroyIcon(okGlyph_);
  if (cancelGlyph_) DestroyIcon(cancelGlyph_);
}

int Win32Form::scaled(int pixels) const { return form::scaled(pixels, dpi_); }

void Win32Form::create(form::MainVexaConv& logic) { create(logic, Look()); }

void Win32Form::create(form::MainVexaConv& logic, const Look& look) {
  logic_ = &logic;
  HDC screen = GetDC(nullptr);
  dpi_ = look.dpi > 0 ? look.dpi : GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);

  std::wstring className = wide(form::kFormClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance_;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  // The program's icon (its resource 1) in the sizes of the title bar and
  // of the task bar and Alt+Tab.
  auto icon = [&](int metric) {
    int side = GetSystemMetrics(metric);
    return static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, LR_SHARED));
  };
  HICON big = icon(SM_CXICON), small = icon(SM_CXSMICON);
  wc.hIcon = big ? big : LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = small;
  wc.lpszClassName = className.c_str();
  RegisterClassExW(&wc);

  // The designed outer size was measured on a frame of 4 pixels and a
  // caption of 19: the client area keeps the designed room for the controls
  // whatever frame the system draws today, so nothing is cut off. Once the
  // controls are fitted to their texts, the window takes the room they need.
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  DWORD exStyle = WS_EX_CONTROLPARENT;
  RECT frame{0, 0, scaled(form::kFormWidth - 8), scaled(form::kFormHeight - 27)};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + (work.right - work.left - width) / 2;
  int y = work.top + (work.bottom - work.top - height) / 2;
  window_ = CreateWindowExW(exStyle, className.c_str(), wide(form::kFormCaption).c_str(), style, x, y, width, height,
                            nullptr, nullptr, instance_, this);
  if (!window_) return;
  if (big) SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small) SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  // Aware of each monitor's density, the system tells the one the window
  // opened on, which need not be the first monitor's.
  if (look.dpi <= 0)
    if (UINT own = dpiOfWindow(window_)) dpi_ = own;

  fontFace_ = look.fontFace.empty() ? form::kFontFamily : look.fontFace;
  font_ = makeFont();
  int glyph = scaled(16);
  okGlyph_ = makeGlyph(true, glyph);
  cancelGlyph_ = makeGlyph(false, glyph);

  // Created in the designed order, which the dialog manager also takes as
  // the tab order: bbRun, FilenameEdit, rbFile, rbDir, bbExit, DirectoryEdit.
  auto make = [&](const wchar_t* cls, const std::string& text, DWORD styles, DWORD ex, const form::ControlSpec& s,
                  int id, int width) {
    HWND h = CreateWindowExW(ex, cls, wide(text).c_str(), WS_CHILD | WS_CLIPSIBLINGS | styles, scaled(s.left), scaled(s.top),
                             width >= 0 ? width : scaled(s.width), scaled(s.height), window_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    handles_[static_cast<std::size_t>(&s - form::kControls.data())] = h;
    return h;
  };
  for (const form::ControlSpec& s : form::kControls) {
    std::string name = s.name;
    switch (s.kind) {
      case form::ControlKind::Label: {
        HWND h = make(L"STATIC", s.text, WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, s,
                      name == "LabelF" ? kLabelFId : kLabelId, -1);
        (name == "Label2" ? label2_ : name == "LabelF" ? labelF_ : label1_) = h;
        break;
      }
      case form::ControlKind::Gauge:
        gauge_ = make(PROGRESS_CLASSW, "", WS_VISIBLE | PBS_SMOOTH, 0, s, kGaugeId, -1);
        SendMessageW(gauge_, PBM_SETRANGE32, 0, 1);
        SetWindowSubclass(gauge_, gaugeProc, 1, reinterpret_cast<DWORD_PTR>(this));
        break;
      case form::ControlKind::OkButton:
        bbRun_ = make(L"BUTTON", s.text, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 0, s, kRunId, -1);
        SendMessageW(bbRun_, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(okGlyph_));
        break;
      case form::ControlKind::CancelButton:
        bbExit_ = make(L"BUTTON", s.text, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, 0, s, kExitId, -1);
        SendMessageW(bbExit_, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(cancelGlyph_));
        break;
      case form::ControlKind::RadioButton:
        if (name == "rbFile") {
          // The first of the pair opens the group that the arrow keys move in.
          rbFile_ = make(L"BUTTON", s.text, WS_VISIBLE | WS_GROUP | WS_TABSTOP | BS_AUTORADIOBUTTON, 0, s, kFileId, -1);
        } else {
          rbDir_ = make(L"BUTTON", s.text, WS_VISIBLE | WS_TABSTOP | BS_AUTORADIOBUTTON, 0, s, kDirId, -1);
          SendMessageW(rbDir_, BM_SETCHECK, BST_CHECKED, 0);
        }
        break;
      case form::ControlKind::FilenameEdit:
      case form::ControlKind::DirectoryEdit: {
        // An edit field with its browse button at the right end, as one control
        // of the designed size; the button is reached by mouse or Alt+Down.
        bool file = s.kind == form::ControlKind::FilenameEdit;
        int button = scaled(s.height);
        DWORD visible = file ? 0 : WS_VISIBLE;
        HWND edit = make(L"EDIT", s.text, visible | WS_TABSTOP | WS_GROUP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, s,
                         file ? kFilenameEditId : kDirectoryEditId, scaled(s.width) - button);
        HWND browse = CreateWindowExW(0, L"BUTTON", L"...", WS_CHILD | WS_CLIPSIBLINGS | visible | BS_PUSHBUTTON,
                                      scaled(s.left) + scaled(s.width) - button, scaled(s.top), button, scaled(s.height),
                                      window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(file ? kFilenameBrowseId : kDirectoryBrowseId)),
                                      instance_, nullptr);
        SendMessageW(browse, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        SetWindowSubclass(edit, editProc, file ? kFilenameEditId : kDirectoryEditId, reinterpret_cast<DWORD_PTR>(this));
        (file ? filenameEdit_ : directoryEdit_) = edit;
        (file ? filenameBrowse_ : directoryBrowse_) = browse;
        break;
      }
    }
  }
  // The frame round the client area the controls need, centred on the work area.
  SIZE outer = fitControls();
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  SetWindowPos(window_, nullptr, work.left + (work.right - work.left - outer.cx) / 2,
               work.top + (work.bottom - work.top - outer.cy) / 2, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  // A folder or a workbook dropped anywhere on the window, its fields included.
  DragAcceptFiles(window_, TRUE);
}

HFONT Win32Form::makeFont() const {
  return CreateFontW(-scaled(form::kFontPixelHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS,
                     wide(fontFace_).c_str());
}

void Win32Form::rescale(double dpi, const RECT& suggested) {
  if (dpi <= 0) return;
  dpi_ = dpi;
  // The controls take the new font and glyphs before the old ones go.
  HFONT oldFont = std::exchange(font_, makeFont());
  HICON oldOk = std::exchange(okGlyph_, makeGlyph(true, scaled(16)));
  HICON oldCancel = std::exchange(cancelGlyph_, makeGlyph(false, scaled(16)));
  for (HWND c = GetWindow(window_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  SendMessageW(bbRun_, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(okGlyph_));
  SendMessageW(bbExit_, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(cancelGlyph_));
  if (oldFont) DeleteObject(oldFont);
  if (oldOk) DestroyIcon(oldOk);
  if (oldCancel) DestroyIcon(oldCancel);
  // Where the system put the window for that monitor, centred on its
  // rectangle: our size follows the texts, not the system's plain scaling.
  SIZE outer = fitControls();
  int x = (suggested.left + suggested.right - outer.cx) / 2, y = (suggested.top + suggested.bottom - outer.cy) / 2;
  SetWindowPos(window_, nullptr, x, y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

SIZE Win32Form::textExtent(const std::string& text) const {
  std::wstring w = wide(text);
  HDC dc = GetDC(window_);
  HGDIOBJ old = SelectObject(dc, font_);
  SIZE size{0, 0};
  GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(window_, dc);
  return size;
}

SIZE Win32Form::idealSize(HWND control, const std::string& text) const {
  wchar_t cls[16];
  if (!GetClassNameW(control, cls, 16) || lstrcmpiW(cls, L"Button") != 0) return {0, 0};
  std::wstring shown = windowText(control);
  SetWindowTextW(control, wide(text).c_str());
  SIZE size{0, 0};
  // The classic buttons do not know the message and leave the size alone.
  if (!SendMessageW(control, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&size))) size = {0, 0};
  SetWindowTextW(control, shown.c_str());
  return size;
}

SIZE Win32Form::fitControls() {
  // What each text needs in the font the system gave the window, with the
  // room each kind of control draws round its text; the shared rule places
  // the controls from that.
  std::array<form::Extent, form::kControlCount> needs{};
  for (std::size_t i = 0; i < form::kControlCount; ++i) {
    const form::ControlSpec& control = form::kControls[i];
    for (const char* text : form::textsOf(control)) {
      SIZE t = textExtent(text);
      form::Extent need{t.cx, t.cy};
      // The room round the text as the classic controls draw it; the
      // controls of common controls 6 tell their own (the themed circle
      // and frame can be larger), and the larger of the two is taken.
      switch (control.kind) {
        case form::ControlKind::RadioButton:
          need.width += scaled(13) + scaled(5);  // the circle and the gap before the text
          break;
        case form::ControlKind::OkButton:
        case form::ControlKind::CancelButton:
          need.width += 2 * scaled(6) + scaled(16) + scaled(4);  // frame, glyph, gap
          need.height += 2 * scaled(4);
          break;
        default:
          break;
      }
      SIZE own = idealSize(handles_[i], text);
      needs[i].width = std::max({needs[i].width, need.width, static_cast<int>(own.cx)});
      needs[i].height = std::max({needs[i].height, need.height, static_cast<int>(own.cy)});
    }
  }
  fit_ = form::fitForm(dpi_, needs);
  auto place = [](HWND h, int left, int top, int width, int height) {
    SetWindowPos(h, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  for (std::size_t i = 0; i < form::kControlCount; ++i) {
    const form::Box& b = fit_.controls[i];
    switch (form::kControls[i].kind) {
      case form::ControlKind::FilenameEdit:
      case form::ControlKind::DirectoryEdit: {
        bool file = form::kControls[i].kind == form::ControlKind::FilenameEdit;
        // The browse button square at the field's right end.
        int button = b.height;
        place(file ? filenameEdit_ : directoryEdit_, b.left, b.top, b.width - button, b.height);
        place(file ? filenameBrowse_ : directoryBrowse_, b.right() - button, b.top, button, b.height);
        break;
      }
      default:
        place(handles_[i], b.left, b.top, b.width, b.height);
    }
  }
  fitLabel(labelF_);
  return outerSizeOf(window_, {fit_.clientWidth, fit_.clientHeight});
}

void Win32Form::show(int how) {
  ShowWindow(window_, how);
  UpdateWindow(window_);
  SetFocus(bbRun_);
}

bool Win32Form::dispatchOne(MSG& message) {
  if (message.message == WM_QUIT) return false;
  // Enter, Esc, Tab and the arrow keys as in a dialog.
  if (!IsDialogMessageW(window_, &message)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

int Win32Form::messageLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) dispatchOne(message);
  return 0;
}

void Win32Form::processPendingEvents() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (!dispatchOne(message)) {
      // A request to end is for the message loop, once the run is over.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
  }
}

LRESULT CALLBACK Win32Form::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Win32Form* self;
  if (message == WM_NCCREATE) {
    self = static_cast<Win32Form*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = hwnd;
  } else {
    self = reinterpret_cast<Win32Form*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    // The window is gone: nothing may be sent to it any more.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->window_ = nullptr;
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  return self->handle(message, wParam, lParam);
}

LRESULT Win32Form::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case DM_GETDEFID:
      return MAKELRESULT(kRunId, DC_HASDEFID);
    case WM_COMMAND:
      command(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_DROPFILES:
      dropFiles(reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_DPICHANGED:
      // Moved to a monitor of another density: the texts are measured again.
      rescale(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_SETCURSOR:
      // Children ask their parent first: the hourglass wins over every control.
      if (waitCursor_) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_CLOSE:
      // During a run the window stays until the run has ended.
      if (logic_ && logic_->running()) {
        PostQuitMessage(0);
        return 0;
      }
      DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

void Win32Form::dropFiles(HDROP drop) {
  std::vector<std::string> paths;
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    std::vector<wchar_t> path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size()));
    paths.push_back(utf8(path.data()));
  }
  DragFinish(drop);
  if (logic_) logic_->invoke([&] { logic_->FormDropFiles(paths); });
}

void Win32Form::command(int id, int code) {
  if (!logic_) return;
  switch (id) {
    case kRunId:
      // Enter reaches here too: a key click only while the button can be clicked.
      if (code == BN_CLICKED && IsWindowEnabled(bbRun_) && IsWindowVisible(bbRun_))
        logic_->invoke([this] { logic_->bbRunClick(); });
      break;
    case kExitId:
      if (code == BN_CLICKED && IsWindowEnabled(bbExit_) && IsWindowVisible(bbExit_))
        logic_->invoke([this] { logic_->bbExitClick(); });
      break;
    case kFileId:
    case kDirId:
      if (code == BN_CLICKED) logic_->invoke([this] { logic_->rbFileDirClick(); });
      break;
    case kDirectoryEditId:
      if (code == EN_CHANGE) logic_->invoke([this] { logic_->DirectoryEditChange(); });
      break;
    case kFilenameBrowseId:
      if (code == BN_CLICKED) logic_->invoke([this] { browseFile(); });
      break;
    case kDirectoryBrowseId:
      if (code == BN_CLICKED) logic_->invoke([this] { browseFolder(); });
      break;
  }
}

LRESULT CALLBACK Win32Form::editProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                     DWORD_PTR selfPtr) {
  auto* self = reinterpret_cast<Win32Form*>(selfPtr);
  if (message == WM_SYSKEYDOWN && wParam == VK_DOWN && self->logic_) {
    if (id == kFilenameEditId)
      self->logic_->invoke([self] { self->browseFile(); });
    else
      self->logic_->invoke([self] { self->browseFolder(); });
    return 0;
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK Win32Form::gaugeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                      DWORD_PTR selfPtr) {
  auto* self = reinterpret_cast<Win32Form*>(selfPtr);
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    self->paintGauge(hwnd, dc);
    EndPaint(hwnd, &ps);
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;  // painted whole, without flicker
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

// The progress bar paints itself into a bitmap; the percentage goes on top,
// dark over the empty part and light over the bar, as the gauge of the
// original tool showed it.
void Win32Form::paintGauge(HWND gauge, HDC dc) {
  RECT rc;
  GetClientRect(gauge, &rc);
  int w = rc.right, h = rc.bottom;
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, w, h);
  HGDIOBJ oldBitmap = SelectObject(mem, bitmap);
  FillRect(mem, &rc, GetSysColorBrush(COLOR_BTNFACE));
  DefSubclassProc(gauge, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(mem), PRF_CLIENT | PRF_ERASEBKGND);

  std::wstring text = wide(form::gaugeText(0, gaugeMaximum_, gaugeProgress_));
  int filled = w * form::gaugePercent(0, gaugeMaximum_, gaugeProgress_) / 100;
  HGDIOBJ oldFont = SelectObject(mem, font_);
  SetBkMode(mem, TRANSPARENT);
  RECT empty{filled, 0, w, h}, bar{0, 0, filled, h};
  auto drawClipped = [&](const RECT& clip, COLORREF colour) {
    if (clip.right <= clip.left) return;
    HRGN region = CreateRectRgnIndirect(&clip);
    SelectClipRgn(mem, region);
    SetTextColor(mem, colour);
    RECT all = rc;
    DrawTextW(mem, text.c_str(), static_cast<int>(text.size()), &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectClipRgn(mem, nullptr);
    DeleteObject(region);
  };
  drawClipped(empty, GetSysColor(COLOR_WINDOWTEXT));
  drawClipped(bar, GetSysColor(COLOR_HIGHLIGHTTEXT));
  SelectObject(mem, oldFont);
  BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(mem);
}

void Win32Form::fitLabel(HWND label) {
  // The file name's label grows and shrinks with its text, as an auto-sized
  // one does, never below its laid-out size.
  const form::Box& box = fit_.controls[form::controlIndex("LabelF")];
  SIZE size = textExtent(utf8(windowText(label)));
  SetWindowPos(label, nullptr, 0, 0, std::max<int>(size.cx, box.width), std::max<int>(size.cy, box.height),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Form::browseFile() {
  FileSystem& files = localFileSystem();
  std::wstring start = wide(form::fileDialogStartFolder(filenameText(), filenameInitialFolder_, files));
  std::wstring title = wide(form::kOpenDialogTitle);
  // "Файлы Excel|*.xls" as the dialog takes it: pairs separated by NULs.
  std::wstring filter = wide(form::kOpenDialogFilter);
  for (wchar_t& c : filter)
    if (c == L'|') c = L'\0';
  filter.push_back(L'\0');
  filter.push_back(L'\0');
  std::wstring extension = wide(form::kOpenDialogDefaultExtension);
  std::vector<wchar_t> buffer(32768, L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = window_;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  ofn.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = extension.c_str();
  // The current folder of the process is left alone by the dialog.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
  if (!GetOpenFileNameW(&ofn)) return;
  std::string path = utf8(buffer.data());
  SetWindowTextW(filenameEdit_, wide(form::quotedIfBlank(path)).c_str());
  setFilenameInitialFolder(folderOf(path));
}

namespace {

struct FolderDialog {
  std::wstring caption;
  std::wstring start;
};

int CALLBACK folderCallback(HWND hwnd, UINT message, LPARAM, LPARAM data) {
  auto* d = reinterpret_cast<FolderDialog*>(data);
  if (message == BFFM_INITIALIZED) {
    SetWindowTextW(hwnd, d->caption.c_str());
    if (!d->start.empty()) SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(d->start.c_str()));
  }
  return 0;
}

}  // namespace

void Win32Form::browseFolder() {
  // The tree finds no folder written with a trailing "\" (a drive root keeps it).
  FolderDialog d{wide(form::kFolderDialogTitle),
                 wide(form::withoutTrailingSeparator(form::folderDialogStartFolder(directoryText(), localFileSystem()), '\\'))};
  BROWSEINFOW info{};
  info.hwndOwner = window_;
  // The classic tree with the drives, as the designed dialog had.
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  info.lpfn = folderCallback;
  info.lParam = reinterpret_cast<LPARAM>(&d);
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (!chosen) return;
  std::vector<wchar_t> path(32768, L'\0');
  bool ok = SHGetPathFromIDListEx(chosen, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT);
  CoTaskMemFree(chosen);
  if (!ok) return;
  // The change event follows, as after typing.
  setDirectoryText(form::withoutTrailingSeparator(utf8(path.data()), '\\'));
}

std::string Win32Form::directoryText() { return utf8(windowText(directoryEdit_)); }
void Win32Form::setDirectoryText(const std::string& text) { SetWindowTextW(directoryEdit_, wide(text).c_str()); }
std::string Win32Form::filenameText() { return utf8(windowText(filenameEdit_)); }
void Win32Form::setFilenameInitialFolder(const std::string& folder) {
  filenameInitialFolder_ = form::withoutTrailingSeparator(folder, '\\');
}
bool Win32Form::rbFileChecked() { return SendMessageW(rbFile_, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void Win32Form::setRbFileChecked(bool checked) {
  SendMessageW(rbFile_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(rbDir_, BM_SETCHECK, checked ? BST_UNCHECKED : BST_CHECKED, 0);
}
void Win32Form::setFilenameText(const std::string& text) { SetWindowTextW(filenameEdit_, wide(text).c_str()); }

void Win32Form::setFilenameVisible(bool visible) {
  ShowWindow(filenameEdit_, visible ? SW_SHOWNA : SW_HIDE);
  ShowWindow(filenameBrowse_, visible ? SW_SHOWNA : SW_HIDE);
}
void Win32Form::setDirectoryVisible(bool visible) {
  ShowWindow(directoryEdit_, visible ? SW_SHOWNA : SW_HIDE);
  ShowWindow(directoryBrowse_, visible ? SW_SHOWNA : SW_HIDE);
}

bool Win32Form::bbRunEnabled() { return IsWindowEnabled(bbRun_) != FALSE; }
void Win32Form::setBbRunEnabled(bool enabled) {
  // A disabled button that keeps the focus would swallow the keys, so the
  // focus goes to Exit for the run; it comes back when the run is over,
  // lest the next Enter click Exit and end the program.
  if (!enabled && GetFocus() == bbRun_) {
    SetFocus(bbExit_);
    focusLent_ = true;
  }
  EnableWindow(bbRun_, enabled);
  if (enabled && focusLent_) {
    HWND focus = GetFocus();
    if (focus == bbExit_ || focus == window_ || focus == nullptr) SetFocus(bbRun_);
    focusLent_ = false;
  }
}
void Win32Form::setBbExitEnabled(bool enabled) {
  if (!enabled && GetFocus() == bbExit_) SetFocus(window_);
  EnableWindow(bbExit_, enabled);
}
void Win32Form::setBbExitCaption(const std::string& caption) { SetWindowTextW(bbExit_, wide(caption).c_str()); }

void Win32Form::setLabelF(const std::string& text) {
  SetWindowTextW(labelF_, wide(text).c_str());
  fitLabel(labelF_);
  RedrawWindow(labelF_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void Win32Form::setGaugeMaximum(int maximum) {
  gaugeMaximum_ = maximum < 0 ? 0 : maximum;
  if (gaugeProgress_ > gaugeMaximum_) gaugeProgress_ = gaugeMaximum_;
  // The control's range cannot be empty; the text says 0 % all the same.
  SendMessageW(gauge_, PBM_SETRANGE32, 0, gaugeMaximum_ > 0 ? gaugeMaximum_ : 1);
  SendMessageW(gauge_, PBM_SETPOS, static_cast<WPARAM>(gaugeProgress_), 0);
  RedrawWindow(gauge_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void Win32Form::setGaugeProgress(int progress) {
  gaugeProgress_ = progress < 0 ? 0 : progress > gaugeMaximum_ ? gaugeMaximum_ : progress;
  SendMessageW(gauge_, PBM_SETPOS, static_cast<WPARAM>(gaugeProgress_), 0);
  // At once, without waiting for the message loop: the run holds it.
  RedrawWindow(gauge_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void Win32Form::setWaitCursor(bool wait) {
  waitCursor_ = wait;
  // Shown at once, not at the next move of the mouse.
  SetCursor(LoadCursorW(nullptr, wait ? IDC_WAIT : IDC_ARROW));
  POINT p;
  if (!wait && GetCursorPos(&p)) SetCursorPos(p.x, p.y);
}

void Win32Form::showStartupError(const std::string& text) {
  std::wstring body = wide(text), caption = wide(form::kStartupErrorCaption);
  // The stop icon as a user icon: a stop box of the system would also sound.
  MSGBOXPARAMSW box{};
  box.cbSize = sizeof box;
  box.hwndOwner = nullptr;
  box.hInstance = nullptr;
  box.lpszText = body.c_str();
  box.lpszCaption = caption.c_str();
  box.dwStyle = MB_OK | MB_USERICON | MB_TASKMODAL;
  box.lpszIcon = IDI_HAND;
  MessageBoxIndirectW(&box);
}

void Win32Form::showErrorBox(const std::string& caption, const std::string& text) {
  MessageBoxW(window_, wide(text).c_str(), wide(caption).c_str(), MB_OK | MB_ICONSTOP);
}

void Win32Form::showInformation(const std::string& caption, const std::string& text) {
  MessageBoxW(window_, wide(text).c_str(), wide(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

void Win32Form::endProgram() {
  // Windows go without close events; static objects (COM among them) are
  // cleaned up by exit.
  HWND w = std::exchange(window_, nullptr);
  if (w) {
    SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    DestroyWindow(w);
  }
  std::exit(0);
}

}  // namespace vexa::win32
