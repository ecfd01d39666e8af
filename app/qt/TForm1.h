#pragma once
// The main window drawn with Qt Widgets. It only draws and wires: the
// behaviour lives in form::MainVexaConv, shared with the native window.
#include <QCloseEvent>
#include <QIcon>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include "app/form/FormFit.h"
#include "app/form/MainVexaConv.h"
#include "app/qt/BrowseEdit.h"
#include "app/qt/Dialogs.h"
#include "app/qt/Gauge.h"

namespace vexa::app {

// The program's icon in every size it is drawn in (app/icons).
QIcon programIcon();

class TForm1 : public QWidget, public form::FormView {
  Q_OBJECT
 public:
  // The program's own window: real dialogs, the machine's files, the real run.
  TForm1();
  TForm1(Dialogs& dialogs, FileSystem& files, form::RunFunction run, const QString& executablePath,
         QWidget* parent = nullptr);
  ~TForm1() override;

  // FormCreate. False when the program has been ended: never show the window then.
  bool formCreate();
  form::MainVexaConv& logic() { return logic_; }
  bool endRequested() const { return endRequested_; }
  // The size the window's frame should have on this screen.
  QSize outerSize() const;

  // The controls, named as designed (also their objectName).
  QLabel* Label2 = nullptr;
  QLabel* LabelF = nullptr;
  Gauge* gauge = nullptr;
  QLabel* Label1 = nullptr;
  QPushButton* bbRun = nullptr;
  FilenameEdit* filenameEdit = nullptr;
  QRadioButton* rbFile = nullptr;
  QRadioButton* rbDir = nullptr;
  QPushButton* bbExit = nullptr;
  DirectoryEdit* directoryEdit = nullptr;

  // FormView
  std::string directoryText() override;
  void setDirectoryText(const std::string& text) override;
  std::string filenameText() override;
  void setFilenameInitialFolder(const std::string& folder) override;
  bool rbFileChecked() override;
  void setRbFileChecked(bool checked) override;
  void setFilenameText(const std::string& text) override;
  void setFilenameVisible(bool visible) override;
  void setDirectoryVisible(bool visible) override;
  bool bbRunEnabled() override;
  void setBbRunEnabled(bool enabled) override;
  void setBbExitEnabled(bool enabled) override;
  void setBbExitCaption(const std::string& caption) override;
  void setLabelF(const std::string& text) override;
  void setGaugeMaximum(int maximum) override;
  void setGaugeProgress(int progress) override;
  void setWaitCursor(bool wait) override;
  void processPendingEvents() override;
  void showStartupError(const std::string& text) override;
  void showErrorBox(const std::string& caption, const std::string& text) override;
  void showInformation(const std::string& caption, const std::string& text) override;
  void endProgram() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void build();
  // The font, the indicators, the glyphs and the browse buttons at the
  // screen's density.
  void applyScale();
  void fitControls();
  // The window moved to another screen, or its screen's density changed.
  void screenChanged();
  void applyOuterSize();
  void centre();
  double dpi() const;
  QRect designRect(int left, int top, int width, int height) const;

  Dialogs& dialogs_;
  FileSystem& files_;
  form::MainVexaConv logic_;
  bool waitCursor_ = false;
  bool endRequested_ = false;
  bool closeRequested_ = false;  // during a run
  QMargins appliedMargins_;
  form::FormFit fit_;
  double scaledFor_ = 0;  // the density the window is laid out for
  QMetaObject::Connection dpiConnection_;
};

}  // namespace vexa::app
