// The hostile JSON texts every route that reads a JSON body is fed: the JSONTestSuite files that
// are malformed (n_) or that readers may refuse (i_), in name order, and arrays nested 100,000
// deep.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace murlow::testing {

struct HostileJson {
  std::string name;
  std::string body;
};

// Read from `corpora` (the tests' MURLOW_CORPORA_DIR).
inline std::vector<HostileJson> HostileJsonTexts(const std::filesystem::path& corpora) {
  std::vector<HostileJson> out;
  for (const auto& e : std::filesystem::directory_iterator(corpora / "json" / "test_parsing")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("n_") && !name.starts_with("i_")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    out.push_back({name, all.str()});
  }
  std::sort(out.begin(), out.end(),
            [](const HostileJson& a, const HostileJson& b) { return a.name < b.name; });
  out.push_back(
      {"arrays nested 100,000 deep", std::string(100'000, '[') + std::string(100'000, ']')});
  return out;
}

}  // namespace murlow::testing
