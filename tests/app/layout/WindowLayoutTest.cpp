// The window on a user's desktop: whatever font fontconfig gives it and
// whatever density the screen has, every text shows whole, no control lies
// over another and the window keeps its proportions. Run once per font and
// density (see the CMake file); VEXA_EXPECT_FONT names the font the run is for.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QScreen>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include "app/form/FormLayout.h"
#include "app/qt/TForm1.h"

using vexa::app::TForm1;

namespace {

class SilentDialogs : public vexa::app::Dialogs {
 public:
  QStringList boxes;
  QString openFile(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  QString chooseFolder(QWidget*, const QString&, const QString&) override { return {}; }
  void message(QWidget*, QMessageBox::Icon, const QString&, const QString& text) override { boxes << text; }
};

QString describe(const QWidget* w) {
  QRect r = w->geometry();
  return QStringLiteral("%1 at %2,%3 %4x%5")
      .arg(w->objectName())
      .arg(r.x())
      .arg(r.y())
      .arg(r.width())
      .arg(r.height());
}

// The room the style gives a button's or radio button's text, against what
// the text takes in the font the control draws with.
QString textCut(QAbstractButton* b, QStyle::SubElement contents, int extra) {
  QStyleOptionButton option;
  option.initFrom(b);
  option.text = b->text();
  option.icon = b->icon();
  option.iconSize = b->iconSize();
  QRect room = b->style()->subElementRect(contents, &option, b);
  QFontMetrics fm(b->font());
  int needed = fm.horizontalAdvance(b->text()) + extra;
  if (room.width() >= needed && room.height() >= fm.height()) return {};
  return QStringLiteral("%1: \"%2\" needs %3x%4, has %5x%6")
      .arg(describe(b), b->text())
      .arg(needed)
      .arg(fm.height())
      .arg(room.width())
      .arg(room.height());
}

QString labelCut(QLabel* l) {
  QFontMetrics fm(l->font());
  QRect room = l->contentsRect();
  if (room.width() >= fm.horizontalAdvance(l->text()) && room.height() >= fm.height()) return {};
  return QStringLiteral("%1: \"%2\" needs %3x%4")
      .arg(describe(l), l->text())
      .arg(fm.horizontalAdvance(l->text()))
      .arg(fm.height());
}

}  // namespace

class WindowLayoutTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  SilentDialogs dialogs_;
  std::unique_ptr<TForm1> form_;
  QString expectedFont_;
  double startedAt_ = 0;  // the density of the screen the window left, if it moved

  TForm1& form() { return *form_; }

 private slots:
  void initTestCase() {
    expectedFont_ = qEnvironmentVariable("VEXA_EXPECT_FONT");
    if (!expectedFont_.isEmpty() && !QFontDatabase::families().contains(expectedFont_))
      QSKIP(qPrintable(expectedFont_ + QStringLiteral(" is not installed (tests/packages/window.txt)")));
    QVERIFY(dir_.isValid());
    QFile templateFile(dir_.path() + QStringLiteral("/M-Vexa403.xls"));
    QVERIFY(templateFile.open(QIODevice::WriteOnly));
    templateFile.close();
    form_ = std::make_unique<TForm1>(
        dialogs_, vexa::localFileSystem(),
        [](const vexa::RunRequest&, vexa::RunHost&) { return vexa::RunSummary{}; },
        dir_.path() + QStringLiteral("/vexaconv-gui"));
    QVERIFY(form_->formCreate());
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    // Carried to another screen as a user drags it there, the window must
    // be laid out for that screen's density: the checks below then see it.
    QString target = qEnvironmentVariable("VEXA_MOVE_TO_SCREEN");
    if (!target.isEmpty()) {
      QScreen* other = nullptr;
      for (QScreen* s : QGuiApplication::screens())
        if (s->name() == target) other = s;
      QVERIFY2(other, qPrintable(QStringLiteral("no screen ") + target));
      QVERIFY(other != form_->screen());
      startedAt_ = form_->screen()->logicalDotsPerInch();
      QRect area = other->availableGeometry();
      form_->move(area.topLeft() + QPoint(area.width() / 4, area.height() / 4));
      QTRY_COMPARE(form_->screen(), other);
    }
  }
  void cleanupTestCase() { form_.reset(); }

  void theFontIsTheOneOfThisRun() {
    if (expectedFont_.isEmpty()) QSKIP("no font named for this run");
    QCOMPARE(QFontInfo(form().Label1->font()).family(), expectedFont_);
  }

  void everyTextShowsWhole() {
    QStringList cut;
    for (QLabel* l : {form().Label1, form().Label2}) cut << labelCut(l);
    for (QRadioButton* r : {form().rbDir, form().rbFile}) cut << textCut(r, QStyle::SE_RadioButtonContents, 0);
    // A push button draws its glyph, a gap of 4 and the text in its contents.
    auto glyph = [](QPushButton* b) { return b->icon().isNull() ? 0 : b->iconSize().width() + 4; };
    cut << textCut(form().bbRun, QStyle::SE_PushButtonContents, glyph(form().bbRun));
    // The Exit button is the Abort button during a run: both captions must fit.
    for (const char* caption : {vexa::form::kExitCaption, vexa::form::kAbortCaption}) {
      form().setBbExitCaption(caption);
      cut << textCut(form().bbExit, QStyle::SE_PushButtonContents, glyph(form().bbExit));
    }
    form().setBbExitCaption(vexa::form::kExitCaption);
    form().logic().showCurrentFile("ВВ-1999 Варяг.xls");
    cut << labelCut(form().LabelF);
    // The gauge's widest text and the browse buttons' dots.
    QFontMetrics gaugeFont(form().gauge->font());
    if (gaugeFont.horizontalAdvance(QStringLiteral("100%")) > form().gauge->width() ||
        gaugeFont.height() > form().gauge->height())
      cut << describe(form().gauge) + QStringLiteral(": \"100%\" does not fit");
    for (vexa::app::BrowseEdit* field : {static_cast<vexa::app::BrowseEdit*>(form().directoryEdit),
                                         static_cast<vexa::app::BrowseEdit*>(form().filenameEdit)}) {
      QToolButton* b = field->browseButton();
      if (QFontMetrics(b->font()).horizontalAdvance(b->text()) > b->width())
        cut << field->objectName() + QStringLiteral(": the browse button's text does not fit");
    }
    cut.removeAll(QString());
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
  }

  void noControlLiesOverAnotherOrOutsideTheWindow() {
    form().logic().showCurrentFile("ВВ-1999 Варяг.xls");
    QList<QWidget*> controls;
    for (QObject* o : form().children())
      if (auto* w = qobject_cast<QWidget*>(o)) controls << w;
    QCOMPARE(controls.size(), 10);
    QStringList faults;
    for (QWidget* a : controls) {
      if (!form().contentsRect().contains(a->geometry()))
        faults << describe(a) + QStringLiteral(" outside the window's ") +
                      QString::number(form().width()) + "x" + QString::number(form().height());
      for (QWidget* b : controls) {
        if (a >= b) continue;
        // The two path fields share one place, only one of them shown.
        if (qobject_cast<vexa::app::BrowseEdit*>(a) && qobject_cast<vexa::app::BrowseEdit*>(b)) continue;
        if (a->geometry().intersects(b->geometry())) faults << describe(a) + " over " + describe(b);
      }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("\n"))));
  }

  void aMovedWindowStaysWholeOnItsNewScreen() {
    if (startedAt_ == 0) QSKIP("the window stays on its first screen in this run");
    qInfo("moved from %.0f to %.0f dpi", startedAt_, form().screen()->logicalDotsPerInch());
    QRect area = form().screen()->availableGeometry();
    QVERIFY2(area.contains(form().frameGeometry()), qPrintable(describe(&form())));
  }

  // On a screen of any density the window is the designed one made larger:
  // its size, the font, the glyphs and the browse buttons in proportion.
  void theWindowKeepsItsProportions() {
    QScreen* screen = form().screen();
    double dpi = screen->logicalDotsPerInch();
    double ratio = form().windowHandle()->devicePixelRatio();
    double factor = dpi / vexa::form::kDesignDpi * ratio;  // device pixels per designed pixel
    auto device = [&](int logical) { return logical * ratio; };
    auto designed = [&](int pixels) { return pixels * factor; };
    qInfo("logical dpi %.0f, device pixel ratio %.2f", dpi, ratio);
    QSize frame = form().frameGeometry().size();
    QVERIFY2(device(frame.width()) >= designed(vexa::form::kFormWidth) - 1,
             qPrintable(QString::number(device(frame.width()))));
    QVERIFY2(device(frame.height()) >= designed(vexa::form::kFormHeight) - 1,
             qPrintable(QString::number(device(frame.height()))));
    // Grown for a wider font, but never out of proportion.
    QVERIFY(device(frame.width()) <= designed(vexa::form::kFormWidth) * 1.25);
    QVERIFY(device(frame.height()) <= designed(vexa::form::kFormHeight) * 1.25);
    auto near = [&](double got, int pixels) { return qAbs(got - designed(pixels)) <= qMax(1.0, factor); };
    QVERIFY2(near(device(form().font().pixelSize()), vexa::form::kFontPixelHeight),
             qPrintable(QString::number(form().font().pixelSize())));
    QCOMPARE(form().gauge->font().pixelSize(), form().font().pixelSize());
    for (QPushButton* b : {form().bbRun, form().bbExit})
      QVERIFY2(near(device(b->iconSize().width()), 16), qPrintable(QString::number(b->iconSize().width())));
    QToolButton* browse = form().directoryEdit->browseButton();
    // Square, the field's height, like the native one.
    QVERIFY2(near(device(browse->width()), 21) && near(device(browse->height()), 21),
             qPrintable(describe(browse)));
    QVERIFY(near(device(form().gauge->height()), 16));
  }
};

QTEST_MAIN(WindowLayoutTest)
#include "WindowLayoutTest.moc"
