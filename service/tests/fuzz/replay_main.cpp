// Runs stored inputs through a fuzz target without libFuzzer: every file of the directories
// given (or each file given), one after the other, each in a heap block of exactly its
// size. A broken invariant or a sanitizer report ends the program with a failure. A
// directory without a single input fails too, so a corpus that went missing cannot make
// the replay pass without running anything.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

bool RunFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const fs::path given(argv[i]);
    std::vector<fs::path> files;
    if (fs::is_directory(given)) {
      for (const auto& entry : fs::directory_iterator(given)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (files.empty()) {
        std::fprintf(stderr, "no input in %s\n", given.c_str());
        return 1;
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(given);
    }
    for (const fs::path& file : files) {
      if (!RunFile(file)) return 1;
    }
    std::printf("%s: %zu inputs replayed\n", given.c_str(), files.size());
  }
  return 0;
}
