// Replays the seed corpus and the regression inputs of one fuzz target
// (tests/fuzz/corpus/<target>/, tests/fuzz/regressions/<target>/) through
// the target's own entry point, in the normal build: whatever the fuzzer once
// found stays fixed without clang. A broken property aborts the test.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

using namespace zelk_test;

namespace {

std::vector<std::string> files_of(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

TEST(FuzzReplay, CorpusAndRegressionInputs) {
  const std::string target = ZELK_FUZZ_TARGET;
  // The heartbeat target runs on a database made like the fuzzer's.
  std::unique_ptr<TestDatabase> db;
  if (target == "heartbeat") {
    db = std::make_unique<TestDatabase>();
    ASSERT_EQ(run_client(db->name(), source_path("tests/fuzz/heartbeat_db.sql")), 0);
    setenv("ZELK_FUZZ_DB_PARAMS", db->params().c_str(), 1);
  }
  if (LLVMFuzzerInitialize) {
    int argc = 0;
    char **argv = nullptr;
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::vector<std::string> inputs = files_of(source_path("tests/fuzz/corpus/" + target));
  for (const auto &f : files_of(source_path("tests/fuzz/regressions/" + target)))
    inputs.push_back(f);
  ASSERT_FALSE(inputs.empty());
  for (const auto &path : inputs) {
    SCOPED_TRACE(path);
    std::string data = read_file(path);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()),
              0);
  }
}

}  // namespace
