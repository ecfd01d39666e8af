#pragma once
// What the tests that compare two workbooks' answers share: an answer, or
// the workbook's refusal of it.
#include <string>

#include "automation/biff/Workbook.h"

namespace {

// What `f` gives, or the message of the workbook's refusal.
template <class F>
std::string orError(F f) {
  try {
    return f();
  } catch (const vexa::biff::FormatError& e) {
    return e.what();
  }
}

}  // namespace
