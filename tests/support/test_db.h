// Test support: a fresh database on the private MariaDB server of the test
// run, reached through apr_dbd's MySQL driver exactly as in production.
#pragma once

#include <apr_dbd.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk_test {

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The server started by the test run (CTest fixture). Its folder comes from
// ZELK_TEST_DB_DIR; a test that cannot reach it fails loudly.
std::string server_dir();
std::string server_socket();
int server_port();
// Path of a file of the source tree, e.g. "db/schema.sql".
std::string source_path(const std::string &relative);

// `s` as one word of a POSIX shell command line: in single quotes, with each
// single quote of its own closed, escaped and reopened.
std::string shell_quote(const std::string &s);

// What the shell command `cmd` writes to its standard output.
std::string command_output(const std::string &cmd);

// The rows of the mariadb client's batch output (`--batch --skip-column-names`):
// one row a line, its fields split at tabs, as text.
std::vector<std::vector<std::string>> client_rows(const std::string &batch_output);

// Runs the mariadb command-line client against the test server; returns its
// exit status. `stdin_file` (optional) is fed to its standard input.
int run_client(const std::string &args, const std::string &stdin_file = "");

// A database made from db/schema.sql for one test, dropped at the end.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase &) = delete;
  TestDatabase &operator=(const TestDatabase &) = delete;

  const std::string &name() const { return name_; }
  // apr_dbd parameter string for this database over the unix socket.
  std::string params() const;
  // The same over TCP on the loopback port.
  std::string tcp_params() const;

  // Runs statements on the test's own connection; a failure fails the test.
  void exec(const std::string &sql);
  std::vector<Row> query(const std::string &sql);
  // Column 0 of the first row, or nullopt without a row (or for NULL).
  Value scalar(const std::string &sql);
  long count(const std::string &table_and_where);  // SELECT COUNT(*) FROM ...
  // Escapes a value for a statement of the test itself.
  std::string escape(const std::string &v);

  // Opens one more connection to this database (own pool, closed with it).
  apr_dbd_t *open_connection(apr_pool_t *pool) const;

  const apr_dbd_driver_t *driver() const { return driver_; }
  apr_dbd_t *handle() const { return handle_; }

 private:
  std::string name_;
  apr_pool_t *pool_ = nullptr;
  const apr_dbd_driver_t *driver_ = nullptr;
  apr_dbd_t *handle_ = nullptr;
};

// Parses an XML text into a document from `pool`; null on a parse error
// (with the parser's message in *error when given).
apr_xml_doc *parse_xml(apr_pool_t *pool, const std::string &xml, std::string *error = nullptr);

// Reads a whole file; fails the test when it cannot.
std::string read_file(const std::string &path);

// The number of times `needle` occurs in `text` (a log: its lines that say
// it, when a line says it once).
long count_lines(const std::string &text, const std::string &needle);

// A temporary folder removed at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zelk_test
