#pragma once
// The modal dialogs of the window, behind one seam so that tests can answer
// them without a real dialog.
#include <QMessageBox>
#include <QString>

class QWidget;

namespace vexa::app {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The Open dialog; an empty result means cancelled.
  virtual QString openFile(QWidget* parent, const QString& title, const QString& startFolder,
                           const QString& filter) = 0;
  // The folder dialog; an empty result means cancelled.
  virtual QString chooseFolder(QWidget* parent, const QString& title, const QString& startFolder) = 0;
  // A modal box with one "OK" button.
  virtual void message(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text) = 0;
};

// The real dialogs. With VEXA_TEST_DISMISS_DIALOGS set in the environment
// (tests of the built program only) every box is printed to standard error
// as "caption", a line feed and "text", and dismissed at once.
Dialogs& systemDialogs();

// "Файлы Excel|*.xls" in the form Qt's file dialog takes.
QString qtFilter(const QString& descriptionBarPatterns);

}  // namespace vexa::app
