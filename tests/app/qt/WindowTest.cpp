// The Qt window under the offscreen platform: controls, keys, dialogs and
// the states a run drives.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <stdexcept>

#include "app/qt/TForm1.h"

using vexa::app::Dialogs;
using vexa::app::TForm1;

namespace {

// Answers the window's dialogs as a user would, and notes what was asked.
class ScriptedDialogs : public Dialogs {
 public:
  // One request for a dialog as the window made it. The filter stays empty for a folder dialog,
  // which has none.
  struct Asked {
    QString kind, title, startFolder, filter;
  };
  struct Box {
    QMessageBox::Icon icon;
    QString caption, text;
  };
  QStringList answers;  // the next dialogs' results, "" = cancel
  QList<Asked> asked;
  QList<Box> boxes;

  QString openFile(QWidget*, const QString& title, const QString& start, const QString& filter) override {
    asked.push_back({QStringLiteral("open"), title, start, filter});
    // Answers are used up from the front. A dialog that finds the list empty counts as cancelled,
    // so a test queues only the answers it needs.
    return answers.isEmpty() ? QString() : answers.takeFirst();
  }
  QString chooseFolder(QWidget*, const QString& title, const QString& start) override {
    asked.push_back({QStringLiteral("folder"), title, start, QString()});
    return answers.isEmpty() ? QString() : answers.takeFirst();
  }
  // Returns at once, where a real box would wait in its own event loop. Tests read the notes after
  // the action.
  void message(QWidget*, QMessageBox::Icon icon, const QString& caption, const QString& text) override {
    boxes.push_back({icon, caption, text});
  }
};

// Counts the paints a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // False passes the event on to the widget, so counting does not stop the painting.
    return false;
  }
};

// Posted, not sent: the keys wait in the queue until something processes events, which lets a test
// act while a run is working. The queue takes ownership of the events, so they have to come from
// new.
void postKey(QWidget* to, int key) {
  QCoreApplication::postEvent(to, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
  QCoreApplication::postEvent(to, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

// A button reports its click on release, so both halves are needed. They are queued like the keys
// above.
void postClick(QWidget* to) {
  QPointF at = QPointF(to->rect().center());
  QPointF global = QPointF(to->mapToGlobal(to->rect().center()));
  // The second button argument is the state after the event: left held after the press, nothing
  // held after the release.
  QCoreApplication::postEvent(
      to, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(
      to, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// A drag over the window and the drop, as the platform delivers them.
struct Dropped {
  bool enterAccepted, dropAccepted;
};
Dropped drop(TForm1& form, const QList<QUrl>& urls) {
  // May live on the stack because sendEvent() delivers each event before it returns; nothing uses
  // the data after this function.
  QMimeData data;
  data.setUrls(urls);
  // geometry() is in the coordinates of the form, which is the receiver of both events.
  QPoint at = form.directoryEdit->geometry().center();  // over the path field
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&form, &enter);
  // Sent whatever became of the enter event, so the drop handler has to refuse by itself.
  QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&form, &dropped);
  return {enter.isAccepted(), dropped.isAccepted()};
}

}  // namespace

// Drives the real window with scripted dialogs and a replaceable run. init() restores the
// template, the dialog notes and the default run before each test or data row; the test then
// builds its window with makeForm(), and cleanup() destroys it. The test object and its temporary
// folder live through the whole program, so files that one test creates are still there for the
// later ones.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  ScriptedDialogs dialogs_;
  // Looked up at the moment of the click, through the lambda in makeForm(), so a test may set or
  // replace it while the window exists.
  vexa::form::RunFunction run_;
  // Declared last and so destroyed first, because the window refers to the dialogs and its run
  // lambda reaches run_.
  std::unique_ptr<TForm1> form_;

  QString folder() const { return dir_.path(); }
  // The window as the program makes it, from an executable in a temporary
  // folder that holds the template.
  TForm1& makeForm(bool show = true) {
    form_ = std::make_unique<TForm1>(
        dialogs_, vexa::localFileSystem(),
        [this](const vexa::RunRequest& r, vexa::RunHost& h) { return run_(r, h); },
        folder() + QStringLiteral("/VEXACONV-GUI"));
    // A failed formCreate() keeps the window hidden even when show is true; the caller can ask
    // endRequested().
    if (form_->formCreate() && show) {
      form_->show();
      // QVERIFY cannot be used here: on failure it does a bare return, and this function returns a
      // reference.
      if (!QTest::qWaitForWindowExposed(form_.get())) qFatal("the window never showed");
    }
    return *form_;
  }
  static QString text(const char* utf8) { return QString::fromUtf8(utf8); }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QFile templateFile(folder() + QStringLiteral("/M-Vexa403.xls"));
    QVERIFY(templateFile.open(QIODevice::WriteOnly));
    templateFile.write("template");
    // Starts the notes afresh, so asked[0] and boxes[0] are the first ones of the current test.
    dialogs_ = ScriptedDialogs();
    // Also drops the lambda of the previous test, which may hold references to locals that no
    // longer exist.
    run_ = [](const vexa::RunRequest&, vexa::RunHost&) { return vexa::RunSummary{}; };
  }
  void cleanup() {
    form_.reset();
    // The override cursor belongs to the application, not to the window, so one left set by a run
    // would outlive the window and reach the next test.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
  }

  void controlsAsDesigned() {
    TForm1& form = makeForm();
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), text("Конвертер Vexa v 4.00 - 4.03"));
    // The program's own icon, from the title bar's size up to the desktop's.
    for (int size : {16, 32, 48, 256})
      QVERIFY2(form.windowIcon().availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
    // family() gives the name that was asked for, not the font found for it, so this holds without
    // the font being installed.
    QCOMPARE(form.font().family(), QStringLiteral("MS Sans Serif"));
    double dpi = form.screen()->logicalDotsPerInch();
    // The design is measured at 96 dpi. At 120 dpi the factor is 1.25: the width 444 becomes 555,
    // and the font height 11 becomes 13.75, rounded to 14.
    auto px = [dpi](int v) { return qRound(v * dpi / 96.0); };
    QCOMPARE(form.font().pixelSize(), px(11));  // 8 point
    QCOMPARE(form.frameGeometry().size(), QSize(px(444), px(106)));
    QPoint centre = form.screen()->availableGeometry().center();
    // One pixel of slack, since the centre of an even width lies between two pixels and integers
    // can name only one of them.
    QVERIFY(qAbs(form.frameGeometry().center().x() - centre.x()) <= 1);
    QVERIFY(qAbs(form.frameGeometry().center().y() - centre.y()) <= 1);

    // A null text means that the loop compares none: the gauge is checked further down, and the
    // folder field's text depends on the temporary folder.
    struct Expected {
      const char* name;
      const char* className;
      QRect rect;
      const char* text;
    };
    const Expected controls[] = {
        {"Label2", "QLabel", {4, 57, 80, 13}, "Текущий файл :"},
        {"LabelF", "QLabel", {86, 57, 0, 13}, ""},
        {"Gauge", "vexa::app::Gauge", {6, 31, 427, 16}, nullptr},
        {"Label1", "QLabel", {5, 0, 72, 13}, "конвертируем"},
        {"bbRun", "QPushButton", {250, 51, 90, 25}, "Запустить"},
        {"FilenameEdit", "vexa::app::FilenameEdit", {110, 5, 323, 21}, ""},
        {"rbFile", "QRadioButton", {59, 13, 46, 17}, "файл"},
        {"rbDir", "QRadioButton", {5, 13, 50, 17}, "папку"},
        {"bbExit", "QPushButton", {344, 51, 90, 25}, "Выход"},
        {"DirectoryEdit", "vexa::app::DirectoryEdit", {110, 5, 323, 21}, nullptr},
    };
    QList<QWidget*> children;
    // children() may also hold objects that are not widgets; the cast leaves them out of the
    // count.
    for (QObject* o : form.children())
      if (auto* w = qobject_cast<QWidget*>(o)) children << w;
    // Ends the test on a wrong count, so the loop below cannot index past the list.
    QCOMPARE(children.size(), 10);
    for (int i = 0; i < 10; ++i) {
      const Expected& e = controls[i];
      QWidget* w = children[i];  // creation order
      QCOMPARE(w->objectName(), QString::fromUtf8(e.name));
      // The name comes from the meta-object, namespace included. A subclass without Q_OBJECT would
      // show up under the name of its base.
      QCOMPARE(w->metaObject()->className(), e.className);
      QRect r = w->geometry();
      // In the designed font every control stays where it was designed; a
      // text a pixel wider than designed widens its own control only, and
      // the file name's label keeps clear of the label before it.
      if (w == form.LabelF) {
        // right() is the last column inside the rectangle, so one more is the first free one. With
        // Label2 at 4 and 80 wide that is 84, and the designed 86 wins; if Label2 grew to 84 wide,
        // LabelF would start at 88.
        QCOMPARE(r.left(), std::max(px(e.rect.x()), form.Label2->geometry().right() + 1));
        QCOMPARE(r.top(), px(e.rect.y()));
      } else {
        QCOMPARE(r.topLeft(), QPoint(px(e.rect.x()), px(e.rect.y())));
      }
      QCOMPARE(r.height(), px(e.rect.height()));
      // Allows up to five designed pixels of growth for a wider text. LabelF is left out because
      // its width follows the file name.
      if (w != form.LabelF) QVERIFY2(r.width() >= px(e.rect.width()) && r.width() <= px(e.rect.width() + 5),
                                     qPrintable(QString::number(r.width())));
      if (!e.text) continue;
      if (auto* l = qobject_cast<QLabel*>(w)) QCOMPARE(l->text(), text(e.text));
      if (auto* b = qobject_cast<QAbstractButton*>(w)) QCOMPARE(b->text(), text(e.text));
      if (auto* f = qobject_cast<vexa::app::BrowseEdit*>(w)) QCOMPARE(f->text(), text(e.text));
    }
    // Initial states.
    QCOMPARE(form.directoryEdit->text(), folder() + QStringLiteral("/"));
    // The field keeps the trailing slash it was given at startup, while the file dialog's start
    // folder has lost it.
    QCOMPARE(form.filenameEdit->initialFolder(), folder());
    QVERIFY(form.directoryEdit->isVisible());
    QVERIFY(!form.filenameEdit->isVisible());
    QVERIFY(form.rbDir->isChecked());
    QVERIFY(!form.rbFile->isChecked());
    QVERIFY(form.bbRun->isEnabled() && form.bbExit->isEnabled());
    // As the default button it is pressed by Enter in a path field, which the Enter test relies
    // on.
    QVERIFY(form.bbRun->isDefault());
    QVERIFY(!form.bbRun->icon().isNull());
    QVERIFY(!form.bbExit->icon().isNull());
    QCOMPARE(form.gauge->progress(), 0);
    QCOMPARE(form.gauge->text(), QStringLiteral("0%"));
    // LabelF grows with its text and shows a name as it stands, not as markup.
    QString odd = QStringLiteral("<b>проект</b> длинный.xls");
    form.logic().showCurrentFile(odd.toStdString());
    // The text is measured with its tags. A label that read them as markup would size itself to
    // the visible words and come out narrower.
    QVERIFY(form.LabelF->width() >= form.LabelF->fontMetrics().horizontalAdvance(odd));

    // Tab order, the file field shown so that it takes part.
    form.filenameEdit->show();
    QStringList order;
    QWidget* w = form.bbRun;
    // The focus chain is a ring through the window and its descendants, so the walk ends where it
    // began.
    do {
      if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        // Focus sits in a part inside a path field, which is listed under the name of the field
        // around it. A second tab stop within a field would list that field twice and fail the
        // comparison. For the window itself the parent is null, and the cast of null gives null.
        QWidget* named = qobject_cast<vexa::app::BrowseEdit*>(w->parentWidget()) ? w->parentWidget() : w;
        order << named->objectName();
      }
      w = w->nextInFocusChain();
    } while (w != form.bbRun);
    QCOMPARE(order, QStringList({"bbRun", "FilenameEdit", "rbFile", "rbDir", "bbExit", "DirectoryEdit"}));
  }

  void startupWithoutTemplateShowsErrorAndNeverTheWindow() {
    QFile::remove(folder() + QStringLiteral("/M-Vexa403.xls"));
    TForm1& form = makeForm(false);
    // The wish to end is only noted here, as no event loop is running in this test.
    QVERIFY(form.endRequested());
    QVERIFY(!form.isVisible());
    QCOMPARE(dialogs_.boxes.size(), 1);
    QCOMPARE(dialogs_.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(dialogs_.boxes[0].caption, QStringLiteral("Error"));
    QCOMPARE(dialogs_.boxes[0].text,
             text("В каталоге задачи нет образца Vexa для конвертации:\n") + folder() + "/M-Vexa403.xls");
  }

  void realMessageBoxHasStopIconAndOneOkButton() {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString caption, shown;
    QStringList buttons;
    Qt::TextFormat format = Qt::AutoText;
    QTimer poll;
    // message() waits in the box's own event loop, so the box can be examined only by something
    // that fires inside that loop. The timer is therefore started before the call.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QMessageBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      // The box is not up yet; the next tick looks again.
      if (!box) return;
      // Stopped before the key press closes the box, so the values are noted once.
      poll.stop();
      icon = box->icon();
      caption = box->windowTitle();
      shown = box->text();
      format = box->textFormat();
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      QTest::keyClick(box, Qt::Key_Escape);  // Esc answers like OK
    });
    poll.start(20);
    vexa::app::systemDialogs().message(nullptr, QMessageBox::Critical, QStringLiteral("Error"),
                                       QStringLiteral("<i>a.xls</i>"));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(caption, QStringLiteral("Error"));
    QCOMPARE(shown, QStringLiteral("<i>a.xls</i>"));
    // With automatic detection Qt could take the tags for rich text; plain text shows them as they
    // stand.
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(buttons, QStringList{QStringLiteral("OK")});
  }

  void builtProgramEndsWithCodeZeroWithoutTemplate() {
    QTemporaryDir programDir;
    QString program = programDir.path() + QStringLiteral("/vexaconv-gui");
    // Copied because the program looks for its template in its own folder, and this one starts out
    // empty.
    QVERIFY(QFile::copy(QStringLiteral(VEXA_GUI_EXECUTABLE), program));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The child has no user to close its error box. With this variable set it is expected to end
    // unattended and to leave the box's caption and text on standard error.
    env.insert(QStringLiteral("VEXA_TEST_DISMISS_DIALOGS"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.start(program, {});
    // Ending by itself proves the loop never ran: a shown window waits.
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains(text("Error\nВ каталоге задачи нет образца Vexa для конвертации:\n") + programDir.path() +
                          "/M-Vexa403.xls\n"),
             qPrintable(err));

    // With the template beside it the same program stays up with its window.
    QFile templateFile(programDir.path() + QStringLiteral("/M-Vexa403.xls"));
    // An empty file is enough for startup.
    QVERIFY(templateFile.open(QIODevice::WriteOnly));
    templateFile.close();
    process.start(program, {});
    QVERIFY(process.waitForStarted());
    // Here the timeout is the success: a process still running after a second and a half has got
    // past startup and is waiting for its user.
    QVERIFY(!process.waitForFinished(1500));
    process.kill();
    // Waits until the killed process is gone, so its output can be read whole and its folder
    // removed.
    process.waitForFinished();
    QVERIFY(!process.readAllStandardError().contains("Error"));
  }

  void modeSwitchKeepsBothTexts() {
    TForm1& form = makeForm();
    form.filenameEdit->setText(QStringLiteral("/data/a.xls"));
    form.directoryEdit->setText(QStringLiteral("/data"));
    for (int i = 0; i < 3; ++i) {
      // A real click goes through the radio button's signals, so the wiring to the form logic is
      // tested along with the switch.
      QTest::mouseClick(form.rbFile, Qt::LeftButton);
      QVERIFY(form.filenameEdit->isVisible());
      QVERIFY(!form.directoryEdit->isVisible());
      QTest::mouseClick(form.rbDir, Qt::LeftButton);
      QVERIFY(!form.filenameEdit->isVisible());
      QVERIFY(form.directoryEdit->isVisible());
    }
    QCOMPARE(form.filenameEdit->text(), QStringLiteral("/data/a.xls"));
    QCOMPARE(form.directoryEdit->text(), QStringLiteral("/data"));
  }

  void folderFieldSteersTheFileDialog() {
    TForm1& form = makeForm();
    QString designs = folder() + QStringLiteral("/my designs");
    QVERIFY(QDir().mkpath(designs));
    // Typing inserts at the cursor, so the startup folder has to go first.
    form.directoryEdit->lineEdit()->clear();
    // The text changes with each key, so the change event fires on partial paths too, and the last
    // one decides the start folder.
    QTest::keyClicks(form.directoryEdit->lineEdit(), designs + "/");
    QTest::mouseClick(form.rbFile, Qt::LeftButton);
    // Queued before the click, because the dialog is asked while the click is being handled.
    dialogs_.answers << designs + "/old design.xls";
    QTest::mouseClick(form.filenameEdit->browseButton(), Qt::LeftButton);
    QCOMPARE(dialogs_.asked.size(), 1);
    QCOMPARE(dialogs_.asked[0].kind, QStringLiteral("open"));
    QCOMPARE(dialogs_.asked[0].title, text("Список"));
    QCOMPARE(dialogs_.asked[0].filter, text("Файлы Excel (*.xls)"));
    QCOMPARE(dialogs_.asked[0].startFolder, designs);  // typed, without its trailing separator
    // The chosen path has blanks: quoted in the field, whole to the run.
    QCOMPARE(form.filenameEdit->text(), "\"" + designs + "/old design.xls\"");
    QCOMPARE(form.filenameEdit->initialFolder(), designs);
    QCOMPARE(form.filenameEdit->fileName(), designs + "/old design.xls");

    // Alt+Down opens it again, now in the chosen file's folder although the
    // folder field says otherwise.
    form.directoryEdit->setText(folder());
    QCOMPARE(form.filenameEdit->initialFolder(), folder());
    QTest::keyClick(form.filenameEdit->lineEdit(), Qt::Key_Down, Qt::AltModifier);
    QCOMPARE(dialogs_.asked.size(), 2);
    QCOMPARE(dialogs_.asked[1].startFolder, designs);
    QCOMPARE(form.filenameEdit->text(), "\"" + designs + "/old design.xls\"");  // cancelled: unchanged

    // The folder dialog: its own title, starts in an existing folder or else
    // at the root, and its choice loses the trailing separator.
    QTest::mouseClick(form.rbDir, Qt::LeftButton);
    form.directoryEdit->setText(folder() + "/missing");
    dialogs_.answers << designs + "/";
    QTest::mouseClick(form.directoryEdit->browseButton(), Qt::LeftButton);
    QCOMPARE(dialogs_.asked[2].kind, QStringLiteral("folder"));
    QCOMPARE(dialogs_.asked[2].title, QStringLiteral("Select Directory"));
    QCOMPARE(dialogs_.asked[2].startFolder, QStringLiteral("/"));
    QCOMPARE(form.directoryEdit->text(), designs);
    QCOMPARE(form.filenameEdit->initialFolder(), designs);  // the change event fired
    // No answer is queued, so this dialog is cancelled. It shows that a folder that does exist is
    // used as the start in place of the root.
    QTest::keyClick(form.directoryEdit->lineEdit(), Qt::Key_Down, Qt::AltModifier);
    QCOMPARE(dialogs_.asked[3].startFolder, designs);
  }

  void escEndsTheProgramWhenIdle() {
    TForm1& form = makeForm();
    // Fires once exec() is running, because ending the program stops that loop and there would be
    // nothing to stop before it.
    QTimer::singleShot(0, &form, [&] { QTest::keyClick(form.directoryEdit->lineEdit(), Qt::Key_Escape); });
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });  // if it never ends
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(form.endRequested());
    QVERIFY(!form.isVisible());
    QVERIFY(dialogs_.boxes.isEmpty());
  }

  void exitDuringRunRequestsAbort_data() {
    QTest::addColumn<bool>("byEsc");
    QTest::newRow("click") << false;
    QTest::newRow("Esc") << true;
  }
  // Runs once for each row above: a click on Exit and Esc in the folder field must stop the run
  // alike.
  void exitDuringRunRequestsAbort() {
    QFETCH(bool, byEsc);
    TForm1& form = makeForm();
    int runs = 0, stoppedAt = 0;
    bool checked = false;
    run_ = [&](const vexa::RunRequest&, vexa::RunHost& host) {
      ++runs;
      host.runStarted();
      host.setProgressMaximum(12);
      for (int step = 1; step <= 12; ++step) {
        // Twelve steps make two files of six. Steps 1 and 7 leave the remainder 1 and begin a
        // file, and only there does the run yield. An action posted in step 7 is therefore
        // delivered in step 7.
        if (step % 6 == 1) {
          host.showCurrentFile(step == 1 ? "a.xls" : "b.xls");
          if (step == 7) {
            // The user acts while the run works; it sees the action when it yields.
            if (byEsc) {
              postKey(form.directoryEdit->lineEdit(), Qt::Key_Escape);
            } else {
              postClick(form.bbExit);
            }
            postKey(form.directoryEdit->lineEdit(), Qt::Key_Return);  // Run is disabled
          }
          host.processPendingEvents();
        }
        // Set before the abort is looked at, so the gauge counts the step at which the run stops.
        host.setProgress(step);
        if (host.abortRequested()) {
          stoppedAt = step;
          // Collected in a flag and verified after the click, since QVERIFY would do a bare return
          // and this lambda has to return a summary.
          checked = !form.bbExit->isEnabled() && form.bbExit->text() == text("Прервать") &&
                    !form.bbRun->isEnabled() && QApplication::overrideCursor() &&
                    QApplication::overrideCursor()->shape() == Qt::WaitCursor && !form.endRequested();
          break;
        }
      }
      host.runEnded();
      return vexa::RunSummary{1, 0, stoppedAt != 0};
    };
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    // The posted Enter reached the window during the run; had it started another one, this would
    // be 2.
    QCOMPARE(runs, 1);
    QCOMPARE(stoppedAt, 7);
    QVERIFY(checked);
    // Seven steps of twelve are 58.3 percent, shown without the fraction.
    QCOMPARE(form.gauge->text(), QStringLiteral("58%"));
    QCOMPARE(form.LabelF->text(), QStringLiteral("b.xls"));
    // Idle again.
    QVERIFY(form.bbRun->isEnabled());
    QVERIFY(form.bbExit->isEnabled());
    QCOMPARE(form.bbExit->text(), text("Выход"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(!form.logic().abortRequested());
    QVERIFY(!form.endRequested());
    QVERIFY(form.isVisible());
  }

  void enterStartsTheRun() {
    TForm1& form = makeForm();
    int runs = 0;
    run_ = [&](const vexa::RunRequest& r, vexa::RunHost&) {
      ++runs;
      // The inner lambda returns void, as QCOMPARE needs. A mismatch is recorded as a failure, and
      // the run still returns its summary.
      [&] { QCOMPARE(QString::fromStdString(r.folderText), folder() + "/"); }();
      return vexa::RunSummary{};
    };
    QTest::keyClick(form.directoryEdit->lineEdit(), Qt::Key_Return);
    QCOMPARE(runs, 1);
    // With Exit focused, Enter is Exit's.
    form.bbExit->setFocus();
    // Exit ends the program when idle, so its key is sent from within exec().
    QTimer::singleShot(0, &form, [&] { QTest::keyClick(form.bbExit, Qt::Key_Return); });
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });
    QCOMPARE(QApplication::exec(), 0);
    // Still one: the second Enter went to Exit and not to the default button.
    QCOMPARE(runs, 1);
  }

  void closeDuringRunEndsAfterTheRun() {
    TForm1& form = makeForm();
    bool visibleAfterClose = false;
    int finished = 0;
    run_ = [&](const vexa::RunRequest&, vexa::RunHost& host) {
      host.runStarted();
      // Queued, so the close arrives when the run yields, as it would from a user. A direct call
      // would act before that.
      QMetaObject::invokeMethod(&form, "close", Qt::QueuedConnection);
      host.processPendingEvents();
      // Noted during the run, because afterwards the window is closed in any case.
      visibleAfterClose = form.isVisible();
      // Work that goes on after the close request; the program may end only when the run has
      // returned.
      for (int step = 1; step <= 6; ++step) host.setProgress(step);
      finished = 6;
      host.runEnded();
      return vexa::RunSummary{1, 0, false};
    };
    QTimer::singleShot(0, &form, [&] { QTest::mouseClick(form.bbRun, Qt::LeftButton); });
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });
    // Returns 0 with no further user action: the close that was put off during the run takes
    // effect after it.
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(visibleAfterClose);
    QCOMPARE(finished, 6);
    QVERIFY(form.endRequested());
  }

  void gaugeShowsPercentAndRepaintsAtOnce_data() {
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("progress");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << 18 << 0 << "0%";
    QTest::newRow("middle") << 18 << 7 << "38%";  // 38.9 truncated
    QTest::newRow("maximum") << 18 << 18 << "100%";
    // A run that finds no files has a maximum of zero, and the percentage must not be divided by
    // it.
    QTest::newRow("maximum = minimum") << 0 << 0 << "0%";
    // Nine of six would be 150 percent; both the text and the stored progress stop at the maximum.
    QTest::newRow("beyond the maximum") << 6 << 9 << "100%";
  }
  void gaugeShowsPercentAndRepaintsAtOnce() {
    QFETCH(int, maximum);
    QFETCH(int, progress);
    QFETCH(QString, expected);
    TForm1& form = makeForm();
    PaintCounter counter;
    // The counter is a local and goes before the window does; Qt drops a destroyed filter object
    // from the widget by itself.
    form.gauge->installEventFilter(&counter);
    form.logic().setProgressMaximum(maximum);
    // Taken after the maximum is set, so a repaint caused by that call does not count.
    int before = counter.paints;
    form.logic().setProgress(progress);  // no event loop in between
    // A paint that was only scheduled would still wait for the event loop, so the count grows here
    // only if the gauge paints during the call. The rows with progress 0 ask for this even though
    // the value stays the same.
    QVERIFY(counter.paints > before);
    QCOMPARE(form.gauge->text(), expected);
    QVERIFY(form.gauge->progress() <= form.gauge->maximum());
  }

  void escapingErrorIsBoxedAndTheWindowGoesOn() {
    TForm1& form = makeForm();
    run_ = [&](const vexa::RunRequest&, vexa::RunHost& host) -> vexa::RunSummary {
      host.runStarted();
      host.warn("Формула в C5 не пересчитана");
      host.warn("Лист «Ввод» версии 3");
      throw std::runtime_error("Не удалось открыть файл «a.xls»: нет такого файла или каталога");
    };
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    QCOMPARE(dialogs_.boxes.size(), 2);
    QCOMPARE(dialogs_.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(dialogs_.boxes[0].caption, QStringLiteral("Vexaconv-gui"));
    QCOMPARE(dialogs_.boxes[0].text, text("Не удалось открыть файл «a.xls»: нет такого файла или каталога."));
    QCOMPARE(dialogs_.boxes[1].icon, QMessageBox::Information);
    QCOMPARE(dialogs_.boxes[1].text,
             text("Замечания при конвертации:\nФормула в C5 не пересчитана\nЛист «Ввод» версии 3"));
    QVERIFY(form.isVisible());
    QVERIFY(form.bbRun->isEnabled());
    QCOMPARE(form.bbExit->text(), text("Выход"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // And the next click runs again.
    bool ranAgain = false;
    // The window made above calls the new function, as it looks run_ up on each click.
    run_ = [&](const vexa::RunRequest&, vexa::RunHost&) {
      ranAgain = true;
      return vexa::RunSummary{};
    };
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    QVERIFY(ranAgain);
    // Still the two boxes from before: the warnings of the failed run are not shown again after
    // the next one.
    QCOMPARE(dialogs_.boxes.size(), 2);
  }

  void aDroppedFolderOrWorkbookFillsItsField() {
    TForm1& form = makeForm();
    // A drop on a path field goes to the window, not into the field's text.
    QVERIFY(form.acceptDrops());
    QVERIFY(!form.directoryEdit->lineEdit()->acceptDrops());
    QVERIFY(!form.filenameEdit->lineEdit()->acceptDrops());
    QString designs = folder() + text("/Флот 2024");
    QVERIFY(QDir().mkpath(designs));
    QString workbook = designs + text("/ВВ-1999 Варяг.xls");
    // The temporary object creates an empty file and closes it at once. A drop is judged without
    // reading a workbook, so no content is needed.
    QFile(workbook).open(QIODevice::WriteOnly);

    Dropped d = drop(form, {QUrl::fromLocalFile(workbook)});
    QVERIFY(d.enterAccepted && d.dropAccepted);
    QVERIFY(form.rbFile->isChecked() && !form.rbDir->isChecked());
    QVERIFY(form.filenameEdit->isVisible() && !form.directoryEdit->isVisible());
    QCOMPARE(form.filenameEdit->text(), "\"" + workbook + "\"");
    QCOMPARE(form.filenameEdit->fileName(), workbook);
    // The start folder now follows the dropped file, although the folder field still names the
    // program folder.
    QCOMPARE(form.filenameEdit->initialFolder(), designs);

    // Dropped with a trailing slash on purpose: the field is expected to hold the path without it.
    d = drop(form, {QUrl::fromLocalFile(designs + "/")});
    QVERIFY(d.enterAccepted && d.dropAccepted);
    QVERIFY(form.rbDir->isChecked() && !form.rbFile->isChecked());
    QVERIFY(form.directoryEdit->isVisible() && !form.filenameEdit->isVisible());
    QCOMPARE(form.directoryEdit->text(), designs);
    QCOMPARE(form.filenameEdit->text(), "\"" + workbook + "\"");  // kept
    QVERIFY(dialogs_.boxes.isEmpty());
  }

  void aDropOfAnythingElseIsRefusedAndChangesNothing_data() {
    QTest::addColumn<QList<QUrl>>("urls");
    // This function only builds the addresses. The test itself creates notes.txt, and missing.xls
    // is left uncreated.
    QTest::newRow("text file") << QList<QUrl>{QUrl::fromLocalFile(folder() + "/notes.txt")};
    QTest::newRow("missing workbook") << QList<QUrl>{QUrl::fromLocalFile(folder() + "/missing.xls")};
    // The name ends like a workbook's, but the address is not that of a local file.
    QTest::newRow("web address") << QList<QUrl>{QUrl(QStringLiteral("https://example.org/a.xls"))};
    // Either of the two would be taken alone; together they are refused.
    QTest::newRow("two things") << QList<QUrl>{QUrl::fromLocalFile(folder()),
                                               QUrl::fromLocalFile(folder() + "/M-Vexa403.xls")};
  }
  void aDropOfAnythingElseIsRefusedAndChangesNothing() {
    QFETCH(QList<QUrl>, urls);
    // Has to exist, so the row tests the refusal of its kind and not of a missing file.
    QFile(folder() + "/notes.txt").open(QIODevice::WriteOnly);
    TForm1& form = makeForm();
    form.filenameEdit->setText(QStringLiteral("before.xls"));
    QString directory = form.directoryEdit->text();
    Dropped d = drop(form, urls);
    QVERIFY(!d.enterAccepted);
    QVERIFY(!d.dropAccepted);
    QVERIFY(form.rbDir->isChecked());
    QVERIFY(form.directoryEdit->isVisible());
    QCOMPARE(form.directoryEdit->text(), directory);
    QCOMPARE(form.filenameEdit->text(), QStringLiteral("before.xls"));
    QVERIFY(dialogs_.boxes.isEmpty());
  }

  void aDropDuringARunIsRefused() {
    TForm1& form = makeForm();
    QString other = folder() + QStringLiteral("/other");
    QVERIFY(QDir().mkpath(other));
    // Starts as accepted, so the test fails if the run never gets as far as the drop.
    Dropped during{true, true};
    run_ = [&](const vexa::RunRequest&, vexa::RunHost& host) {
      host.runStarted();
      // drop() sends its events directly, so they arrive while the run is working and need no
      // yield.
      during = drop(form, {QUrl::fromLocalFile(other)});
      // Lets anything the drop might have queued take effect before the run ends, so the later
      // check of the folder text covers it.
      host.processPendingEvents();
      host.runEnded();
      return vexa::RunSummary{};
    };
    QString directory = form.directoryEdit->text();
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    QVERIFY(!during.enterAccepted && !during.dropAccepted);
    QCOMPARE(form.directoryEdit->text(), directory);
    // Idle again: taken.
    QVERIFY(drop(form, {QUrl::fromLocalFile(other)}).dropAccepted);
    QCOMPARE(form.directoryEdit->text(), other);
  }

  // The window over the real conversion run, where no workbook is needed.
  void realRunOverAnEmptyFolderComesBackIdle() {
    run_ = vexa::form::conversionRun();
    TForm1& form = makeForm();
    QString empty = folder() + QStringLiteral("/пусто");
    QVERIFY(QDir().mkpath(empty));
    form.directoryEdit->setText(empty);
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    // The message may be built even when the check passes, hence the test for an empty list before
    // the first box is read.
    QVERIFY2(dialogs_.boxes.isEmpty(), dialogs_.boxes.isEmpty() ? "" : qPrintable(dialogs_.boxes[0].text));
    // The run writes this file even when the folder holds no workbook, which the test of a held
    // folder below can build on.
    QVERIFY(QFile::exists(empty + QStringLiteral("/Флот.Ini")));
    // No files means no steps: the maximum is zero, and the gauge text stays at its zero form.
    QCOMPARE(form.gauge->maximum(), 0);
    QCOMPARE(form.gauge->text(), QStringLiteral("0%"));
    QVERIFY(form.bbRun->isEnabled());
    QCOMPARE(form.bbExit->text(), text("Выход"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
  }

  // Another conversion holds the folder (this process stands in for it):
  // the run stops in the error box before it writes anything, and the
  // window is idle again.
  void realRunOnAFolderAnotherRunHoldsEndsInTheErrorBox() {
    run_ = vexa::form::conversionRun();
    TForm1& form = makeForm();
    QString held = folder() + QStringLiteral("/занято");
    QVERIFY(QDir().mkpath(held));
    // Gives the run something to work on, so that stopping early is due to the lock and not to an
    // empty folder.
    QFile design(held + QStringLiteral("/BB-2004 Ураган.xls"));
    QVERIFY(design.open(QIODevice::WriteOnly));
    design.write("design");
    design.close();
    // The folder stays locked for as long as the returned object lives. The path is given with its
    // trailing separator.
    std::unique_ptr<vexa::FolderLock> other = vexa::localFileSystem().lockFolder(held.toStdString() + "/");
    QVERIFY(other != nullptr);
    form.directoryEdit->setText(held);
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    QCOMPARE(dialogs_.boxes.size(), 1);
    QCOMPARE(dialogs_.boxes[0].icon, QMessageBox::Critical);
    QVERIFY2(dialogs_.boxes[0].text.contains(text("В папке «") + held + text("» уже идёт другая конвертация")),
             qPrintable(dialogs_.boxes[0].text));
    // The lock file belongs to the lock held by this test. The .Ini file that a run writes into a
    // free folder is absent, which shows that this run stopped before writing it.
    QCOMPARE(QDir(held).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral(".~vexaconv-lock"), QStringLiteral("BB-2004 Ураган.xls")}));
    QVERIFY(form.bbRun->isEnabled());
    QCOMPARE(form.bbExit->text(), text("Выход"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // Once the other run is over, the same click converts.
    other.reset();
    // The box of the refused run is dropped, so the count below is that of the second click alone.
    dialogs_.boxes.clear();
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    QCOMPARE(dialogs_.boxes.size(), 1);  // the "design" is no workbook: the engine's error, not the lock's
    QVERIFY2(!dialogs_.boxes[0].text.contains(text("другая конвертация")), qPrintable(dialogs_.boxes[0].text));
  }

  void realRunWithAnEmptyFileFieldEndsInTheErrorBox() {
    run_ = vexa::form::conversionRun();
    TForm1& form = makeForm();
    // Switches to one-file mode with the file field still empty, as it is after startup.
    QTest::mouseClick(form.rbFile, Qt::LeftButton);
    QTest::mouseClick(form.bbRun, Qt::LeftButton);
    QCOMPARE(dialogs_.boxes.size(), 1);
    QCOMPARE(dialogs_.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(dialogs_.boxes[0].caption, QStringLiteral("Vexaconv-gui"));
    // The wording is left open; what counts is that the user gets a reason in the box.
    QVERIFY(!dialogs_.boxes[0].text.isEmpty());
    QVERIFY(form.isVisible());
    QVERIFY(form.bbRun->isEnabled());
    QCOMPARE(form.bbExit->text(), text("Выход"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
  }
};

// Supplies main(), creates the application object and runs the private slots. The moc output is
// included after the class because a Q_OBJECT class defined in a .cpp file needs its meta-object
// code in the same translation unit.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
