#include "app/form/FormFit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vexa::form {
namespace {

bool overlaps(const Box& a, const Box& b) {
  return a.left < b.right() && b.left < a.right() && a.top < b.bottom() && b.top < a.bottom();
}

// The path fields take the room that is left to them: pushed from the left
// they keep their right edge and give up width, down to this share of the
// designed one, before they move.
constexpr int kElasticShare = 2;  // half

bool elastic(ControlKind kind) { return kind == ControlKind::FilenameEdit || kind == ControlKind::DirectoryEdit; }

}  // namespace

std::vector<const char*> textsOf(const ControlSpec& control) {
  switch (control.kind) {
    case ControlKind::CancelButton:
      return {kExitCaption, kAbortCaption};
    case ControlKind::Label:
    case ControlKind::OkButton:
    case ControlKind::RadioButton:
      if (*control.text) return {control.text};
      return {};
    case ControlKind::Gauge:
    case ControlKind::FilenameEdit:
    case ControlKind::DirectoryEdit:
      return {};
  }
  return {};
}

std::size_t controlIndex(const char* name) {
  for (std::size_t i = 0; i < kControlCount; ++i)
    if (std::strcmp(kControls[i].name, name) == 0) return i;
  throw std::logic_error(std::string("no control ") + name);
}

FormFit fitForm(double dpi, const std::array<Extent, kControlCount>& needs) {
  FormFit fit;
  std::array<Box, kControlCount> designed;
  for (std::size_t i = 0; i < kControlCount; ++i) {
    const ControlSpec& c = kControls[i];
    designed[i] = {scaled(c.left, dpi), scaled(c.top, dpi), scaled(c.width, dpi), scaled(c.height, dpi)};
    Box& box = fit.controls[i] = designed[i];
    box.width = std::max(box.width, needs[i].width);
    box.height = std::max(box.height, needs[i].height);
  }

  // A control that now lies over one that it was clear of moves away from
  // it: to the right of what stood to its left, else below what stood above
  // it. Moves only ever go right and down, so this settles; the bound is
  // a guard.
  for (int round = 0; round < 64; ++round) {
    bool moved = false;
    for (std::size_t a = 0; a < kControlCount; ++a) {
      for (std::size_t b = 0; b < kControlCount; ++b) {
        Box& mover = fit.controls[b];
        const Box& fixed = fit.controls[a];
        if (a == b || overlaps(designed[a], designed[b]) || !overlaps(fixed, mover)) continue;
        if (designed[a].right() <= designed[b].left) {
          int right = mover.right();
          mover.left = fixed.right();
          if (elastic(kControls[b].kind)) mover.width = std::max(right - mover.left, designed[b].width / kElasticShare);
        } else if (designed[a].bottom() <= designed[b].top) {
          mover.top = fixed.bottom();
        } else {
          continue;
        }
        moved = true;
      }
    }
    if (!moved) break;
  }

  // The window keeps its designed margins round whatever grew out of it.
  int clientWidth = scaled(kClientWidth, dpi), clientHeight = scaled(kClientHeight, dpi);
  int designedRight = 0, designedBottom = 0, right = 0, bottom = 0;
  for (std::size_t i = 0; i < kControlCount; ++i) {
    designedRight = std::max(designedRight, designed[i].right());
    designedBottom = std::max(designedBottom, designed[i].bottom());
    right = std::max(right, fit.controls[i].right());
    bottom = std::max(bottom, fit.controls[i].bottom());
  }
  fit.clientWidth = std::max(clientWidth, right + clientWidth - designedRight);
  fit.clientHeight = std::max(clientHeight, bottom + clientHeight - designedBottom);
  return fit;
}

}  // namespace vexa::form
