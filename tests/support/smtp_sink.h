// Test support: the test SMTP server tests/support/smtp_sink.py started as a
// process on a free loopback port, with what it received read back from its
// folder. Header-only, so that any test program can use it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_db.h"

namespace zelk_test {

// One message the sink accepted.
struct ReceivedMail {
  std::string from;                 // envelope sender
  std::vector<std::string> rcpts;   // envelope recipients
  std::string auth_user;            // empty without AUTH
  std::string auth_mech;            // PLAIN or LOGIN
  bool tls = false;                 // sent after STARTTLS
  std::string data;                 // as received, CRLF line ends

  // Value of the first header `name` (case-insensitive), unfolded; empty
  // when missing.
  std::string header(const std::string &name) const {
    std::string head = data.substr(0, data.find("\r\n\r\n"));
    std::string unfolded;
    for (size_t i = 0; i < head.size(); ++i) {
      if (head.compare(i, 3, "\r\n ") == 0 || head.compare(i, 3, "\r\n\t") == 0) {
        i += 2;
        unfolded.push_back(' ');
        continue;
      }
      unfolded.push_back(head[i]);
    }
    std::istringstream lines(unfolded);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      bool same = std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      });
      if (!same) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    return "";
  }
  bool has_header(const std::string &name) const { return !header(name).empty(); }
  // The body after the header block, CRLF turned into LF.
  std::string body() const {
    size_t end = data.find("\r\n\r\n");
    std::string b = end == std::string::npos ? "" : data.substr(end + 4);
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') continue;
      out.push_back(b[i]);
    }
    return out;
  }
};

struct SmtpSinkOptions {
  bool tls = false;          // offer STARTTLS with a certificate of a test CA
  std::string auth;          // "user:password": offer AUTH and require it
  bool require_tls = false;  // refuse MAIL and AUTH before STARTTLS
  std::string mechs;         // AUTH mechanisms offered, e.g. "LOGIN" (default both)
};

class SmtpSink {
 public:
  explicit SmtpSink(const SmtpSinkOptions &o = {}) {
    std::string script = source_path("tests/support/smtp_sink.py");
    std::string mail_dir = dir_.path() + "/mail";
    std::string port_file = dir_.path() + "/port";
    ::mkdir(mail_dir.c_str(), 0700);
    std::vector<std::string> args = {"python3", script, "--dir", mail_dir, "--port-file",
                                     port_file};
    if (o.tls) {
      std::string certs = dir_.path() + "/certs";
      std::string cmd = "python3 '" + script + "' --make-certs '" + certs + "'";
      if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "cannot make test certificates with openssl";
        return;
      }
      ca_file_ = certs + "/ca.pem";
      args.insert(args.end(), {"--cert", certs + "/server.pem", "--key", certs + "/server.key"});
    }
    if (!o.auth.empty()) args.insert(args.end(), {"--auth", o.auth});
    if (o.require_tls) args.push_back("--require-tls");
    if (!o.mechs.empty()) args.insert(args.end(), {"--mechs", o.mechs});
    mail_dir_ = mail_dir;
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) ADD_FAILURE() << "the test SMTP server did not start";
  }
  ~SmtpSink() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  SmtpSink(const SmtpSink &) = delete;
  SmtpSink &operator=(const SmtpSink &) = delete;

  int port() const { return port_; }
  const std::string &ca_file() const { return ca_file_; }

  // Every accepted message, in the order received.
  std::vector<ReceivedMail> messages() const {
    std::vector<ReceivedMail> out;
    for (int n = 1;; ++n) {
      char base[32];
      std::snprintf(base, sizeof base, "/msg-%04d", n);
      std::ifstream env(mail_dir_ + base + ".env");
      if (!env) break;
      ReceivedMail m;
      std::string line;
      while (std::getline(env, line)) {
        std::string key = line.substr(0, line.find(' '));
        std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : "";
        if (key == "from") m.from = value;
        if (key == "rcpt") m.rcpts.push_back(value);
        if (key == "auth") m.auth_user = value;
        if (key == "mech") m.auth_mech = value;
        if (key == "tls") m.tls = true;
      }
      std::ifstream eml(mail_dir_ + base + ".eml", std::ios::binary);
      std::ostringstream data;
      data << eml.rdbuf();
      m.data = data.str();
      out.push_back(std::move(m));
    }
    return out;
  }

  // RCPT answered 550 for these addresses ("*": all); empty: none.
  void refuse_rcpt(const std::vector<std::string> &addresses) {
    control("refuse-rcpt", !addresses.empty(), addresses);
  }
  // The end of DATA answered 554, nothing recorded.
  void refuse_data(bool on) { control("refuse-data", on, {"1"}); }
  // New connections get no greeting.
  void hang(bool on) { control("hang", on, {"1"}); }
  // The end of DATA is never answered; nothing recorded.
  void stall_after_data(bool on) { control("stall-data", on, {"1"}); }
  // The connection is dropped right after the end of DATA; nothing recorded.
  void drop_after_data(bool on) { control("drop-data", on, {"1"}); }
  // Messages are accepted, but QUIT is never answered.
  void silent_quit(bool on) { control("silent-quit", on, {"1"}); }

 private:
  void control(const std::string &name, bool on, const std::vector<std::string> &lines) {
    std::string path = mail_dir_ + "/" + name;
    if (!on) {
      ::unlink(path.c_str());
      return;
    }
    std::ofstream out(path);
    for (const std::string &l : lines) out << l << "\n";
  }

  TempDir dir_;
  std::string mail_dir_;
  std::string ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zelk_test
