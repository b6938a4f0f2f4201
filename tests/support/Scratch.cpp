/*
 * Makes one folder per test process on the first call to ScratchDir and registers a Sweeper with
 * gtest, which deletes or keeps it when the test program ends. Later calls from any thread return
 * the same path, so the folder bears the name of the test that asked first.
 */
#include "Scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace {

// Removes the folder at the end of the program when every test passed.
class Sweeper final : public ::testing::EmptyTestEventListener {
 public:
  explicit Sweeper(std::string dir) : dir_(std::move(dir)) {}
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    const char* keep = std::getenv("FRAMELOAD_KEEP_SCRATCH");
    // Only the exact value "1" keeps the files of a passing run.
    if (unit.Passed() && (keep == nullptr || std::string(keep) != "1")) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    } else {
      std::fprintf(stderr, "the test's files are kept in %s\n", dir_.c_str());
    }
  }

 private:
  const std::string dir_;
};

// The running test's full name, or the program's when none runs.
std::string TestName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "process";
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    // A slash would make mkdtemp look for a parent folder that does not exist; "All/Suite.Case/0"
    // becomes "All_Suite.Case_0".
    if (c == '/') c = '_';  // a parameterised case's instance name
  }
  return name;
}

}  // namespace

const std::string& ScratchDir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    const std::string parent = std::string(FRAMELOAD_TESTS_BUILD_DIR) + "/scratch";
    // The result is not checked because the folder usually exists already; if it could not be
    // made, mkdtemp fails next and says so.
    mkdir(parent.c_str(), 0755);
    std::string pattern = parent + "/" + TestName() + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::abort();
    }
    // mkdtemp has replaced the X's in pattern itself, so this is the final path. It must be set
    // before the Sweeper copies it.
    dir = pattern;
    ::testing::UnitTest::GetInstance()->listeners().Append(new Sweeper(dir));
  });
  return dir;
}

std::string Scratch(const std::string& name) { return ScratchDir() + "/" + name; }
