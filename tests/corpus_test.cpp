// What every input of a fuzz target's committed corpus comes to (its log
// lines and figures, or a file's plan or what is wrong with it), against
// what it came to before, byte for byte: a change of the code it runs
// through that is meant to change nothing shows here. Built once a
// target, with the target's own source (its FuzzRun). With
// FRAMELOAD_WRITE_GOLDEN=1 the file of what each came to is written anew;
// FRAMELOAD_CORPUS and FRAMELOAD_GOLDEN name another corpus and file (a
// long run's corpus, run through two builds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

void FuzzRun(const uint8_t* data, size_t size, std::string* outcome);

namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Corpus, EveryInputComesToWhatItCameToBefore) {
  const char* otherCorpus = std::getenv("FRAMELOAD_CORPUS");
  const char* otherGolden = std::getenv("FRAMELOAD_GOLDEN");
  const std::filesystem::path corpus = otherCorpus != nullptr ? otherCorpus : FRAMELOAD_CORPUS_DIR;
  const std::filesystem::path golden = otherGolden != nullptr ? otherGolden : FRAMELOAD_GOLDEN;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << corpus;
  std::string all;
  for (const auto& path : inputs) {
    const std::string data = Read(path);
    std::string outcome;
    FuzzRun(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &outcome);
    all += "== " + std::filesystem::relative(path, corpus).string() + "\n" + outcome;
  }
  const char* write = std::getenv("FRAMELOAD_WRITE_GOLDEN");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream(golden, std::ios::binary) << all;
    GTEST_SKIP() << "written: " << golden;
  }
  const std::string before = Read(golden);
  ASSERT_FALSE(before.empty()) << golden << " (FRAMELOAD_WRITE_GOLDEN=1 writes it)";
  if (all == before) return;
  // The first input whose outcome differs, shown whole.
  size_t at = 0;
  while (at < all.size() && at < before.size() && all[at] == before[at]) ++at;
  const size_t from = all.rfind("\n== ", at) == std::string::npos ? 0 : all.rfind("\n== ", at) + 1;
  const size_t was = before.rfind("\n== ", at) == std::string::npos ? 0 : before.rfind("\n== ", at) + 1;
  ADD_FAILURE() << "now:\n"
                << all.substr(from, all.find("\n== ", from + 1) - from) << "\nbefore:\n"
                << before.substr(was, before.find("\n== ", was + 1) - was);
}

}  // namespace
