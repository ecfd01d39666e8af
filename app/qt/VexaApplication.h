#pragma once
#include <QApplication>

namespace vexa::app {

// The application object. An error that escapes any event handler, not only
// the window's own, ends in the standard error box and the loop goes on.
class VexaApplication : public QApplication {
  Q_OBJECT
 public:
  VexaApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace vexa::app
