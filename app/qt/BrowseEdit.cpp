/*
 * Joins a line edit and a button into one field whose dialog opens on a click or Alt+Down. Both
 * routes go through browse(), which calls the subclass's doBrowse() and keeps its exceptions from
 * passing into Qt's event handling. The subclasses derive the start folder from the current text,
 * show the dialog and write the choice back through setText(), so textChanged reports it like
 * typed text.
 */
#include "app/qt/BrowseEdit.h"

#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QStyle>
#include <QtDebug>

#include "app/form/FormLayout.h"
#include "app/form/FormRules.h"
#include "app/qt/Dialogs.h"

namespace vexa::app {
namespace {

std::string utf8(const QString& s) { return s.toStdString(); }
QString qt(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

BrowseEdit::BrowseEdit(Dialogs& dialogs, FileSystem& files, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), files_(files), edit_(new QLineEdit(this)), button_(new QToolButton(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(edit_, 1);
  layout->addWidget(button_);
  edit_->setObjectName(QStringLiteral("edit"));
  button_->setObjectName(QStringLiteral("browse"));
  button_->setText(QStringLiteral("…"));
  // The browse button is reached by mouse or Alt+Down, never by Tab.
  button_->setFocusPolicy(Qt::NoFocus);
  setFocusProxy(edit_);
  // Keyboard focus sits in the inner edit, so its key presses are seen here before the edit
  // handles them.
  edit_->installEventFilter(this);
  connect(button_, &QToolButton::clicked, this, [this] { browse(); });
  connect(edit_, &QLineEdit::textChanged, this, &BrowseEdit::textChanged);
}

bool BrowseEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier)) {
      browse();
      // Returning true consumes the key, so the edit does not act on it as well.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void BrowseEdit::browse() {
  try {
    doBrowse();
  } catch (...) {
    if (onError_) {
      onError_(std::current_exception());
    } else {
      qWarning("browse dialog failed");
    }
  }
}

FilenameEdit::FilenameEdit(Dialogs& dialogs, FileSystem& files, QWidget* parent)
    : BrowseEdit(dialogs, files, parent) {}

void FilenameEdit::setInitialFolder(const QString& folder) {
  initialFolder_ = qt(form::withoutTrailingSeparator(utf8(folder)));
}

QString FilenameEdit::fileName() const { return qt(form::yieldedFileName(utf8(text()), files_)); }

QString FilenameEdit::dialogStartFolder() const {
  return qt(form::fileDialogStartFolder(utf8(text()), utf8(initialFolder_), files_));
}

void FilenameEdit::doBrowse() {
  QString chosen = dialogs_.openFile(this, QString::fromUtf8(form::kOpenDialogTitle), dialogStartFolder(),
                                     qtFilter(QString::fromUtf8(form::kOpenDialogFilter)));
  // An empty answer leaves both the text and the initial folder as they were.
  if (chosen.isEmpty()) return;
  std::string path = utf8(QDir::toNativeSeparators(chosen));
  // With a blank in it, C:\My Files\a.xls is stored in double quotes; fileName() then finds no
  // file by the quoted text and firstToken() gives the whole path back.
  setText(qt(form::quotedIfBlank(path)));
  // Taken from the unquoted path, as a leading quote would become part of the folder name.
  setInitialFolder(qt(folderOf(path)));
}

DirectoryEdit::DirectoryEdit(Dialogs& dialogs, FileSystem& files, QWidget* parent)
    : BrowseEdit(dialogs, files, parent) {}

QString DirectoryEdit::dialogStartFolder() const { return qt(form::folderDialogStartFolder(utf8(text()), files_)); }

void DirectoryEdit::doBrowse() {
  QString chosen = dialogs_.chooseFolder(this, QString::fromUtf8(form::kFolderDialogTitle), dialogStartFolder());
  if (chosen.isEmpty()) return;
  // Stored without quotes even when it has blanks, because dialogStartFolder() tests the whole
  // text as a folder name.
  setText(qt(form::withoutTrailingSeparator(utf8(QDir::toNativeSeparators(chosen)))));
}

}  // namespace vexa::app
