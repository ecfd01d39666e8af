#pragma once
// An edit field with a browse button beside it (Alt+Down too), the common
// part of the file and folder fields.
#include <QLineEdit>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <exception>
#include <functional>

#include "automation/FileSystem.h"

namespace vexa::app {

class Dialogs;

class BrowseEdit : public QWidget {
  Q_OBJECT
 public:
  BrowseEdit(Dialogs& dialogs, FileSystem& files, QWidget* parent);
  QString text() const { return edit_->text(); }
  void setText(const QString& text) { edit_->setText(text); }
  QLineEdit* lineEdit() const { return edit_; }
  QToolButton* browseButton() const { return button_; }
  // Where an error raised while browsing goes (the window's error box).
  void setErrorHandler(std::function<void(std::exception_ptr)> handler) { onError_ = std::move(handler); }
  // Opens the field's dialog as the button does.
  void browse();

 signals:
  // Every change of the text: typed, chosen in the dialog or assigned.
  void textChanged(const QString& text);

 protected:
  virtual void doBrowse() = 0;
  bool eventFilter(QObject* watched, QEvent* event) override;
  Dialogs& dialogs_;
  FileSystem& files_;

 private:
  QLineEdit* edit_;
  QToolButton* button_;
  std::function<void(std::exception_ptr)> onError_;
};

class FilenameEdit : public BrowseEdit {
  Q_OBJECT
 public:
  FilenameEdit(Dialogs& dialogs, FileSystem& files, QWidget* parent = nullptr);
  // Kept without a trailing separator; a root keeps it.
  void setInitialFolder(const QString& folder);
  QString initialFolder() const { return initialFolder_; }
  // The name handed to a run: the text when such a file exists, otherwise
  // its first blank-separated token without double quotes.
  QString fileName() const;
  QString dialogStartFolder() const;

 protected:
  void doBrowse() override;

 private:
  QString initialFolder_;
};

class DirectoryEdit : public BrowseEdit {
  Q_OBJECT
 public:
  DirectoryEdit(Dialogs& dialogs, FileSystem& files, QWidget* parent = nullptr);
  QString dialogStartFolder() const;

 protected:
  void doBrowse() override;
};

}  // namespace vexa::app
