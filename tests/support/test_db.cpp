/*
 * Gives each test its own database on the shared MariaDB server, plus helpers for shell commands,
 * XML, files and temporary folders. A TestDatabase is created and filled through the command-line
 * client and then opened through APR's driver, and its statements run on that one handle. A broken
 * environment ends the whole process through die(), while a failed SQL statement only marks the
 * current test as failed.
 */
#include "test_db.h"
#include "db.h"

#include <apr_general.h>
#include <apr_strings.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef ZELK_SOURCE_DIR
#error "ZELK_SOURCE_DIR must be defined"
#endif

namespace zelk_test {

namespace {

// Runs as a global constructor, before main. The pool given to apr_dbd_init is never destroyed, so
// the driver registry stays usable until the process ends.
struct AprInit {
  AprInit() {
    apr_initialize();
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, nullptr);
    apr_dbd_init(p);
  }
};

// APR is ready before any test (or test-made pool) runs.
AprInit g_apr_init;
void ensure_apr() {}

// Aborts instead of reporting a test failure, so constructors and functions that return a value
// need no error path.
[[noreturn]] void die(const std::string &msg) {
  fprintf(stderr, "test support: %s\n", msg.c_str());
  fflush(stderr);
  abort();
}

}  // namespace

// For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The exit status is dropped: a command that fails looks like one that printed little or nothing.
std::string command_output(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::vector<std::string>> client_rows(const std::string &batch_output) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(batch_output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    size_t at = 0;
    // A line "a", tab, tab, "b" gives three fields, the middle one empty, and an empty line gives
    // one empty field. The client prints a tab inside a value as a backslash and a t, and that
    // escape is left in the field.
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      row.push_back(line.substr(at, tab - at));
    row.push_back(line.substr(at));
    rows.push_back(row);
  }
  return rows;
}

std::string server_dir() {
  const char *d = getenv("ZELK_TEST_DB_DIR");
  if (!d || !*d) die("ZELK_TEST_DB_DIR is not set: run the tests through ctest");
  return d;
}

std::string server_socket() { return server_dir() + "/sock"; }

int server_port() {
  std::ifstream in(server_dir() + "/port");
  int port = 0;
  if (!(in >> port)) die("no port file in " + server_dir() + ": the test MariaDB is not running");
  return port;
}

std::string source_path(const std::string &relative) {
  return std::string(ZELK_SOURCE_DIR) + "/" + relative;
}

int run_client(const std::string &args, const std::string &stdin_file) {
  // --no-defaults has to be the first option; it keeps option files of the machine out of the run.
  // `args` goes to the shell as it is, so callers quote their own values.
  std::string cmd = "mariadb --no-defaults --user=root --socket=" + shell_quote(server_socket()) +
                    " " + args;
  if (!stdin_file.empty()) cmd += " < " + shell_quote(stdin_file);
  int rc = system(cmd.c_str());
  // -1 stands for a shell that could not be started or was ended by a signal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TestDatabase::TestDatabase() {
  ensure_apr();
  static std::atomic<int> counter{0};
  // The process id separates test programs that run in parallel, the counter the databases within
  // one: zt_4321_0, then zt_4321_1. Process ids recur, so a database left by an aborted run is
  // dropped first.
  name_ = "zt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (run_client("-e " + shell_quote("DROP DATABASE IF EXISTS " + name_ + "; CREATE DATABASE " +
                                     name_ + " CHARACTER SET utf8mb4")) != 0)
    die("cannot create database " + name_ + " on " + server_socket());
  if (run_client(name_, source_path("db/schema.sql")) != 0)
    die("cannot load db/schema.sql into " + name_);
  apr_pool_create(&pool_, nullptr);
  if (apr_dbd_get_driver(pool_, "mysql", &driver_) != APR_SUCCESS)
    die("apr_dbd mysql driver not available");
  handle_ = open_connection(pool_);
}

TestDatabase::~TestDatabase() {
  // The handle was allocated from pool_, so it is closed before the pool goes. The drop uses the
  // command-line client and needs neither.
  if (handle_) apr_dbd_close(driver_, handle_);
  if (pool_) apr_pool_destroy(pool_);
  run_client("-e " + shell_quote("DROP DATABASE IF EXISTS " + name_));
}

std::string TestDatabase::params() const {
  return "host=localhost,sock=" + server_socket() + ",user=root,dbname=" + name_;
}

std::string TestDatabase::tcp_params() const {
  // The client library takes "localhost" to mean the unix socket; the numeric address is what
  // forces TCP.
  return "host=127.0.0.1,port=" + std::to_string(server_port()) + ",user=root,dbname=" + name_;
}

apr_dbd_t *TestDatabase::open_connection(apr_pool_t *pool) const {
  apr_dbd_t *h = nullptr;
  const char *err = nullptr;
  std::string p = params();
  if (apr_dbd_open_ex(driver_, pool, p.c_str(), &h, &err) != APR_SUCCESS)
    die(std::string("cannot connect: ") + (err ? err : "?"));
  int n = 0;
  apr_dbd_query(driver_, h, &n, kSetNames);
  return h;
}

void TestDatabase::exec(const std::string &sql) {
  int n = 0;
  int rv = apr_dbd_query(driver_, handle_, &n, sql.c_str());
  // ASSERT_EQ leaves only this function, so the calling test runs on, marked as failed.
  ASSERT_EQ(rv, 0) << sql << ": " << apr_dbd_error(driver_, handle_, rv);
}

std::vector<Row> TestDatabase::query(const std::string &sql) {
  std::vector<Row> rows;
  apr_pool_t *p = nullptr;
  // Results live in a subpool that is freed on return, which is why the values are copied into
  // strings.
  apr_pool_create(&p, pool_);
  apr_dbd_results_t *res = nullptr;
  int rv = apr_dbd_select(driver_, p, handle_, &res, sql.c_str(), 0);
  EXPECT_EQ(rv, 0) << sql << ": " << apr_dbd_error(driver_, handle_, rv);
  if (rv == 0) {
    int cols = apr_dbd_num_cols(driver_, res);
    apr_dbd_row_t *row = nullptr;
    // Row number -1 asks for the next row; a nonzero result ends the loop.
    while (apr_dbd_get_row(driver_, p, res, &row, -1) == 0) {
      Row r;
      for (int i = 0; i < cols; ++i) {
        const char *v = apr_dbd_get_entry(driver_, row, i);
        // A null pointer is SQL NULL and becomes nullopt, distinct from an empty string.
        r.push_back(v ? Value(v) : std::nullopt);
      }
      rows.push_back(std::move(r));
    }
  }
  apr_pool_destroy(p);
  return rows;
}

Value TestDatabase::scalar(const std::string &sql) {
  auto rows = query(sql);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

long TestDatabase::count(const std::string &table_and_where) {
  auto v = scalar("SELECT COUNT(*) FROM " + table_and_where);
  // -1 keeps a failed query apart from a count of 0.
  return v ? atol(v->c_str()) : -1;
}

std::string TestDatabase::escape(const std::string &v) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, pool_);
  std::string out = apr_dbd_escape(driver_, p, v.c_str(), handle_);
  apr_pool_destroy(p);
  return out;
}

// The document is allocated from `pool` and is valid only as long as that pool.
apr_xml_doc *parse_xml(apr_pool_t *pool, const std::string &xml, std::string *error) {
  ensure_apr();
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  apr_status_t rv = apr_xml_parser_feed(parser, xml.data(), xml.size());
  // Text that merely stops too early passes the feed; only this call, which marks the end of
  // input, can reject it.
  if (rv == APR_SUCCESS) rv = apr_xml_parser_done(parser, &doc);
  if (rv != APR_SUCCESS) {
    if (error) {
      char buf[512];
      apr_xml_parser_geterror(parser, buf, sizeof buf);
      *error = buf;
    }
    return nullptr;
  }
  return doc;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long count_lines(const std::string &text, const std::string &needle) {
  long n = 0;
  // Moves past the whole match, so overlapping ones are not counted: "aa" occurs twice in "aaaa".
  // The needle must not be empty, or the loop would not advance.
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zelk-tXXXXXX";
  char *d = mkdtemp(tmpl);
  if (!d) die("mkdtemp failed");
  path_ = d;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf " + shell_quote(path_);
  // A folder that cannot be removed is reported on stderr but does not fail the test.
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
}

}  // namespace zelk_test
