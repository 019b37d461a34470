// The console programs' metrics file: its text, its once-a-second pace, and
// its replacement in one piece (a reader never sees part of a file).
#include "metrics_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_db.h"

using namespace zelk_test;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST(MetricsFile, FormatsFamiliesWithHelpAndType) {
  const struct {
    std::vector<metric_sample> samples;
    std::string text;
  } kCases[] = {
      {{}, ""},
      {{{"zelk_a_total", "counter", "Things done.", 3, ""}},
       "# HELP zelk_a_total Things done.\n# TYPE zelk_a_total counter\nzelk_a_total 3\n"},
      // One HELP and TYPE for the samples of one family.
      {{{"zelk_up", "gauge", "Up.", 1, "role=\"a\""}, {"zelk_up", "gauge", "Up.", 0, "role=\"b\""},
        {"zelk_t_seconds", "gauge", "Time.", 0.25, ""}},
       "# HELP zelk_up Up.\n# TYPE zelk_up gauge\nzelk_up{role=\"a\"} 1\nzelk_up{role=\"b\"} 0\n"
       "# HELP zelk_t_seconds Time.\n# TYPE zelk_t_seconds gauge\nzelk_t_seconds 0.25\n"},
      // Help texts keep to one line; large whole numbers stay whole.
      {{{"zelk_b", "gauge", "Back\\slash\nand line", 1797639965, ""}},
       "# HELP zelk_b Back\\\\slash\\nand line\n# TYPE zelk_b gauge\nzelk_b 1797639965\n"},
      {{{"zelk_n", "gauge", "Negative.", -2, ""}},
       "# HELP zelk_n Negative.\n# TYPE zelk_n gauge\nzelk_n -2\n"},
  };
  for (const auto &c : kCases) EXPECT_EQ(format_metrics(c.samples), c.text);
  EXPECT_EQ(metric_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(MetricsFile, WritesAtMostOnceASecondUnlessForced) {
  TempDir dir;
  metrics_file file(dir.path() + "/m.prom");
  ASSERT_TRUE(file.enabled());
  auto sample = [](double v) {
    return std::vector<metric_sample>{{"zelk_v", "gauge", "V.", v, ""}};
  };
  const apr_time_t t0 = apr_time_from_sec(1000);
  const struct {
    apr_time_t at;
    bool force;
    double value;
    double on_disk;  // the value in the file afterwards
  } kSteps[] = {
      {t0, false, 1, 1},                                  // the first write always happens
      {t0 + apr_time_from_msec(500), false, 2, 1},        // too soon
      {t0 + apr_time_from_msec(999), false, 3, 1},        // still too soon
      {t0 + apr_time_from_msec(1000), false, 4, 4},       // a second later
      {t0 + apr_time_from_msec(1001), true, 5, 5},        // forced
      {t0 + apr_time_from_msec(1500), false, 6, 5},
      {t0 - apr_time_from_sec(60), false, 7, 7},          // the clock went back
  };
  for (const auto &s : kSteps) {
    ASSERT_EQ(file.update(sample(s.value), s.at, s.force), APR_SUCCESS);
    EXPECT_EQ(slurp(file.path()), format_metrics(sample(s.on_disk))) << s.value;
  }
  EXPECT_EQ(file.writes(), 4);
  // Readable by another user (the collector of the metrics).
  struct stat st;
  ASSERT_EQ(stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"m.prom"});

  metrics_file off("");
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.update(sample(1), t0, true), APR_SUCCESS);
  EXPECT_EQ(off.writes(), 0);
}

TEST(MetricsFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  std::string path = dir.path() + "/m.prom";
  ASSERT_EQ(write_file_atomically(path, "old\n"), APR_SUCCESS);
  // The path names a folder now: the rename fails.
  std::string folder = dir.path() + "/sub.prom";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/x").c_str(), 0755), 0);
  EXPECT_NE(write_file_atomically(folder, "new\n"), APR_SUCCESS);
  EXPECT_NE(write_file_atomically(dir.path() + "/no-such-folder/m.prom", "new\n"), APR_SUCCESS);
  EXPECT_EQ(slurp(path), "old\n");
  auto names = entries(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"m.prom", "sub.prom"}));
}

// Versions of a large file, each line carrying the version's number: a reader
// that sees part of one file, or two files mixed, finds the lines disagree or
// the count short.
TEST(MetricsFile, ReaderNeverSeesHalfAFile) {
  TempDir dir;
  metrics_file file(dir.path() + "/m.prom");
  constexpr int kFamilies = 400, kVersions = 300;
  auto version = [](int v) {
    std::vector<metric_sample> samples;
    for (int i = 0; i < kFamilies; ++i)
      samples.push_back({"zelk_m" + std::to_string(i), "gauge", "A metric with a long help text.",
                         static_cast<double>(v), ""});
    return samples;
  };
  ASSERT_EQ(file.update(version(0), 0, true), APR_SUCCESS);
  const std::size_t whole_lines = 3 * kFamilies;

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::string first_bad;
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = slurp(file.path());
      std::istringstream lines(text);
      std::size_t n = 0;
      std::string value;
      bool ok = !text.empty() && text.back() == '\n';
      for (std::string line; std::getline(lines, line); ++n) {
        if (line.rfind("# ", 0) == 0) continue;
        std::string v = line.substr(line.find(' ') + 1);
        if (value.empty()) value = v;
        ok = ok && v == value;
      }
      ok = ok && n == whole_lines;
      if (!ok && bad++ == 0) first_bad = text;
      ++reads;
    }
  });
  for (int v = 1; v <= kVersions; ++v) ASSERT_EQ(file.update(version(v), v, true), APR_SUCCESS);
  // The reader keeps reading the last version for a moment.
  int seen = reads.load();
  while (reads.load() < seen + 10) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << first_bad.substr(0, 400);
  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"m.prom"});
}

}  // namespace
