/*
 * Wraps Qt's event delivery so that an exception thrown by a handler becomes a modal error box
 * instead of leaving the event loop.
 */
#include "app/qt/VexaApplication.h"

#include <exception>

#include "app/form/FormRules.h"
#include "app/qt/Dialogs.h"

namespace vexa::app {

VexaApplication::VexaApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VexaApplication::notify(QObject* receiver, QEvent* event) {
  std::string text;
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    // Copied, since the exception and its text may end with this block.
    text = e.what();
  } catch (...) {
    text = "Неизвестная ошибка";
  }
  std::string caption = form::errorBoxCaption(fileNameOf(applicationFilePath().toStdString()));
  systemDialogs().message(activeWindow(), QMessageBox::Critical, QString::fromStdString(caption),
                          QString::fromStdString(form::errorBoxText(text)));
  // False reports the event as not handled.
  return false;
}

}  // namespace vexa::app
