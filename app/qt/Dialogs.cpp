/*
 * Shows the window's modal file, folder and message dialogs through Qt, and turns a bar-separated
 * filter list into the form Qt's file dialog takes. One shared object, handed out by
 * systemDialogs(), keeps no state between calls. Each of its methods checks the test variable
 * first, so no dialog opens while that is set.
 */
#include "app/qt/Dialogs.h"

#include <QFileDialog>
#include <QPushButton>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "app/form/FormLayout.h"

namespace vexa::app {
namespace {

// Only presence counts: a value of 0 dismisses the dialogs too.
bool dismissForTests() { return std::getenv("VEXA_TEST_DISMISS_DIALOGS") != nullptr; }

class SystemDialogs : public Dialogs {
 public:
  QString openFile(QWidget* parent, const QString& title, const QString& startFolder,
                   const QString& filter) override {
    if (dismissForTests()) return {};
    QFileDialog dialog(parent, title, startFolder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The default extension "*.xls" means "xls" to a dialog that adds it.
    QString extension = QString::fromUtf8(form::kOpenDialogDefaultExtension);
    // "*.*" would lose "*." and then the left-over "*", leaving an empty suffix, so nothing is
    // added to a typed name.
    extension.remove(QStringLiteral("*.")).remove(QLatin1Char('*'));
    dialog.setDefaultSuffix(extension);
    // The emptiness test guards first(), which needs a non-empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
  }

  QString chooseFolder(QWidget* parent, const QString& title, const QString& startFolder) override {
    if (dismissForTests()) return {};
    return QFileDialog::getExistingDirectory(parent, title, startFolder, QFileDialog::ShowDirsOnly);
  }

  void message(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text) override {
    if (dismissForTests()) {
      std::fprintf(stderr, "%s\n%s\n", caption.toUtf8().constData(), text.toUtf8().constData());
      std::fflush(stderr);
      return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::NoButton, parent);
    // Error texts carry file names; "<" in one must not turn the box to markup.
    box.setTextFormat(Qt::PlainText);
    // The button reads "OK" in every language and answers Enter and Esc alike.
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  }
};

}  // namespace

Dialogs& systemDialogs() {
  // Built on the first call and kept until exit, so a window may hold the reference.
  static SystemDialogs dialogs;
  return dialogs;
}

QString qtFilter(const QString& descriptionBarPatterns) {
  // "Description|patterns|Description|patterns" -> "Description (patterns);;..."
  QStringList parts = descriptionBarPatterns.split(QLatin1Char('|'));
  QStringList filters;
  // Parts go in pairs and a last one without a partner is dropped: "A|*.xls;*.xlsx|B" gives "A
  // (*.xls *.xlsx)". Empty input gives an empty filter.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    filters << parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return filters.join(QStringLiteral(";;"));
}

}  // namespace vexa::app
