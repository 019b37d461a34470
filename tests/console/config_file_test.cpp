// Configuration file: the rules for one line, and the reading of a file with
// the submitter's and the monitor's key sets.
#include <apr_general.h>
#include <apr_pools.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_file.h"
#include "console_log.h"
#include "console_records.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

// Checks the configuration reader at two levels: single lines given to config_value as strings,
// and whole files that write_config puts in a temporary directory for read_config_file. The tests
// share one APR pool and send the log to a file there, so the messages about a missing key or file
// can be compared too. A key table ties each key name to the pointer that receives its value, and
// read_submitter fills the three fixture fields that way.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    log_path = dir.path() + "/console.log";
    log_sink = LOG_SINK_FILE;
    log_open(pool, log_path.c_str());
  }
  void TearDown() override {
    // The log settings are global and outlive the fixture. The handle is cleared before the pool
    // given to log_open is destroyed, so that no later test finds one from a dead pool.
    log_file = nullptr;
    log_sink = LOG_SINK_STDERR;
    apr_pool_destroy(pool);
    apr_terminate();
  }
  std::string write_config(const std::string &text) {
    std::string path = dir.path() + "/zelk.conf";
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  // Logged messages without their timestamps.
  std::vector<std::string> logged() {
    return console_messages(read_file(log_path));
  }
  // The submitter's key set.
  int read_submitter(const std::string &path) {
    // A row holds the key, the pointer to fill, the default and a flag that makes the key
    // required. The count passed below has to match the number of rows.
    const config_key keys[] = {
        {kConfigDbType, &db_type, kDefaultDbType, 0},
        {kConfigDbParams, &db_params, nullptr, 1},
        {kConfigQueuePath, &queue_path, nullptr, 1},
    };
    return read_config_file(pool, path.c_str(), keys, 3);
  }
  TempDir dir;
  std::string log_path;
  apr_pool_t *pool = nullptr;
  const char *db_type = nullptr;
  const char *db_params = nullptr;
  const char *queue_path = nullptr;
};

TEST_F(ConfigFile, OneLineOneKey) {
  // The key may stand anywhere in a line that is not a comment, and needs no space after it.
  // Blanks around a bare value are cut but inner ones stay, so the line of mixed blanks gives "x
  // y" with both spaces. A quoted value ends at the closing quote; without one it runs on to the
  // end, line end included.
  const struct {
    const char *line;
    const char *key;
    const char *value;  // null: not found
  } cases[] = {
      {"zelkDbType mysql\n", "zelkDbType", "mysql"},
      {"zelkDbType = mysql\n", "zelkDbType", "= mysql"},
      {"zelkDbTypemysql\n", "zelkDbType", "mysql"},
      {"zelkDbType\n", "zelkDbType", ""},
      {"zelkDbType", "zelkDbType", ""},
      {"zelkDbParams host=a # note\n", "zelkDbParams", "host=a # note"},
      {"  # zelkDbType x\n", "zelkDbType", nullptr},
      {"#zelkDbType x\n", "zelkDbType", nullptr},
      {"use zelkDbType pgsql\n", "zelkDbType", "pgsql"},
      {" \t\v\f\r\n zelkDbType \t x  y \t\r\n", "zelkDbType", "x  y"},
      {"zelkDbType \"a  b\" rest\n", "zelkDbType", "a  b"},
      {"zelkDbType \"a  b\n", "zelkDbType", "a  b\n"},
      {"zelkDbType \"\"\n", "zelkDbType", ""},
      {"zelkDbType x\"y\"\n", "zelkDbType", "x\"y\""},
      {"zelkDbType zelkDbType x\n", "zelkDbType", "zelkDbType x"},
      {"zelkdbtype x\n", "zelkDbType", nullptr},
      {"zelkDbParam x\n", "zelkDbParams", nullptr},
      {"\n", "zelkDbType", nullptr},
      {"", "zelkDbType", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The marker shows that a line without the key leaves the output pointer as it was.
    const char *out = "untouched";
    int found = config_value(c.line, c.key, pool, &out);
    if (c.value) {
      EXPECT_EQ(found, 1);
      EXPECT_STREQ(out, c.value);
      EXPECT_NE(out, c.line);  // a copy
    } else {
      EXPECT_EQ(found, 0);
      EXPECT_STREQ(out, "untouched");
    }
  }
  const char *out = "untouched";
  EXPECT_EQ(config_value(nullptr, "k", pool, &out), 0);
  EXPECT_EQ(config_value("k v", nullptr, pool, &out), 0);
  EXPECT_EQ(config_value("k v", "k", nullptr, &out), 0);
  EXPECT_STREQ(out, "untouched");
}

TEST_F(ConfigFile, SubmitterKeySet) {
  const std::string long_value(1100, 'x');
  // A line sets one key at most, the first in table order that it contains. So "zelkDbParams p
  // zelkDbType t" sets only the type, the next line sets params to x although zelkQueuePath stands
  // before it, and the queue path stays missing.
  const struct {
    const char *name;
    std::string text;
    int result;
    const char *type;
    const char *params;
    const char *queue;
    std::vector<std::string> log;
  } cases[] = {
      {"all three",
       "# zelk submitter\nzelkDbType mysql\nzelkDbParams \"sock=/run/m.sock dbname=z\"\n"
       "zelkQueuePath /var/q\n",
       0, "mysql", "sock=/run/m.sock dbname=z", "/var/q", {}},
      {"no type gives mysql", "zelkDbParams p\nzelkQueuePath q\n", 0, "mysql", "p", "q", {}},
      {"empty type is found and kept", "zelkDbType\nzelkDbParams p\nzelkQueuePath q", 0, "", "p",
       "q", {}},
      {"the last line wins",
       "zelkDbParams first\nzelkQueuePath q1\nzelkDbParams second\nzelkQueuePath q2\n", 0,
       "mysql", "second", "q2", {}},
      {"one key per line, in table order",
       "zelkDbParams p zelkDbType t\nzelkQueuePath q zelkDbParams x\n", -1, "t", "x", nullptr,
       {"Configuration file problem: zelkQueuePath is not specified\n"}},
      {"only params: queue path missing", "zelkDbParams p\n", -1, "mysql", "p", nullptr,
       {"Configuration file problem: zelkQueuePath is not specified\n"}},
      {"both required keys missing", "zelkDbType pgsql\n# zelkDbParams p\nunrelated line\n", -1,
       "pgsql", nullptr, nullptr,
       {"Configuration file problem: zelkDbParams is not specified\n",
        "Configuration file problem: zelkQueuePath is not specified\n"}},
      {"empty file", "", -1, "mysql", nullptr, nullptr,
       {"Configuration file problem: zelkDbParams is not specified\n",
        "Configuration file problem: zelkQueuePath is not specified\n"}},
      // A line longer than 1023 bytes is read in parts: the value ends with
      // the first part, and a key in a later part counts on its own.
      {"long line in parts",
       "zelkDbParams " + long_value + "\n" + std::string(1023, ' ') + "zelkQueuePath q\n", 0,
       "mysql", nullptr, "q", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier handle still refers to the removed file, so the log has to be opened again for
    // this case's messages to reach a new one.
    unlink(log_path.c_str());
    log_open(pool, log_path.c_str());
    db_type = db_params = queue_path = nullptr;
    EXPECT_EQ(read_submitter(write_config(c.text)), c.result);
    EXPECT_STREQ(db_type, c.type);
    // The key and its space take 13 of the first 1023 bytes, which leaves 1010 for the value. The
    // other 90 x's come in the next part, which holds no key and changes nothing.
    if (std::string(c.name) == "long line in parts")
      EXPECT_EQ(std::string(db_params), long_value.substr(0, 1023 - 13));
    else
      EXPECT_STREQ(db_params, c.params);
    EXPECT_STREQ(queue_path, c.queue);
    EXPECT_EQ(logged(), c.log);
  }
}

TEST_F(ConfigFile, MissingFileIsAnError) {
  std::string path = dir.path() + "/absent.conf";
  EXPECT_EQ(read_submitter(path), -1);
  EXPECT_EQ(logged(), std::vector<std::string>{"Cannot open " + path + ". No such file or directory\n"});
  EXPECT_EQ(db_params, nullptr);
}

TEST_F(ConfigFile, MonitorKeySetIgnoresTheQueuePath) {
  // The url starts as a non-null marker, so the null at the end shows that the default was written
  // into it.
  const char *type = nullptr, *params = nullptr, *url = "preset";
  const config_key keys[] = {
      {kConfigDbType, &type, kDefaultDbType, 0},
      {kConfigDbParams, &params, nullptr, 1},
      {"zelkPushUrl", &url, nullptr, 0},
  };
  std::string path = write_config("zelkQueuePath /var/q\nzelkDbParams p\n");
  EXPECT_EQ(read_config_file(pool, path.c_str(), keys, 3), 0);
  EXPECT_STREQ(type, "mysql");
  EXPECT_STREQ(params, "p");
  EXPECT_EQ(url, nullptr);  // optional, not in the file: its default
  EXPECT_TRUE(logged().empty());
}

}  // namespace
