#pragma once
// The workbooks of the shared corpus (its poi and xlrd folders) that tests
// run over as one case each, in name order, and each case's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] std::vector<std::string> corpusWorkbooks() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const char* sub : {"poi", "xlrd"}) {
    const std::filesystem::path dir = std::filesystem::path(VEXA_CORPUS) / sub;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_regular_file() && e.path().extension() == ".xls") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Its folder, its name without the extension and its index, in letters,
// digits and underscores.
[[maybe_unused]] std::string corpusCaseName(const ::testing::TestParamInfo<std::string>& info) {
  const std::filesystem::path p(info.param);
  std::string name = p.parent_path().filename().string() + "_" + p.stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + "_" + std::to_string(info.index);
}

}  // namespace
