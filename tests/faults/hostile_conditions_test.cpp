// Runs under conditions a designer's machine really has: a disk that fills
// up, folders and files without permission, broken workbooks, odd names.
// Each ends as the conversion defines it or with a clear Russian error, and
// no design is lost.
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstring>
#include <functional>

#include "automation/Codepage.h"
#include "conversion/ConversionRun.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

const std::vector<std::string> kGood = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "CA-2012 Орёл.xls",
                                        "bb_2003_Вихрь.xls"};

bool hasNoSpaceText(const std::string& err) { return err.find("на устройстве не осталось места") != std::string::npos; }

// A small tmpfs for the length of a test; unmounted however the test ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size) : path_(at) {
    fs::create_directories(at);
    std::string options = "size=" + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("mount(tmpfs) failed: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_ && ::umount(path_.c_str()) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::uint64_t freeBytes() const {
    struct statvfs st {};
    statvfs(path_.c_str(), &st);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

TEST(HostileConditions, AFullDiskEndsTheRunWithAClearErrorAndLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; the tests do not run as root here";
  TempDir dir;
  SmallDisk disk(dir / "disk", "600k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why() << " (no privilege to mount in this container?)";
  TempDir plans;
  const std::vector<Design> plan = planOf(copyDesigns(plans, "all"));
  const std::string templateBytes = readBytes(kTemplate);

  // From no room at all to room for most of the fleet: the disk fills up in
  // the engine's save, the journal, the fleet list or not at all.
  int failed = 0, completed = 0;
  for (std::uint64_t room = 0; room <= 96 * 1024; room += 6 * 1024) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    fs::path folder = copyDesigns(dir, "disk/fleet");
    std::uint64_t freeNow = disk.freeBytes();
    ASSERT_GT(freeNow, room) << "the fleet does not leave that much room";
    writeBytes(dir / "disk" / "ballast", std::string(freeNow - room, 'x'));
    Process r = vexaconv({folder.string()});
    if (r.exitCode == 0) {
      ++completed;
    } else {
      ++failed;
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(hasNoSpaceText(r.err)) << r.err;
    }
    FolderState s = expectNothingLost(folder, plan);
    EXPECT_EQ(s.both, 0);
    EXPECT_TRUE(s.temporaries.empty() && s.journals.empty());
    EXPECT_TRUE(readBytes(kTemplate) == templateBytes) << "the template changed";
    fs::remove_all(folder);
    fs::remove(dir / "disk" / "ballast");
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("[ faults ] full disk: %d runs ended by the full disk, %d had room enough\n", failed, completed);
  EXPECT_GT(failed, 5);
}

// The program and the template copied where the user "nobody" can reach
// them: the build may live in a folder only root may enter.
struct Unprivileged {
  fs::path program, templatePath;
  bool asNobody = geteuid() == 0;
};

Process runAs(const Unprivileged& u, const fs::path& target) {
  ProcessOptions o;
  o.asNobody = u.asNobody;
  return runProcess(u.program.string(), {"--template", u.templatePath.string(), target.string()}, o);
}

TEST(HostileConditions, WithoutPermissionTheRunStopsWithItsErrorAndChangesNothing) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);  // a bin folder and the designs for "nobody"
  Unprivileged u;
  fs::create_directory(dir / "bin");
  u.program = dir / "bin" / "vexaconv";
  u.templatePath = dir / "bin" / kTemplateFileName;
  fs::copy_file(kProgram, u.program);
  fs::copy_file(kTemplate, u.templatePath);
  if (u.asNobody) {
    Process probe = runProcess(u.program.string(), {"--version"}, ProcessOptions{-1, true});
    if (probe.exitCode != 0) GTEST_SKIP() << "cannot run the program as the user nobody (exit " << probe.exitCode << ")";
  }
  auto own = [&](const fs::path& p) {
    if (u.asNobody) {
      passwd* nobody = getpwnam("nobody");
      ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  };

  struct Case {
    const char* label;
    std::function<fs::path(const fs::path& folder)> prepare;  // returns the run's target
    const char* mentions;                                      // in the error; null: the run succeeds
  };
  const std::vector<Case> cases = {
      {"folder without write permission",
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         return f;
       },
       "доступ запрещён"},
      {"one file in a folder without write permission",
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
         return f / kGood[0];
       },
       "доступ запрещён"},
      {"design that cannot be read",
       [](const fs::path& f) {
         fs::permissions(f / kGood[1], fs::perms::none);
         return f;
       },
       "доступ запрещён"},
      {"fleet list that cannot be written",
       [](const fs::path& f) {
         writeBytes(f / "Флот.Ini", "");
         fs::permissions(f / "Флот.Ini", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return f;
       },
       "Флот.Ini"},
      // Marked read-only, a design is refused (as Windows refuses to remove
      // it), before any design of the folder is converted.
      {"read-only design",
       [](const fs::path& f) {
         fs::permissions(f / kGood[2], fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return f;
       },
       "CA-2012 Орёл.xls» доступна только для чтения"},
      {"writable designs beside the folder's others",
       [](const fs::path& f) { return f; },
       nullptr},
  };
  TempDir plans;
  const std::vector<Design> plan = planOf(copyDesigns(plans, "p", kGood));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path folder = dir / (std::string("case-") + std::to_string(&c - cases.data()));
    fs::create_directory(folder);
    for (const auto& n : kGood) {
      fs::copy_file(kFleet / n, folder / n);
      own(folder / n);
    }
    own(folder);
    fs::path target = c.prepare(folder);
    Process r = runAs(u, target);
    if (c.mentions) {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    // As root again, so that even an unreadable design can be compared.
    FolderState s = expectNothingLost(folder, plan);
    EXPECT_EQ(s.both, 0);
    EXPECT_TRUE(s.temporaries.empty() && s.journals.empty());
    if (!c.mentions) {
      EXPECT_EQ(s.converted + 1, static_cast<int>(plan.size()));  // one is in place already
    }
  }
  EXPECT_TRUE(readBytes(u.templatePath) == readBytes(kTemplate)) << "the template changed";
}

// A folder where the run may create files but not remove the old ones (the
// sticky bit, old files owned by another user): each design is converted,
// the run goes on past each failed removal with a warning and ends well, and
// the next run, allowed to remove, finishes the job.
TEST(HostileConditions, OldWorkbooksThatCannotBeRemovedAreWarningsAndTheNextRunFinishes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs old workbooks owned by another user: the tests do not run as root here";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  Unprivileged u;
  fs::create_directory(dir / "bin");
  u.program = dir / "bin" / "vexaconv";
  u.templatePath = dir / "bin" / kTemplateFileName;
  fs::copy_file(kProgram, u.program);
  fs::copy_file(kTemplate, u.templatePath);
  Process probe = runProcess(u.program.string(), {"--version"}, ProcessOptions{-1, true});
  if (probe.exitCode != 0) GTEST_SKIP() << "cannot run the program as the user nobody (exit " << probe.exitCode << ")";

  // Designs that are renamed: one replaced in place would need the removal's
  // right for its rename too.
  std::vector<std::string> renamed = {"BB-2004 Ураган.xls", "CA-2012 Орёл.xls", "bb_2003_Вихрь.xls"};
  TempDir plans;
  const std::vector<Design> plan = planOf(copyDesigns(plans, "p", renamed));
  fs::path folder = copyDesigns(dir, "sticky", renamed);
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);

  Process r = runAs(u, folder);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const Design& d : plan)
    EXPECT_NE(r.err.find("предупреждение: Не удалось удалить исходный файл «" + (folder / d.oldName).string()),
              std::string::npos)
        << r.err;
  FolderState s = expectNothingLost(folder, plan);
  EXPECT_EQ(s.both, static_cast<int>(plan.size()));
  EXPECT_EQ(s.journals.size(), plan.size()) << "each journal keeps the proof for the next run";
  EXPECT_TRUE(s.temporaries.empty());

  Process again = vexaconv({folder.string()});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err.find("предупреждение"), std::string::npos) << again.err;
  FolderState after = expectNothingLost(folder, plan);
  EXPECT_EQ(after.both, 0);
  EXPECT_EQ(after.converted, static_cast<int>(plan.size()));
  EXPECT_TRUE(after.journals.empty() && after.temporaries.empty());
}

std::string firstThirdOf(const fs::path& p) {
  std::string b = readBytes(p);
  return b.substr(0, b.size() / 3);
}

TEST(HostileConditions, HostileDesignsEndAsDefinedOrWithAClearErrorAndLoseNothing) {
  const fs::path noInputSheet = kSource / "tests" / "cli" / "fixtures" / "BB-1999-БезВвода.xls";
  ASSERT_TRUE(fs::exists(noInputSheet)) << "made by tests/cli/fixtures/make_fixtures.py";
  const std::string design = readBytes(kFleet / "BB-2004 Ураган.xls");
  struct Case {
    const char* label;
    std::string name, bytes;
    std::string error;    // what the error names; empty: converted
    std::string newName;  // when converted
  };
  const std::vector<Case> cases = {
      {"text named .xls", "BB-1990 Текст.xls", "Это не книга, а просто текст.\n", "BB-1990 Текст.xls", ""},
      {"truncated workbook", "BB-1991 Обрезок.xls", firstThirdOf(kFleet / "BB-2004 Ураган.xls"),
       "BB-1991 Обрезок.xls", ""},
      {"empty file", "BB-1992 Пусто.xls", "", "BB-1992 Пусто.xls", ""},
      {"workbook without Ввод", "BB-1999-БезВвода.xls", readBytes(noInputSheet), "Ввод", ""},
      // Short names are cut by the naming rule's fixed positions: the new
      // name loses ".xls", as the old tool's did.
      {"name of five characters", "B.xls", design, "", "B.-ls-"},
      {"name of seven characters", "BB-1.xls", design, "", "BB-1.xl-"},
      // Outside code page 1251: the names on disk stay; the fleet list, in
      // that code page, shows "?" for what it cannot hold.
      {"Greek letter in the name", "BB-2001 Ωmega.xls", design, "", "BB-2001-Ωmega.xls"},
      {"Japanese in the name", "BB-2002 日本.xls", design, "", "BB-2002-日本.xls"},
  };
  TempDir plans;
  const std::vector<Design> plan = planOf(copyDesigns(plans, "p", kGood));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", kGood);
    writeBytes(folder / c.name, c.bytes);
    Process r = vexaconv({folder.string()});
    if (!c.error.empty()) {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_TRUE(readBytes(folder / c.name) == c.bytes) << "the hostile file changed";
      FolderState s = expectNothingLost(folder, plan, {c.name});
      EXPECT_TRUE(s.temporaries.empty() && s.journals.empty());
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    FolderState s = expectNothingLost(folder, plan, {c.newName});
    EXPECT_EQ(s.converted + 1, static_cast<int>(plan.size()));
    EXPECT_FALSE(fs::exists(folder / c.name));
    ASSERT_TRUE(fs::exists(folder / c.newName));
    EXPECT_EQ(xlrdComplaints({folder / c.newName}).begin()->second, "");
    // A fleet-list line for every design; code page 1251 holds no Greek or
    // Japanese letters, so the line of such a design shows "?" for them.
    std::string list = readBytes(folder / "Флот.Ini");
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = list.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, plan.size() + 1) << list;
    bool outside = false;
    for (char32_t ch : utf8ToU32(c.name)) outside = outside || ch >= 0x370;
    EXPECT_EQ(list.find('?') != std::string::npos, outside) << cp1251ToUtf8(list);
  }
}

}  // namespace
}  // namespace vexa::faults
#endif
