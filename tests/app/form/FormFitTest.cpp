/*
 * Checks where fitForm puts the form's controls when their texts need more room than the design
 * gives them. The layout tests name the needed sizes of a few controls through needing(), run
 * fitForm at a given density, and compare single boxes with exact numbers or with designed(), the
 * unmoved place. Where controls move, expectNoOverlap then looks at the whole form, so a shift
 * that is right for one control but runs into another still fails.
 */
#include <gtest/gtest.h>

#include "app/form/FormFit.h"

namespace vexa::form {
namespace {

using Needs = std::array<Extent, kControlCount>;

Box at(const FormFit& fit, const char* name) { return fit.controls[controlIndex(name)]; }
// Left, top, width and height are scaled one by one, not the right and bottom edges, so an exact
// match at 120 dpi asks fitForm to scale them the same way.
Box designed(const char* name, double dpi = 96) {
  const ControlSpec& c = kControls[controlIndex(name)];
  return {scaled(c.left, dpi), scaled(c.top, dpi), scaled(c.width, dpi), scaled(c.height, dpi)};
}
// A control that is not listed keeps a zero extent, which asks for no more than its designed size.
// For a name listed twice the last extent counts.
Needs needing(std::initializer_list<std::pair<const char*, Extent>> list) {
  Needs needs{};
  for (const auto& [name, extent] : list) needs[controlIndex(name)] = extent;
  return needs;
}
// Edges that only touch pass, as the comparisons are strict: a label ending at 96 may stand beside
// one starting at 96. The EXPECT macros let the loops go on, so one run reports all clashes by
// name.
void expectNoOverlap(const FormFit& fit) {
  for (std::size_t a = 0; a < kControlCount; ++a) {
    const Box& p = fit.controls[a];
    EXPECT_LE(p.right(), fit.clientWidth) << kControls[a].name;
    EXPECT_LE(p.bottom(), fit.clientHeight) << kControls[a].name;
    for (std::size_t b = a + 1; b < kControlCount; ++b) {
      if (std::string(kControls[a].name).find("Edit") != std::string::npos &&
          std::string(kControls[b].name).find("Edit") != std::string::npos)
        continue;  // the two path fields share their place by design
      const Box& q = fit.controls[b];
      bool over = p.left < q.right() && q.left < p.right() && p.top < q.bottom() && q.top < p.bottom();
      EXPECT_FALSE(over) << kControls[a].name << " over " << kControls[b].name;
    }
  }
}

TEST(FormFit, TextsThatFitKeepTheDesignedPlacesAtEveryDensity) {
  for (double dpi : {96.0, 120.0, 144.0, 192.0}) {
    FormFit fit = fitForm(dpi, needing({{"Label1", {scaled(60, dpi), scaled(13, dpi)}},
                                        {"rbDir", {scaled(50, dpi), scaled(17, dpi)}}}));
    for (const ControlSpec& c : kControls) EXPECT_EQ(at(fit, c.name), designed(c.name, dpi)) << c.name << " " << dpi;
    EXPECT_EQ(fit.clientWidth, scaled(kClientWidth, dpi));
    EXPECT_EQ(fit.clientHeight, scaled(kClientHeight, dpi));
  }
}

TEST(FormFit, ExitHasRoomForBothOfItsCaptions) {
  std::vector<const char*> exit = textsOf(kControls[controlIndex("bbExit")]);
  // Ends the test on a wrong count, since exit[0] and exit[1] are read next.
  ASSERT_EQ(exit.size(), 2u);
  EXPECT_STREQ(exit[0], "Выход");
  EXPECT_STREQ(exit[1], "Прервать");
  EXPECT_EQ(textsOf(kControls[controlIndex("Label1")]).size(), 1u);
  EXPECT_TRUE(textsOf(kControls[controlIndex("LabelF")]).empty());  // sized by the run's text
  EXPECT_TRUE(textsOf(kControls[controlIndex("Gauge")]).empty());
}

TEST(FormFit, AWiderLabelPushesWhatStandsBesideItNoFurtherThanNeeded) {
  // "Текущий файл :" in a wider font: the file name's label moves on to its end.
  FormFit fit = fitForm(96, needing({{"Label2", {92, 13}}}));
  // The label ends at 4 + 92 = 96, which becomes the left of LabelF.
  EXPECT_EQ(at(fit, "Label2"), (Box{4, 57, 92, 13}));
  EXPECT_EQ(at(fit, "LabelF"), (Box{96, 57, 36, 13}));
  EXPECT_EQ(at(fit, "bbRun"), designed("bbRun"));
  EXPECT_EQ(at(fit, "Gauge"), designed("Gauge"));
  expectNoOverlap(fit);
}

TEST(FormFit, WiderRadioButtonsMoveOnAndThePathFieldGivesUpWidth) {
  FormFit fit = fitForm(96, needing({{"rbDir", {58, 17}}, {"rbFile", {52, 17}}}));
  // 5 + 58 = 63 is where rbFile starts and 63 + 52 = 115 where the field starts; with its right
  // edge held at 433 the field keeps 318 of its 323 pixels.
  EXPECT_EQ(at(fit, "rbDir"), (Box{5, 13, 58, 17}));
  EXPECT_EQ(at(fit, "rbFile"), (Box{63, 13, 52, 17}));
  // The field keeps its right edge, so the window keeps its size.
  EXPECT_EQ(at(fit, "DirectoryEdit"), (Box{115, 5, 318, 21}));
  EXPECT_EQ(at(fit, "FilenameEdit"), at(fit, "DirectoryEdit"));
  EXPECT_EQ(fit.clientWidth, kClientWidth);
  expectNoOverlap(fit);
}

TEST(FormFit, ATallerHeadingMovesTheRowBelowItDown) {
  FormFit fit = fitForm(96, needing({{"Label1", {83, 16}}}));
  EXPECT_EQ(at(fit, "Label1"), (Box{5, 0, 83, 16}));
  // The heading ends at 16 instead of 13, so the row comes down by 3, and Gauge by the same 3,
  // from 30 to 33.
  EXPECT_EQ(at(fit, "rbDir").top, 16);
  EXPECT_EQ(at(fit, "rbFile").top, 16);
  EXPECT_EQ(at(fit, "Gauge").top, 33);  // below the moved radio buttons, by what they came down
  EXPECT_EQ(at(fit, "DirectoryEdit"), designed("DirectoryEdit"));  // beside it, untouched
  expectNoOverlap(fit);
}

TEST(FormFit, WhatOutgrowsTheWindowGrowsTheWindow) {
  FormFit fit = fitForm(96, needing({{"bbRun", {110, 25}}}));
  EXPECT_EQ(at(fit, "bbRun"), (Box{250, 51, 110, 25}));
  EXPECT_EQ(at(fit, "bbExit"), (Box{360, 51, 90, 25}));
  EXPECT_EQ(fit.clientWidth, kClientWidth + 16);  // the designed margin kept
  EXPECT_EQ(fit.clientHeight, kClientHeight);
  expectNoOverlap(fit);
  // A field pushed past half its width moves instead of vanishing.
  FormFit squeezed = fitForm(96, needing({{"rbFile", {260, 17}}}));
  // Holding the right edge at 433 would leave 433 - 319 = 114 pixels, less than half of 323. The
  // width therefore stops at 161 and the right edge goes out to 480, which the window must then
  // contain.
  EXPECT_EQ(at(squeezed, "DirectoryEdit").width, 323 / 2);
  EXPECT_EQ(at(squeezed, "DirectoryEdit").left, 59 + 260);
  expectNoOverlap(squeezed);
}

}  // namespace
}  // namespace vexa::form
