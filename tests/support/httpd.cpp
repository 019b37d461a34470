/*
 * Runs Apache as a child process for tests and sends it requests through libcurl. Each start
 * attempt picks a port, writes a configuration into the server folder, forks, execs the server and
 * polls it until some HTTP status comes back. The methods share pid_: it is positive while a child
 * is held and -1 once that child is reaped, so stopping or restarting without a server does
 * nothing. The two log files in the folder drive the retry after a port clash, the detection of a
 * finished restart and the crash check in stop(), which is why the folder is removed only after
 * stopping.
 */
#include "httpd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_db.h"

namespace zelk_test {
namespace {

constexpr char kApache[] = "/usr/sbin/apache2";
constexpr char kModules[] = "/usr/lib/apache2/modules";

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, because an empty text matches at every position.
void replace_all(std::string &s, const std::string &from, const std::string &to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// Binding to port 0 makes the kernel choose a port, and getsockname reads it back. The socket is
// closed so that the server can bind the port, which leaves a moment in which another process may
// take it; the constructor retries for that case. Returns 0 when bind or getsockname fails.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool as_root() { return geteuid() == 0; }

// In a sanitizer build the module needs the sanitizer runtimes, which must be
// loaded before everything else in the (uninstrumented) server: the paths of
// the ones this test process runs with, for LD_PRELOAD; empty otherwise.
std::string sanitizer_preload() {
  std::string out;
  for (const char *sym : {"__asan_init", "__ubsan_handle_add_overflow"}) {
    void *addr = dlsym(RTLD_DEFAULT, sym);
    Dl_info info;
    // dladdr names the file that holds the symbol. With a statically linked runtime that is the
    // test program itself, which cannot be preloaded, hence the test for ".so".
    if (addr && dladdr(addr, &info) && info.dli_fname && strstr(info.dli_fname, ".so")) {
      if (!out.empty()) out += ":";
      out += info.dli_fname;
    }
  }
  return out;
}

// The server's user must reach its folder; as root that is nobody.
void hand_to_server_user(const std::string &path) {
  // Without root the server runs as the user who made the folder, so the owner is already right.
  if (!as_root()) return;
  struct passwd *pw = getpwnam("nobody");
  struct group *gr = getgrnam("nogroup");
  if (pw && gr && chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0) {
    // The server then fails to write there and its log says so.
  }
}

void remove_tree(const std::string &path) {
  // Deletes only below /tmp/. The path is also empty when the constructor could not make a folder.
  if (path.empty() || path.rfind("/tmp/", 0) != 0) return;
  std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

std::once_flag curl_once;

// libcurl calls this once for each piece of the body. Returning anything but the full byte count
// would make it abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *out) {
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

HttpReply http_request(const std::string &url, const std::string *post_body,
                       const std::vector<std::string> &extra_headers = {}) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  HttpReply reply;
  std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return reply;
  // The list must live until the transfer is over. Appending to a non-empty list returns the same
  // head, so the loop below can ignore the result.
  std::unique_ptr<curl_slist, void (*)(curl_slist *)> headers(
      curl_slist_append(nullptr, "Content-Type: text/xml"), curl_slist_free_all);
  for (const auto &h : extra_headers) curl_slist_append(headers.get(), h.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a test program with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  if (post_body) {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the body must outlive the transfer. The explicit size
    // lets a body with NUL bytes go out whole.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // After a failed transfer status stays 0, though body may already hold a part of the answer.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return reply;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  char *type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  // The string belongs to the curl handle, so it is copied before the handle is freed on return.
  if (type) reply.content_type = type;
  return reply;
}

}  // namespace

HttpdConfig HttpdConfig::for_database(const TestDatabase &db) {
  HttpdConfig c;
  c.db_params = db.params();
  return c;
}

HttpReply http_post(const std::string &url, const std::string &body,
                    const std::vector<std::string> &headers) {
  return http_request(url, &body, headers);
}

HttpReply http_get(const std::string &url) { return http_request(url, nullptr); }

std::vector<std::string> error_reply_messages(const std::string &reply) {
  std::vector<std::string> out;
  // For "<error>a</error><error>b</error>" the first match is at 0 and its end tag at 8, so
  // substr(7, 1) gives "a"; the search goes on from 8 and finds the next element at 16. An element
  // without an end tag ends the scan.
  for (std::size_t at = 0; (at = reply.find("<error>", at)) != std::string::npos;) {
    std::size_t end = reply.find("</error>", at);
    if (end == std::string::npos) break;
    out.push_back(reply.substr(at + 7, end - at - 7));
    at = end;
  }
  return out;
}

std::vector<std::string> queue_file_names(const std::string &dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as one without queue files.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, "zelkqueue.", 10) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

Httpd::Httpd(HttpdConfig config) : config_(std::move(config)) {
  char tmpl[] = "/tmp/zelk-httpd-XXXXXX";
  // Without a folder pid_ keeps its -1, so running() reports the failure.
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  // mkdtemp creates the folder with mode 0700; other users need to get in as well.
  chmod(dir_.c_str(), 0755);
  hand_to_server_user(dir_);
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    if (start_once()) break;
    // A port taken between the probe and the server's bind: try another.
    if (error_log().find("Address already in use") == std::string::npos) break;
  }
}

Httpd::~Httpd() {
  stop();
  remove_tree(dir_);
}

std::string Httpd::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Httpd::queue_dir() const {
  // start_once() writes this same value into the configuration, so tests and server agree on the
  // folder.
  if (config_.queue_path.empty()) return dir_ + "/queue";
  std::string path = config_.queue_path;
  replace_all(path, "@DIR@", dir_);
  return path;
}

std::string Httpd::error_log() const {
  // stderr.log catches what the server prints outside its ErrorLog, such as a complaint about its
  // configuration. A file that does not exist yet counts as empty text.
  return slurp(dir_ + "/error.log") + slurp(dir_ + "/stderr.log");
}

// One attempt with a new port and a rewritten httpd.conf. True means the server has answered;
// after a failed wait no child is left behind.
bool Httpd::start_once() {
  port_ = free_port();
  // The environment variable wins over the path compiled in.
  const char *bin = std::getenv("ZELK_BINARY_DIR");
  std::string module = std::string(bin ? bin : ZELK_BINARY_DIR) + "/collector/mod_zelk.so";

  std::ostringstream c;
  // Pid file, logs and lock files all go into the server folder, so servers running side by side
  // do not share them.
  c << "ServerRoot \"" << dir_ << "\"\n"
    << "ServerName 127.0.0.1\n"
    << "Listen 127.0.0.1:" << port_ << "\n"
    << "PidFile \"" << dir_ << "/httpd.pid\"\n"
    << "ErrorLog \"" << dir_ << "/error.log\"\n"
    << "LogLevel " << config_.log_level << "\n"
    << "DefaultRuntimeDir \"" << dir_ << "\"\n"
    << "Mutex file:" << dir_ << " default\n"
    << "LoadModule mpm_event_module " << kModules << "/mod_mpm_event.so\n"
    << "LoadModule authz_core_module " << kModules << "/mod_authz_core.so\n"
    << "LoadModule zelk_module \"" << module << "\"\n";
  if (as_root()) c << "User nobody\nGroup nogroup\n";
  // The worker limit is threads times processes, 64 * 2 = 128 by default. MaxSpareThreads has the
  // same value, so idle threads cannot exceed it and cause a child to be retired.
  c << "StartServers 1\n"
    << "ServerLimit " << config_.server_limit << "\n"
    << "ThreadsPerChild " << config_.threads_per_child << "\n"
    << "ThreadLimit " << config_.threads_per_child << "\n"
    << "MaxRequestWorkers " << config_.threads_per_child * config_.server_limit << "\n"
    << "MinSpareThreads 1\n"
    << "MaxSpareThreads " << config_.threads_per_child * config_.server_limit << "\n"
    << "Timeout 60\n"
    << "KeepAlive Off\n"
    << "DocumentRoot \"" << dir_ << "\"\n"
    << "<Directory />\n  Require all granted\n</Directory>\n"
    << "<Location /heartbeat>\n  SetHandler zelk-handler\n</Location>\n";
  auto directive = [&c](const char *name, const std::string &value) {
    if (!value.empty()) c << name << " \"" << value << "\"\n";
  };
  directive("zelkDbType", config_.db_type);
  directive("zelkDbParams", config_.db_params);
  directive("zelkQueuePath", queue_dir());
  directive("zelkQueueMaxSize", config_.queue_max_size);
  directive("zelkQueueFileSize", config_.queue_file_size);
  directive("zelkTrace", config_.trace);
  directive("zelkDbTimeZone", config_.db_time_zone);
  // The markers are replaced in a copy: config_.extra keeps them for a further attempt, which has
  // another port.
  std::string extra = config_.extra;
  replace_all(extra, "@PORT@", std::to_string(port_));
  replace_all(extra, "@DIR@", dir_);
  c << extra << "\n";

  std::string conf = dir_ + "/httpd.conf";
  {
    // The enclosing block closes the stream, so the whole file is on disk before the server reads
    // it.
    std::ofstream out(conf);
    out << c.str();
  }
  std::string stderr_log = dir_ + "/stderr.log";
  pid_t parent = getpid();
  std::string preload = sanitizer_preload();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A process group of its own lets stop() signal the server with all its children without
    // hitting the test process.
    setpgid(0, 0);
    // The server goes when the test process goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after the prctl call. If it died before,
    // this process already has another parent and leaves by itself.
    if (getppid() != parent) _exit(1);
    int fd = open(stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // Nothing of the test process may live on in the server (a listening
    // socket kept open there would still take connections).
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    for (long k = 3, max = sysconf(_SC_OPEN_MAX); k < max && k < 65536; ++k) close(static_cast<int>(k));
    // Set in the child only, so the test process and its other children are not affected.
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    // FOREGROUND keeps Apache from detaching, so pid_ stays the id of the server's parent process
    // and waitpid works on it.
    execl(kApache, "apache2", "-f", conf.c_str(), "-d", dir_.c_str(), "-DFOREGROUND",
          static_cast<char *>(nullptr));
    // Reached only when exec failed. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  // Repeats the child's own call, so the group exists whichever process runs first. An error here,
  // because the child has already called exec, does no harm.
  setpgid(pid, pid);
  pid_ = pid;
  if (wait_ready(15000)) return true;
  stop();
  return false;
}

bool Httpd::wait_ready(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The server ended by itself, for instance on a bad configuration. It is reaped here, and pid_
    // is cleared so that no later signal goes to a reused process id.
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // Any status counts as ready, even a 404, since status stays 0 without an answer.
    if (http_get(url("/")).status > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Httpd::graceful_restart() {
  if (pid_ <= 0) return false;
  // The log already holds the line from the first start, so the count is taken before the signal
  // and must grow, for example from 1 to 2.
  std::string before = error_log();
  kill(pid_, SIGUSR1);
  // The parent logs its resumption once the new generation runs.
  auto count = [](const std::string &s) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.find("resuming normal operations", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  std::size_t was = count(before);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(error_log()) > was) return wait_ready(15000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Httpd::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  bool gone = false;
  // Gives the server 200 * 50 ms, about 10 seconds, to end on SIGTERM.
  for (int i = 0; i < 200 && !gone; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      gone = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Whatever is left of the process group (a parent that did not stop, or
  // children that outlived it) is killed.
  kill(-pid_, SIGKILL);
  if (!gone) waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child that crashed (at a request or at its exit) or a sanitizer report
  // fails the test that ran the server.
  std::string log = error_log();
  // ADD_FAILURE does not leave the function, so the destructor still goes on to remove the folder.
  for (const char *bad : {"exit signal", "AddressSanitizer", "runtime error:", "LeakSanitizer"})
    if (log.find(bad) != std::string::npos) ADD_FAILURE() << "web server: " << bad << "\n" << log;
}

}  // namespace zelk_test
