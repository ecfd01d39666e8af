// vexaconv-gui: the converter's window.
#include "app/qt/TForm1.h"
#include "app/qt/VexaApplication.h"
#include "platform/Allocator.h"

int main(int argc, char** argv) {
  vexa::tuneAllocator();
  vexa::app::VexaApplication app(argc, argv);
  // The title bar, the task bar and the dialogs show the icon; desktops
  // match the window to its menu entry (vexaconv-gui.desktop) by this name.
  QApplication::setWindowIcon(vexa::app::programIcon());
  QGuiApplication::setDesktopFileName(QStringLiteral("vexaconv-gui"));
  vexa::app::TForm1 form;
  // Without the template the start-up check has told the user and ended the
  // program; the window is never shown.
  if (!form.formCreate()) return 0;
  form.show();
  return app.exec();
}
