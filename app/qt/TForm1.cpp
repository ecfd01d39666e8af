#include "app/qt/TForm1.h"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMimeData>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QWindow>

#include "app/form/FormFit.h"
#include "app/form/FormLayout.h"

// Outside any namespace, as Qt's resource initialiser must be called.
static void loadIconResource() { Q_INIT_RESOURCE(icons); }

namespace vexa::app {

QIcon programIcon() {
  // The library's resources are not pulled in by the linker on their own.
  loadIconResource();
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addFile(QStringLiteral(":/icons/vexaconv-%1.png").arg(size));
  return icon;
}

namespace {

QString qt(const char* s) { return QString::fromUtf8(s); }
QString qt(const std::string& s) { return QString::fromStdString(s); }

// The dragged things as paths; anything that is not a local file spoils
// the lot, so that the drop is refused.
std::vector<std::string> droppedPaths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    paths.push_back(url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile()).toStdString() : std::string());
  }
  return paths;
}

}  // namespace

TForm1::TForm1()
    : TForm1(systemDialogs(), localFileSystem(), form::conversionRun(), QCoreApplication::applicationFilePath()) {}

TForm1::TForm1(Dialogs& dialogs, FileSystem& files, form::RunFunction run, const QString& executablePath,
               QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), files_(files), logic_(*this, files, std::move(run), executablePath.toStdString()) {
  build();
}

TForm1::~TForm1() {
  if (waitCursor_) QApplication::restoreOverrideCursor();
}

double TForm1::dpi() const {
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  return s ? s->logicalDotsPerInch() : form::kDesignDpi;
}

QRect TForm1::designRect(int left, int top, int width, int height) const {
  double d = dpi();
  return QRect(form::scaled(left, d), form::scaled(top, d), form::scaled(width, d), form::scaled(height, d));
}

void TForm1::build() {
  setObjectName(qt(form::kFormName));
  setWindowTitle(qt(form::kFormCaption));
  setWindowIcon(programIcon());
  QFont font(qt(form::kFontFamily));
  // Where "MS Sans Serif" is missing, a sans-serif of Arial's metrics keeps
  // the texts inside the designed sizes; then whatever the system has.
  font.setFamilies({qt(form::kFontFamily), QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Arial"),
                    QStringLiteral("Liberation Sans")});
  font.setStyleHint(QFont::SansSerif);
  setFont(font);

  // Created in the designed order, which is also their stacking order.
  for (const form::ControlSpec& control : form::kControls) {
    QWidget* w = nullptr;
    QString name = qt(control.name);
    switch (control.kind) {
      case form::ControlKind::Label: {
        auto* label = new QLabel(qt(control.text), this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // A file name such as "<b>.xls" is shown as it stands, never as markup.
        label->setTextFormat(Qt::PlainText);
        if (name == QLatin1String("Label2")) Label2 = label;
        if (name == QLatin1String("LabelF")) LabelF = label;
        if (name == QLatin1String("Label1")) Label1 = label;
        w = label;
        break;
      }
      case form::ControlKind::Gauge:
        w = gauge = new Gauge(this);
        break;
      case form::ControlKind::OkButton:
        w = bbRun = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), qt(control.text), this);
        bbRun->setDefault(true);
        break;
      case form::ControlKind::CancelButton:
        w = bbExit = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), qt(control.text), this);
        break;
      case form::ControlKind::FilenameEdit:
        w = filenameEdit = new FilenameEdit(dialogs_, files_, this);
        break;
      case form::ControlKind::RadioButton: {
        auto* radio = new QRadioButton(qt(control.text), this);
        if (name == QLatin1String("rbFile")) rbFile = radio;
        if (name == QLatin1String("rbDir")) rbDir = radio;
        w = radio;
        break;
      }
      case form::ControlKind::DirectoryEdit:
        w = directoryEdit = new DirectoryEdit(dialogs_, files_, this);
        break;
    }
    w->setObjectName(name);
    w->setGeometry(designRect(control.left, control.top, control.width, control.height));
  }
  applyScale();
  fitControls();
  rbDir->setChecked(true);
  filenameEdit->hide();
  // A folder or a workbook dropped anywhere on the window, the path fields
  // included: they would otherwise take it as typed text.
  setAcceptDrops(true);
  filenameEdit->lineEdit()->setAcceptDrops(false);
  directoryEdit->lineEdit()->setAcceptDrops(false);

  QWidget* previous = nullptr;
  for (const char* name : form::kTabOrder) {
    QWidget* w = findChild<QWidget*>(qt(name), Qt::FindDirectChildrenOnly);
    // A field's focus sits in its edit line.
    if (auto* field = qobject_cast<BrowseEdit*>(w)) w = field->lineEdit();
    if (previous) QWidget::setTabOrder(previous, w);
    previous = w;
  }

  auto onError = [this](std::exception_ptr e) { logic_.showError(e); };
  filenameEdit->setErrorHandler(onError);
  directoryEdit->setErrorHandler(onError);
  connect(bbRun, &QPushButton::clicked, this, [this] {
    logic_.invoke([this] { logic_.bbRunClick(); });
    // Control goes back to the loop now: a close asked for during the run ends the program.
    if (closeRequested_) endProgram();
  });
  connect(bbExit, &QPushButton::clicked, this, [this] { logic_.invoke([this] { logic_.bbExitClick(); }); });
  connect(rbFile, &QRadioButton::clicked, this, [this] { logic_.invoke([this] { logic_.rbFileDirClick(); }); });
  connect(rbDir, &QRadioButton::clicked, this, [this] { logic_.invoke([this] { logic_.rbFileDirClick(); }); });
  connect(directoryEdit, &DirectoryEdit::textChanged, this,
          [this] { logic_.invoke([this] { logic_.DirectoryEditChange(); }); });

  applyOuterSize();
  centre();
}

void TForm1::applyScale() {
  double d = dpi();
  scaledFor_ = d;
  QFont f = font();
  f.setPixelSize(form::scaled(form::kFontPixelHeight, d));
  setFont(f);
  // Once the window has changed screens Qt no longer hands a parent's new
  // font on to its children (6.4): every control gets it itself.
  for (QWidget* w : findChildren<QWidget*>()) w->setFont(f);
  // The designed widths hold a classic 13-pixel indicator and a narrow gap;
  // the style's larger ones would cut "файл" short.
  for (QRadioButton* radio : {rbFile, rbDir})
    radio->setStyleSheet(QStringLiteral("QRadioButton { spacing: %1px; } "
                                        "QRadioButton::indicator { width: %2px; height: %2px; }")
                             .arg(form::scaled(3, d))
                             .arg(form::scaled(13, d)));
  // The glyphs and the browse buttons in proportion to the screen, as the font is.
  int glyph = form::scaled(16, d);
  for (QPushButton* b : {bbRun, bbExit}) b->setIconSize(QSize(glyph, glyph));
  int side = form::scaled(form::kControls[form::controlIndex("DirectoryEdit")].height, d);
  for (BrowseEdit* field : {static_cast<BrowseEdit*>(filenameEdit), static_cast<BrowseEdit*>(directoryEdit)})
    field->browseButton()->setFixedSize(side, side);
}

void TForm1::screenChanged() {
  // A change of density reaches us from the screen the window is on now.
  if (QWindow* handle = windowHandle()) {
    disconnect(dpiConnection_);
    if (QScreen* s = handle->screen())
      dpiConnection_ = connect(s, &QScreen::logicalDotsPerInchChanged, this, &TForm1::screenChanged);
  }
  if (dpi() == scaledFor_) return;  // a change of device pixel ratio alone: Qt scales it all
  QRect before = frameGeometry();
  applyScale();
  fitControls();
  setLabelF(LabelF->text().toStdString());
  applyOuterSize();
  // The window stays where the user put it: its centre where it was, and
  // inside the screen it moved to.
  QSize outer = size().grownBy(appliedMargins_);
  QRect placed(QPoint(), outer);
  placed.moveCenter(before.center());
  if (const QScreen* s = screen()) {
    QRect area = s->availableGeometry();
    placed.moveLeft(std::max(area.left(), std::min(placed.left(), area.right() + 1 - outer.width())));
    placed.moveTop(std::max(area.top(), std::min(placed.top(), area.bottom() + 1 - outer.height())));
  }
  move(placed.topLeft());
}

void TForm1::fitControls() {
  // What each text needs in the font this machine gave the window, as the
  // style draws it; the shared rule places the controls from that.
  std::array<form::Extent, form::kControlCount> needs{};
  for (std::size_t i = 0; i < form::kControlCount; ++i) {
    auto* w = findChild<QWidget*>(qt(form::kControls[i].name), Qt::FindDirectChildrenOnly);
    std::vector<const char*> texts = form::textsOf(form::kControls[i]);
    if (texts.empty()) continue;
    auto* button = qobject_cast<QAbstractButton*>(w);
    auto* label = qobject_cast<QLabel*>(w);
    QString designed = button ? button->text() : label ? label->text() : QString();
    for (const char* text : texts) {
      if (button) button->setText(qt(text));
      if (label) label->setText(qt(text));
      QSize hint = w->sizeHint();
      needs[i].width = std::max(needs[i].width, hint.width());
      needs[i].height = std::max(needs[i].height, hint.height());
    }
    if (button) button->setText(designed);
    if (label) label->setText(designed);
  }
  fit_ = form::fitForm(dpi(), needs);
  for (std::size_t i = 0; i < form::kControlCount; ++i) {
    const form::Box& b = fit_.controls[i];
    auto* w = findChild<QWidget*>(qt(form::kControls[i].name), Qt::FindDirectChildrenOnly);
    w->setGeometry(b.left, b.top, b.width, b.height);
  }
}

bool TForm1::formCreate() {
  bool ok = false;
  logic_.invoke([&] { ok = logic_.FormCreate(); });
  return ok && !endRequested_;
}

QSize TForm1::outerSize() const {
  double d = dpi();
  // Whatever the texts made the client area grow by, the frame grows by too.
  return QSize(form::scaled(form::kFormWidth, d) + fit_.clientWidth - form::scaled(form::kClientWidth, d),
               form::scaled(form::kFormHeight, d) + fit_.clientHeight - form::scaled(form::kClientHeight, d));
}

void TForm1::applyOuterSize() {
  QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  appliedMargins_ = margins;
  QSize client = outerSize().shrunkBy(margins);
  // A window manager with a thicker frame than the designed one must not
  // cut off the bottom line: the client area never gets smaller than the
  // room the controls were laid out in.
  setFixedSize(client.expandedTo(QSize(fit_.clientWidth, fit_.clientHeight)));
}

void TForm1::centre() {
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect area = s->availableGeometry();
  QSize outer = size().grownBy(appliedMargins_);
  // move() places the frame, so the outer size is what gets centred.
  move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (QWindow* handle = windowHandle()) {
    connect(handle, &QWindow::screenChanged, this, &TForm1::screenChanged, Qt::UniqueConnection);
    // The first time: the window may have opened on another screen than the
    // one it was built for.
    if (!dpiConnection_) screenChanged();
  }
  if (windowHandle() && windowHandle()->frameMargins() != appliedMargins_) {
    applyOuterSize();
    centre();
  }
}

void TForm1::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // A window manager tells its frame only after mapping the window.
  if (isVisible() && windowHandle() && windowHandle()->frameMargins() != appliedMargins_) {
    applyOuterSize();
    centre();
  }
}

// The drag shows whether a drop would be taken before the user lets go.
void TForm1::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (logic_.dropKind(droppedPaths(event->mimeData())) == form::MainVexaConv::Drop::Refused) {
    event->ignore();
  } else {
    event->acceptProposedAction();
  }
}

void TForm1::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths = droppedPaths(event->mimeData());
  bool taken = false;
  logic_.invoke([&] { taken = logic_.FormDropFiles(paths); });
  if (taken) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  // Keys that no control took: Enter clicks the focused button or else the
  // default one, Esc the cancel one; only enabled, visible buttons click.
  auto clickable = [](QPushButton* b) { return b && b->isEnabled() && b->isVisible(); };
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      auto* focused = qobject_cast<QPushButton*>(focusWidget());
      QPushButton* target = focused ? focused : bbRun;
      if (clickable(target)) target->click();
      event->accept();
      return;
    }
    case Qt::Key_Escape:
      if (clickable(bbExit)) bbExit->click();
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (logic_.running()) {
    // The run holds this handler's caller; the program ends when control
    // is back in the message loop, after the run.
    event->ignore();
    closeRequested_ = true;
    return;
  }
  QWidget::closeEvent(event);
}

std::string TForm1::directoryText() { return directoryEdit->text().toStdString(); }
void TForm1::setDirectoryText(const std::string& text) { directoryEdit->setText(qt(text)); }
std::string TForm1::filenameText() { return filenameEdit->text().toStdString(); }
void TForm1::setFilenameInitialFolder(const std::string& folder) { filenameEdit->setInitialFolder(qt(folder)); }
bool TForm1::rbFileChecked() { return rbFile->isChecked(); }
void TForm1::setRbFileChecked(bool checked) { (checked ? rbFile : rbDir)->setChecked(true); }
void TForm1::setFilenameText(const std::string& text) { filenameEdit->setText(qt(text)); }
void TForm1::setFilenameVisible(bool visible) { filenameEdit->setVisible(visible); }
void TForm1::setDirectoryVisible(bool visible) { directoryEdit->setVisible(visible); }
bool TForm1::bbRunEnabled() { return bbRun->isEnabled(); }
void TForm1::setBbRunEnabled(bool enabled) { bbRun->setEnabled(enabled); }
void TForm1::setBbExitEnabled(bool enabled) { bbExit->setEnabled(enabled); }
void TForm1::setBbExitCaption(const std::string& caption) { bbExit->setText(qt(caption)); }

void TForm1::setLabelF(const std::string& text) {
  LabelF->setText(qt(text));
  // The label grows and shrinks with its text, like an auto-sized one.
  QSize hint = LabelF->sizeHint();
  LabelF->resize(hint.width(), std::max(hint.height(), fit_.controls[form::controlIndex("LabelF")].height));
}

void TForm1::setGaugeMaximum(int maximum) { gauge->setMaximum(maximum); }
void TForm1::setGaugeProgress(int progress) { gauge->setProgress(progress); }

void TForm1::setWaitCursor(bool wait) {
  if (wait == waitCursor_) return;  // overrides stack in Qt; keep exactly one
  waitCursor_ = wait;
  if (wait) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void TForm1::processPendingEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TForm1::showStartupError(const std::string& text) {
  dialogs_.message(nullptr, QMessageBox::Critical, qt(form::kStartupErrorCaption), qt(text));
}

void TForm1::showErrorBox(const std::string& caption, const std::string& text) {
  dialogs_.message(this, QMessageBox::Critical, qt(caption), qt(text));
}

void TForm1::showInformation(const std::string& caption, const std::string& text) {
  dialogs_.message(this, QMessageBox::Information, qt(caption), qt(text));
}

void TForm1::endProgram() {
  endRequested_ = true;
  hide();
  // Outside the loop (start-up) the caller ends the program itself. Telling
  // Qt to exit then would make every later modal loop return at once.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

}  // namespace vexa::app
