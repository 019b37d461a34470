/*
 * Runs a Python HTTPS server as a child process and talks to it through files in a temporary
 * folder. The constructor writes answers.json before the fork, then waits for the server to report
 * its port in a file. Later calls to answer or default_answer rewrite the whole answers file, and
 * requests reads back what the server has recorded, one numbered folder per request. The
 * certificates live in a folder shared by the services of one test program.
 */
#include "push_service.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef ZELK_MONITORD_TEST_DIR
#error "ZELK_MONITORD_TEST_DIR must be defined"
#endif

namespace zelk_test {

namespace {

std::string script() { return std::string(ZELK_MONITORD_TEST_DIR) + "/push_server.py"; }

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An unset content type becomes null, which keeps it apart from an empty one, and size is written
// only when it is 0 or more.
std::string json_answer(const PushAnswer &a) {
  std::string out = "{\"status\":" + std::to_string(a.status) + ",\"content_type\":" +
                    (a.content_type ? json_string(*a.content_type) : "null") +
                    ",\"body\":" + json_string(a.body) + ",\"delay\":" + std::to_string(a.delay) +
                    ",\"hang\":" + (a.hang ? "true" : "false") +
                    ",\"location\":" + json_string(a.location);
  if (a.size >= 0) out += ",\"size\":" + std::to_string(a.size);
  return out + "}";
}

// The certificates are made once per test program.
const std::string &cert_dir() {
  static TempDir dir;
  static bool made = false;
  if (!made) {
    // Set before the command runs, so a failure is reported once and not tried again by the next
    // service.
    made = true;
    std::string cmd = "python3 " + script() + " certs " + dir.path();
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make test certificates: " << cmd;
  }
  return dir.path();
}

}  // namespace

std::string PushRequest::header(const std::string &name) const {
  for (const auto &h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

PushService::PushService(const std::string &cert) {
  const std::string &certs = cert_dir();
  ca_file_ = certs + "/ca.pem";
  write_answers();
  std::string port_file = dir_.path() + "/port";
  std::vector<std::string> args = {"python3", script(), "serve", certs, cert,
                                   dir_.path() + "/answers.json", dir_.path() + "/requests",
                                   port_file};
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    _exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(port_file);
    if (!text.empty()) {
      port_ = atoi(text.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ <= 0) ADD_FAILURE() << "the test push service did not start";
}

PushService::~PushService() {
  if (pid_ > 0) {
    // The server is killed and reaped here, so that it is gone before dir_ is destroyed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void PushService::answer(const std::string &token, const PushAnswer &a) {
  by_token_[token] = a;
  write_answers();
}

void PushService::default_answer(const PushAnswer &a) {
  default_ = a;
  write_answers();
}

void PushService::write_answers() {
  std::string json = "{\"default\":" + json_answer(default_) + ",\"by_token\":{";
  bool first = true;
  for (const auto &[token, a] : by_token_) {
    if (!first) json += ",";
    first = false;
    json += json_string(token) + ":" + json_answer(a);
  }
  json += "}}";
  // Replaced whole, so that the server never reads half a file.
  std::string tmp = dir_.path() + "/answers.json.tmp";
  {
    // The inner block closes the stream, so the text is written out before the rename.
    std::ofstream out(tmp, std::ios::binary);
    out << json;
  }
  rename(tmp.c_str(), (dir_.path() + "/answers.json").c_str());
}

std::string PushService::url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/gcm/send";
}

std::string PushService::config() const {
  return "zelkPushUrl " + url() + "\nzelkPushCaFile " + ca_file_ + "\n";
}

std::vector<PushRequest> PushService::requests() const {
  std::vector<std::string> names;
  std::string folder = dir_.path() + "/requests";
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // Only names of four digits count, which also drops the . and .. entries.
      if (n.size() == 4 && n.find_first_not_of("0123456789") == std::string::npos)
        names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order; with equal lengths the text order is the number order, so 0002
  // comes before 0010.
  std::sort(names.begin(), names.end());
  std::vector<PushRequest> out;
  for (const auto &n : names) {
    std::string base = folder + "/" + n + "/";
    PushRequest r;
    r.method = slurp(base + "method");
    r.path = slurp(base + "path");
    r.body = slurp(base + "body");
    std::istringstream lines(slurp(base + "headers"));
    std::string line;
    while (std::getline(lines, line)) {
      // The split is at the first colon and blank, so a value may contain another; lines without
      // one are dropped.
      size_t colon = line.find(": ");
      if (colon != std::string::npos)
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zelk_test
