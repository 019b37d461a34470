// scripts/run when the build fails: it stops at once with a message and a
// non-zero status, starts nothing (no MariaDB, no web server) and never
// claims that the system runs. Each case runs the real script from a folder
// of its own whose CMake project fails in one way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "test_db.h"

using namespace zelk_test;

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct Case {
  const char *what;
  const char *cmake_lists;  // the project's CMakeLists.txt
  const char *env;          // more settings for the run
  const char *message;      // what the script must say
};

// Every program the script builds, as custom targets; @FAIL@ is the one whose
// build fails.
const char kTargets[] =
    "cmake_minimum_required(VERSION 3.18)\n"
    "project(broken NONE)\n"
    "foreach(t mod_zelk zelk-submitter zelk-monitord mailsend zelk-simulate mod_zelk_fixed)\n"
    "  if(t STREQUAL \"zelk-monitord\")\n"
    "    add_custom_target(${t} COMMAND ${CMAKE_COMMAND} -E echo \"monitor broken on purpose\"\n"
    "                      COMMAND ${CMAKE_COMMAND} -E false)\n"
    "  else()\n"
    "    add_custom_target(${t} COMMAND ${CMAKE_COMMAND} -E true)\n"
    "  endif()\n"
    "endforeach()\n";

const Case kCases[] = {
    {"cmake fails",
     "cmake_minimum_required(VERSION 3.18)\nproject(broken NONE)\n"
     "message(FATAL_ERROR \"configuration broken on purpose\")\n",
     "", "cmake failed; nothing was started"},
    {"one program does not build", kTargets, "", "the build failed; nothing was started"},
    {"no build and nothing built", kTargets, "ZELK_NO_BUILD=1 ", "mod_zelk is missing"},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class RunScriptBuildFailure : public ::testing::TestWithParam<Case> {};

TEST_P(RunScriptBuildFailure, StopsWithAMessageAndStartsNothing) {
  const Case &c = GetParam();
  TempDir t;
  ASSERT_EQ(mkdir((t.path() + "/scripts").c_str(), 0755), 0);
  std::string script = t.path() + "/scripts/run";
  {
    std::ofstream(script) << read_file(source_path("scripts/run"));
    std::ofstream(t.path() + "/CMakeLists.txt") << c.cmake_lists;
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // A time limit: a script that goes on would wait for ever.
  std::string cmd = std::string("cd ") + t.path() + " && ZELK_NO_SETUP=1 " + c.env +
                    "ZELK_BUILD_DIR=" + t.path() + "/build ZELK_VAR_DIR=" + t.path() +
                    "/var ZELK_HTTP_PORT=1 ZELK_SMTP_PORT=1 timeout 60 " + script + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;

  EXPECT_EQ(status, 1) << c.what << "\n" << out;
  EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
  EXPECT_EQ(out.find("zelk is running"), std::string::npos) << c.what << "\n" << out;
  EXPECT_EQ(out.find("not in the tree yet"), std::string::npos) << c.what << "\n" << out;
  EXPECT_FALSE(exists(t.path() + "/var/mariadb")) << c.what << ": MariaDB was started\n" << out;
  EXPECT_FALSE(exists(t.path() + "/var/httpd")) << c.what << ": the web server was set up\n"
                                                << out;
  EXPECT_FALSE(exists(t.path() + "/var/run/run.pid")) << c.what << ": run.pid left behind";
  if (std::string(c.env).empty()) {
    // The reason is shown, not only named by the log's path.
    const char *reason = c.cmake_lists == kTargets ? "monitor broken on purpose"
                                                   : "configuration broken on purpose";
    EXPECT_NE(out.find(reason), std::string::npos) << c.what << "\n" << out;
  }
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  const char *const names[] = {"CmakeFails", "ProgramDoesNotBuild", "NoBuildAndNothingBuilt"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Cases, RunScriptBuildFailure, ::testing::ValuesIn(kCases), case_name);

}  // namespace
