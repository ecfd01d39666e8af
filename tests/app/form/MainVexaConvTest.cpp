/*
 * Drives the form logic without a toolkit: a view made of plain fields records what the logic
 * sets, a lambda stands in for the conversion, and a temporary folder holds the files the logic
 * looks for. make() ties these together and points the view back at the form, so a change of the
 * folder text reaches the logic again. FormCreate() follows make(), and the template has to be in
 * the folder by then unless the test is about its absence. Clicks are plain method calls, and a
 * user who acts in the middle of a run is played by a callback that fires when the lambda yields.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/form/MainVexaConv.h"

namespace vexa::form {
namespace {

// The controls as plain values, with the folder field's change event wired
// like a toolkit wires it.
class FakeView : public FormView {
 public:
  // Not owned. Null until make() sets it, and while it is null a new folder text is stored without
  // firing the event.
  MainVexaConv* form = nullptr;
  std::string directory, filename, initialFolder, labelF = "Label", exitCaption = "Выход";
  bool rbFile = false, filenameVisible = false, directoryVisible = true;
  bool runEnabled = true, exitEnabled = true, waitCursor = false, ended = false;
  int gaugeMaximum = 0, gaugeProgress = 0, eventRounds = 0;
  std::vector<std::string> boxes;  // "kind|caption|text" in order

  std::string directoryText() override { return directory; }
  void setDirectoryText(const std::string& t) override {
    directory = t;
    // The text is stored first, so a handler that reads the field back gets the new value. The
    // handler runs inside this call, and its effects are there when the setter returns.
    if (form) form->invoke([this] { form->DirectoryEditChange(); });
  }
  std::string filenameText() override { return filename; }
  void setFilenameInitialFolder(const std::string& f) override { initialFolder = f; }
  bool rbFileChecked() override { return rbFile; }
  void setRbFileChecked(bool c) override { rbFile = c; }
  void setFilenameText(const std::string& t) override { filename = t; }
  void setFilenameVisible(bool v) override { filenameVisible = v; }
  void setDirectoryVisible(bool v) override { directoryVisible = v; }
  bool bbRunEnabled() override { return runEnabled; }
  void setBbRunEnabled(bool e) override { runEnabled = e; }
  void setBbExitEnabled(bool e) override { exitEnabled = e; }
  void setBbExitCaption(const std::string& c) override { exitCaption = c; }
  void setLabelF(const std::string& t) override { labelF = t; }
  void setGaugeMaximum(int m) override { gaugeMaximum = m; }
  void setGaugeProgress(int p) override { gaugeProgress = p; }
  void setWaitCursor(bool w) override { waitCursor = w; }
  void processPendingEvents() override {
    ++eventRounds;
    // Runs nested in the run lambda, on the same stack: the form is re-entered while its run click
    // is still in progress.
    if (duringEvents) duringEvents();
  }
  // A box becomes one string with its kind first, so one comparison covers kind, caption and text,
  // and the vector keeps the order. The caller gives no caption here; "Error" is filled in.
  void showStartupError(const std::string& t) override { boxes.push_back("startup|Error|" + t); }
  void showErrorBox(const std::string& c, const std::string& t) override { boxes.push_back("error|" + c + "|" + t); }
  void showInformation(const std::string& c, const std::string& t) override { boxes.push_back("info|" + c + "|" + t); }
  void endProgram() override { ended = true; }

  std::function<void()> duringEvents;  // what the user does while the run yields
  // The marks of a window at rest. Gauge and file label are left out, because they keep their last
  // values after a run.
  bool idle() const { return runEnabled && exitEnabled && exitCaption == "Выход" && !waitCursor; }
};

class MainVexaConvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("vexa-form-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an interrupted run with the same seed and test name would bring a stale
    // template into the startup tests.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Ends in a slash because file names are appended to it directly.
    folder = dir.string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Names are UTF-8, as the program keeps them; Windows takes narrow ones
  // in its ANSI code page, so they go through char8_t.
  static std::filesystem::path native(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  }
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next line runs.
  void touch(const std::string& name) { std::ofstream(native(folder + name)) << "x"; }
  // Builds the form but does not start it. A null run becomes one that returns an empty summary at
  // once, without telling the host that it started or ended.
  MainVexaConv& make(RunFunction run = nullptr) {
    if (!run) run = [](const RunRequest&, RunHost&) { return RunSummary{}; };
    // The last argument plays the path of the executable, which need not exist:
    // "/tmp/x/VEXACONV-GUI" makes "/tmp/x/" the program folder. When a form is replaced, the old
    // one is destroyed only after the new one is built.
    form = std::make_unique<MainVexaConv>(view, localFileSystem(), std::move(run), folder + "VEXACONV-GUI");
    view.form = form.get();
    return *form;
  }

  std::filesystem::path dir;
  std::string folder;
  FakeView view;
  // Declared after the view and so destroyed before it, since the form works on that same view
  // object.
  std::unique_ptr<MainVexaConv> form;
};

TEST_F(MainVexaConvTest, StartupWithTemplateFillsTheFieldsAndShowsNothing) {
  touch("M-Vexa403.xls");
  EXPECT_TRUE(make().FormCreate());
  EXPECT_EQ(form->programFolder(), folder);
  EXPECT_EQ(view.directory, folder);  // with its trailing separator, as assigned
  EXPECT_EQ(view.initialFolder, dir.string());
  // The fake starts with "Label", so the empty string proves that startup cleared it.
  EXPECT_EQ(view.labelF, "");
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_FALSE(view.ended);
}

TEST_F(MainVexaConvTest, StartupWithoutTemplateNamesTheTestedPathAndEnds) {
  std::filesystem::create_directory(folder + "M-Vexa403.xls");  // a folder is no template
  EXPECT_FALSE(make().FormCreate());
  // ASSERT stops the test here, because boxes[0] must not be read from an empty vector.
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0],
            "startup|Error|В каталоге задачи нет образца Vexa для конвертации:\n" + folder + "M-Vexa403.xls");
  EXPECT_TRUE(view.ended);
}

TEST_F(MainVexaConvTest, ModeSwitchOnlyTogglesWhichFieldShows) {
  touch("M-Vexa403.xls");
  make().FormCreate();
  view.filename = "/d/a.xls";
  for (int i = 0; i < 3; ++i) {
    // The flag is set before the click is reported, as the handler takes the mode from the radio
    // button's state.
    view.rbFile = true;
    form->rbFileDirClick();
    EXPECT_TRUE(view.filenameVisible);
    EXPECT_FALSE(view.directoryVisible);
    view.rbFile = false;
    form->rbFileDirClick();
    EXPECT_FALSE(view.filenameVisible);
    EXPECT_TRUE(view.directoryVisible);
  }
  EXPECT_EQ(view.filename, "/d/a.xls");
  EXPECT_EQ(view.directory, folder);
}

TEST_F(MainVexaConvTest, FolderFieldSetsTheFileDialogsInitialFolder) {
  touch("M-Vexa403.xls");
  make().FormCreate();
  view.setDirectoryText("/srv/designs/");
  EXPECT_EQ(view.initialFolder, "/srv/designs");
  // The root keeps its separator: without it the path would be empty.
  view.setDirectoryText("/");
  EXPECT_EQ(view.initialFolder, "/");
}

TEST_F(MainVexaConvTest, ExitEndsWhenIdleAndRequestsAbortDuringARun) {
  touch("M-Vexa403.xls");
  bool sawAbort = false;
  make([&](const RunRequest&, RunHost& host) {
    host.runStarted();
    host.processPendingEvents();  // the user clicks Exit here
    sawAbort = host.abortRequested();
    // The abort click disables Exit for the rest of the run.
    EXPECT_FALSE(view.exitEnabled);
    EXPECT_FALSE(view.ended);
    host.runEnded();
    return RunSummary{0, 0, true};
  }).FormCreate();
  view.duringEvents = [&] { form->invoke([&] { form->bbExitClick(); }); };
  // Returns only after the run lambda has returned, so the checks below see the state after the
  // run.
  form->invoke([&] { form->bbRunClick(); });
  EXPECT_TRUE(sawAbort);
  EXPECT_TRUE(view.idle());
  EXPECT_FALSE(form->abortRequested());  // the next run starts without one
  EXPECT_FALSE(view.ended);
  // The same handler as during the run, now on its idle path: it ends the program instead of
  // asking for an abort.
  form->bbExitClick();
  EXPECT_TRUE(view.ended);
}

TEST_F(MainVexaConvTest, RunGetsTheControlsAndTheStatesFollowTheRun) {
  touch("M-Vexa403.xls");
  touch("my design.xls");
  std::vector<RunRequest> requests;
  make([&](const RunRequest& r, RunHost& host) {
    requests.push_back(r);
    host.runStarted();
    // Checked inside the lambda, because these states last only until the run is over.
    EXPECT_FALSE(view.runEnabled);
    EXPECT_EQ(view.exitCaption, "Прервать");
    EXPECT_TRUE(view.waitCursor);
    EXPECT_TRUE(view.exitEnabled);
    host.setProgressMaximum(6);
    host.showCurrentFile("a.xls");
    host.setProgress(3);
    host.runEnded();
    return RunSummary{1, 0, false};
  }).FormCreate();
  view.rbFile = true;
  view.filename = folder + "my design.xls";  // exists: yielded whole
  view.directory = "/srv/x";
  form->invoke([&] { form->bbRunClick(); });
  // The name holds a blank, and the quotes keep it from ending the path: the request must get what
  // stands between them.
  view.filename = "\"" + folder + "other one.xls\"";  // missing: unquoted token
  view.rbFile = false;
  form->invoke([&] { form->bbRunClick(); });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].oneFile);
  EXPECT_EQ(requests[0].fileName, folder + "my design.xls");
  // The folder text goes along in one-file mode too, as the field holds it, here without a
  // trailing separator.
  EXPECT_EQ(requests[0].folderText, "/srv/x");
  EXPECT_EQ(requests[0].templatePath, folder + "M-Vexa403.xls");
  EXPECT_FALSE(requests[1].oneFile);
  EXPECT_EQ(requests[1].fileName, folder + "other one.xls");
  EXPECT_EQ(view.gaugeMaximum, 6);
  EXPECT_EQ(view.gaugeProgress, 3);
  EXPECT_EQ(view.labelF, "a.xls");
  EXPECT_TRUE(view.idle());
  EXPECT_TRUE(view.boxes.empty());
}

TEST_F(MainVexaConvTest, AnEscapingErrorIsBoxedAndTheWindowComesBackIdle) {
  touch("M-Vexa403.xls");
  // The return type is spelled out because a body that only throws would deduce void.
  make([&](const RunRequest&, RunHost& host) -> RunSummary {
    host.runStarted();
    host.warn("Формула в C5 не пересчитана");
    host.warn("Формула в D7 не пересчитана");
    throw std::runtime_error("Не удалось открыть файл «a.xls»");  // no runEnded: the window must cope
  }).FormCreate();
  form->invoke([&] { form->bbRunClick(); });
  ASSERT_EQ(view.boxes.size(), 2u);
  // The box adds a full stop that the thrown text lacks.
  EXPECT_EQ(view.boxes[0], "error|Vexaconv-gui|Не удалось открыть файл «a.xls».");
  // Warnings are gathered during the run and shown in one box after the error, one to a line in
  // the order they came.
  EXPECT_EQ(view.boxes[1],
            "info|Vexaconv-gui|Замечания при конвертации:\nФормула в C5 не пересчитана\nФормула в D7 не пересчитана");
  EXPECT_TRUE(view.idle());
  EXPECT_FALSE(form->running());
  EXPECT_FALSE(view.ended);
}

TEST_F(MainVexaConvTest, RunClickDuringARunStartsNoSecondRun) {
  touch("M-Vexa403.xls");
  int runs = 0;
  make([&](const RunRequest&, RunHost& host) {
    ++runs;
    host.runStarted();
    host.processPendingEvents();
    host.runEnded();
    return RunSummary{};
  }).FormCreate();
  // This click comes from within the first run. If it were let through, the lambda would yield
  // again and click again without end.
  view.duringEvents = [&] { form->invoke([&] { form->bbRunClick(); }); };
  form->invoke([&] { form->bbRunClick(); });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vexa::form

namespace vexa::form {
namespace {

TEST_F(MainVexaConvTest, ADroppedFolderOrWorkbookFillsItsFieldAnythingElseChangesNothing) {
  touch("M-Vexa403.xls");
  touch("ВВ-1999 Варяг.XLS");
  touch("new.xlsx");
  touch("notes.txt");
  std::filesystem::create_directory(native(folder + "Флот"));
  std::filesystem::create_directory(native(folder + "папка.xls"));  // a folder, whatever its name
  using Drop = MainVexaConv::Drop;
  struct Case {
    std::vector<std::string> paths;
    Drop kind;
    std::string field;  // what the filled field then holds
  };
  const Case cases[] = {
      {{folder + "Флот"}, Drop::Folder, folder + "Флот"},
      {{folder + "Флот/"}, Drop::Folder, folder + "Флот"},  // as the folder dialog gives it
      {{folder + "папка.xls"}, Drop::Folder, folder + "папка.xls"},
      {{folder + "ВВ-1999 Варяг.XLS"}, Drop::Workbook, "\"" + folder + "ВВ-1999 Варяг.XLS\""},
      {{folder + "M-Vexa403.xls"}, Drop::Workbook, folder + "M-Vexa403.xls"},
      {{folder + "new.xlsx"}, Drop::Refused, ""},
      {{folder + "notes.txt"}, Drop::Refused, ""},
      {{folder + "missing.xls"}, Drop::Refused, ""},
      {{folder + "Флот", folder + "M-Vexa403.xls"}, Drop::Refused, ""},  // one thing at a time
      {{}, Drop::Refused, ""},
      {{""}, Drop::Refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? std::string("nothing") : c.paths[0]);
    // A fresh view for each case, since a field filled by the previous one could hide a drop that
    // did nothing. Its form pointer is null again until make() sets it.
    view = FakeView();
    make().FormCreate();
    view.rbFile = c.kind == Drop::Folder;  // starts in the other mode
    form->rbFileDirClick();
    view.filename = "before";
    // Copied after the mode click and the marker text, so a later difference can only come from
    // the two drop calls.
    FakeView before = view;
    // Only a question: in the refused cases the comparison with the copy would also show a change
    // made here.
    EXPECT_EQ(form->dropKind(c.paths), c.kind);
    EXPECT_EQ(form->FormDropFiles(c.paths), c.kind != Drop::Refused);
    switch (c.kind) {
      case Drop::Refused:
        EXPECT_EQ(view.rbFile, before.rbFile);
        EXPECT_EQ(view.directory, before.directory);
        EXPECT_EQ(view.filename, before.filename);
        EXPECT_EQ(view.initialFolder, before.initialFolder);
        EXPECT_EQ(view.filenameVisible, before.filenameVisible);
        break;
      case Drop::Folder:
        EXPECT_FALSE(view.rbFile);
        EXPECT_TRUE(view.directoryVisible && !view.filenameVisible);
        EXPECT_EQ(view.directory, c.field);
        EXPECT_EQ(view.initialFolder, c.field);  // the change event fired
        EXPECT_EQ(view.filename, "before");
        break;
      case Drop::Workbook:
        EXPECT_TRUE(view.rbFile);
        EXPECT_TRUE(view.filenameVisible && !view.directoryVisible);
        // The two workbook cases cover both forms: a path with a blank is quoted, one without is
        // stored bare.
        EXPECT_EQ(view.filename, c.field);
        // The fake's setFilenameText() only stores the text, so the initial folder stays as
        // startup set it.
        EXPECT_EQ(view.initialFolder, dir.string());
        EXPECT_EQ(view.directory, folder);  // the folder field keeps its text
        break;
    }
    EXPECT_TRUE(view.boxes.empty());
  }
}

TEST_F(MainVexaConvTest, NothingIsTakenByADropDuringARun) {
  touch("M-Vexa403.xls");
  touch("a.xls");
  bool refused = false;
  make([&](const RunRequest&, RunHost& host) {
    host.runStarted();
    // Gathered into one flag while the run is still going, because the fields have to be looked at
    // right after the refused drop.
    refused = form->dropKind({folder + "a.xls"}) == MainVexaConv::Drop::Refused &&
              !form->FormDropFiles({folder + "a.xls"}) && !view.rbFile && view.filename.empty();
    host.runEnded();
    return RunSummary{};
  }).FormCreate();
  form->bbRunClick();
  EXPECT_TRUE(refused);
  // Idle again, the same drop is taken.
  EXPECT_TRUE(form->FormDropFiles({folder + "a.xls"}));
  EXPECT_EQ(view.filename, folder + "a.xls");
}

}  // namespace
}  // namespace vexa::form
