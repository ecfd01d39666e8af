#pragma once
// The form laid out for a screen and a font: the designed places and sizes
// scaled to the screen's density, and where a text needs more room than
// designed (a wider fallback font, rounding at odd densities) the control
// grows as an auto-sized one does, to the right and down, and what stands
// after it moves on no more than needed. Each toolkit measures its own
// controls; the rule is the same for all of them.
#include <array>
#include <vector>

#include "app/form/FormLayout.h"

namespace vexa::form {

struct Box {
  int left = 0, top = 0, width = 0, height = 0;
  int right() const { return left + width; }
  int bottom() const { return top + height; }
  bool operator==(const Box&) const = default;
};

struct Extent {
  int width = 0, height = 0;
};

inline constexpr std::size_t kControlCount = kControls.size();

struct FormFit {
  std::array<Box, kControlCount> controls;  // in kControls' order
  int clientWidth = 0, clientHeight = 0;    // the room inside the frame
};

// The designed client area: the outer size less a classic frame of 4 pixels
// and a caption of 19.
inline constexpr int kClientWidth = kFormWidth - 8;
inline constexpr int kClientHeight = kFormHeight - 27;

// The texts a control must have room for: its design text, and for the
// Exit button also its caption during a run. Controls without a fixed text
// (the gauge, the path fields, LabelF) have none.
std::vector<const char*> textsOf(const ControlSpec& control);

// Lays the form out at `dpi`; needs[i] is the room the toolkit measured for
// the texts of kControls[i], at that density (zero where it has none).
FormFit fitForm(double dpi, const std::array<Extent, kControlCount>& needs);

// Index of a control in kControls by its name.
std::size_t controlIndex(const char* name);

}  // namespace vexa::form
