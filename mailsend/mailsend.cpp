// mailsend: sends one e-mail, its body read from standard input, to an SMTP
// server through libcurl. Exits 0 only when the server accepted the message
// for every recipient; otherwise it writes the reason on standard error and
// exits non-zero (1: not delivered, 2: wrong usage).
//
// The SMTP password is taken from the environment (SMTP_USER_PASS) so that it
// never shows in the process list; -pass still works for manual use.
//
// Once the server has accepted the message (its 250 after the data) the
// program exits 0 whatever the end of the session does: the connection is
// closed without waiting for the answer to QUIT, which the time limits do not
// cover, so a server that never answers it cannot hold the program (and make
// the monitor kill it and send the message again). The same after a failure:
// the -timeout limit is the longest a run takes.

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "message.h"

namespace {

constexpr int kExitSent = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr long kDefaultPort = 25;
// Below the monitor's own limit on a mailer run, so that a slow server gives
// this program's message instead of a kill.
constexpr long kDefaultConnectTimeout = 30;
constexpr long kDefaultTimeout = 90;

constexpr const char *kPasswordVariable = "SMTP_USER_PASS";
constexpr const char *kCaFileVariable = "MAILSEND_CAFILE";

const char kUsage[] =
    "Usage: mailsend -smtp host -f from -t to[,to...] [options] < body\n"
    "Sends the text on standard input as one e-mail over SMTP.\n"
    "  -smtp host           SMTP server (name or address)\n"
    "  -port n              SMTP port (default 25)\n"
    "  -f address           sender address (From and envelope sender)\n"
    "  -t list              comma-separated recipients\n"
    "  -sub text            subject, used as given (encode non-ASCII beforehand)\n"
    "  -user name           authenticate (AUTH) as this user; the password is read\n"
    "                       from the environment variable SMTP_USER_PASS\n"
    "  -pass password       password on the command line (visible to local users;\n"
    "                       prefer SMTP_USER_PASS)\n"
    "  -auth                authenticate with any mechanism the server offers\n"
    "  -starttls            require STARTTLS; the server certificate is verified\n"
    "  -cafile file         CA certificates to verify the server with (also the\n"
    "                       environment variable MAILSEND_CAFILE)\n"
    "  -ct type             Content-Type (default \"text/plain; charset=utf-8\")\n"
    "  -te encoding         Content-Transfer-Encoding (default \"8bit\")\n"
    "  -connect-timeout s   seconds allowed to connect (default 30)\n"
    "  -timeout s           seconds allowed for the whole session (default 90)\n"
    "  +cc, +bc             accepted for compatibility; no Cc or Bcc is asked for\n"
    "  -v                   show the SMTP dialogue on standard error\n"
    "  -h                   this text\n"
    "Exit status: 0 sent to every recipient, 1 not sent, 2 wrong usage.\n";

struct options {
  std::string smtp;
  long port = kDefaultPort;
  std::string from;
  std::string to;
  std::string subject;
  std::string user;
  std::string password;
  bool have_password = false;
  bool auth = false;
  bool starttls = false;
  std::string cafile;
  std::string content_type = "text/plain; charset=utf-8";
  std::string transfer_encoding = "8bit";
  long connect_timeout = kDefaultConnectTimeout;
  long timeout = kDefaultTimeout;
  bool verbose = false;
};

int usage_error(const std::string &text) {
  std::fprintf(stderr, "mailsend: %s\nTry 'mailsend -h' for usage.\n", text.c_str());
  return kExitUsage;
}

bool parse_seconds(const char *text, long max, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
  *out = v;
  return true;
}

// Returns -1 when the options are complete, else the exit status to end with.
int parse_options(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(kUsage, stdout);
      return kExitSent;
    } else if (a == "-smtp") {
      if (!value(&o->smtp)) return usage_error("-smtp needs a host");
    } else if (a == "-port") {
      if (!value(&v) || !parse_seconds(v.c_str(), 65535, &o->port))
        return usage_error("-port needs a number from 1 to 65535");
    } else if (a == "-f") {
      if (!value(&o->from)) return usage_error("-f needs an address");
    } else if (a == "-t") {
      if (!value(&o->to)) return usage_error("-t needs a recipient list");
    } else if (a == "-sub") {
      if (!value(&o->subject)) return usage_error("-sub needs a text");
    } else if (a == "-user") {
      if (!value(&o->user)) return usage_error("-user needs a name");
    } else if (a == "-pass") {
      if (!value(&o->password)) return usage_error("-pass needs a password");
      o->have_password = true;
    } else if (a == "-auth") {
      o->auth = true;
    } else if (a == "-starttls") {
      o->starttls = true;
    } else if (a == "-cafile") {
      if (!value(&o->cafile)) return usage_error("-cafile needs a file");
    } else if (a == "-ct") {
      if (!value(&o->content_type)) return usage_error("-ct needs a content type");
    } else if (a == "-te") {
      if (!value(&o->transfer_encoding)) return usage_error("-te needs an encoding");
    } else if (a == "-connect-timeout") {
      if (!value(&v) || !parse_seconds(v.c_str(), 3600, &o->connect_timeout))
        return usage_error("-connect-timeout needs a number of seconds");
    } else if (a == "-timeout") {
      if (!value(&v) || !parse_seconds(v.c_str(), 86400, &o->timeout))
        return usage_error("-timeout needs a number of seconds");
    } else if (a == "+cc" || a == "+bc") {
      // Interactive prompts for Cc and Bcc never happen here.
    } else if (a == "-v") {
      o->verbose = true;
    } else {
      return usage_error("unknown option '" + std::string(a) + "'");
    }
  }
  return -1;
}

// A host name or address literal only: anything that would change the URL
// (a path, a user part, a query) is refused.
bool valid_host(const std::string &host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

struct upload {
  const std::string *data;
  size_t offset;
};

extern "C" size_t read_upload(char *buffer, size_t size, size_t count, void *userdata) {
  upload *u = static_cast<upload *>(userdata);
  size_t room = size * count;
  size_t left = u->data->size() - u->offset;
  size_t n = left < room ? left : room;
  std::memcpy(buffer, u->data->data() + u->offset, n);
  u->offset += n;
  return n;
}

bool read_body(std::string *body) {
  char buf[65536];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    body->append(buf, static_cast<size_t>(n));
  }
}

// After the transfer: shuts the session's socket down, so that the QUIT
// libcurl sends when the handle is cleaned up fails at once instead of
// waiting (up to libcurl's own two minutes, which no time limit covers) for
// an answer. The server already has the message, or refused it.
void close_without_quit(CURL *c) {
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD) {
    // Result ignored: a socket already closed by the server needs nothing.
    shutdown(sock, SHUT_RDWR);
  }
}

struct curl_deleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct slist_deleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

int send_message(const options &o) {
  mailsend::message_fields fields;
  fields.from = o.from;
  fields.recipients = mailsend::split_recipients(o.to);
  fields.subject = o.subject;
  fields.content_type = o.content_type;
  fields.transfer_encoding = o.transfer_encoding;
  if (fields.recipients.empty()) return usage_error("no recipient given (-t)");

  std::string password = o.password;
  if (!o.user.empty() && !o.have_password) {
    const char *env = std::getenv(kPasswordVariable);
    if (env == nullptr) {
      return usage_error(std::string("-user given but no password in ") + kPasswordVariable);
    }
    password = env;
  }
  std::string cafile = o.cafile;
  if (cafile.empty()) {
    const char *env = std::getenv(kCaFileVariable);
    if (env != nullptr) cafile = env;
  }

  std::string body;
  if (!read_body(&body)) {
    std::fprintf(stderr, "mailsend: cannot read the body from standard input: %s\n",
                 std::strerror(errno));
    return kExitFailed;
  }
  std::string message = mailsend::build_message(fields, body, std::time(nullptr),
                                                mailsend::make_message_id(o.from));

  std::string host = o.smtp;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = "smtp://" + host + ":" + std::to_string(o.port);

  std::unique_ptr<CURL, curl_deleter> curl(curl_easy_init());
  if (!curl) {
    std::fprintf(stderr, "mailsend: cannot initialise libcurl\n");
    return kExitFailed;
  }
  std::unique_ptr<curl_slist, slist_deleter> rcpts;
  for (const std::string &r : fields.recipients) {
    std::string addr = "<" + mailsend::envelope_address(r) + ">";
    curl_slist *next = curl_slist_append(rcpts.get(), addr.c_str());
    if (next == nullptr) {
      std::fprintf(stderr, "mailsend: out of memory\n");
      return kExitFailed;
    }
    rcpts.release();
    rcpts.reset(next);
  }
  std::string mail_from = "<" + mailsend::envelope_address(o.from) + ">";
  upload up{&message, 0};
  char error[CURL_ERROR_SIZE] = "";

  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.connect_timeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, o.timeout);
  if (o.verbose) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  if (o.starttls) {
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!cafile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cafile.c_str());
  }
  if (!o.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, o.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=*");
  }

  CURLcode rc = curl_easy_perform(c);
  // Also after a failure: a server that stopped answering would otherwise
  // hold the QUIT for minutes, past every limit.
  close_without_quit(c);
  if (rc != CURLE_OK) {
    long reply = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    std::string detail = error[0] != '\0' ? error : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    std::fprintf(stderr, "mailsend: sending to %s through %s:%ld failed: %s", o.to.c_str(),
                 o.smtp.c_str(), o.port, detail.c_str());
    if (reply != 0) std::fprintf(stderr, " (last server reply %ld)", reply);
    std::fputc('\n', stderr);
    return kExitFailed;
  }
  return kExitSent;
}

int run(int argc, char **argv) {
  options o;
  int status = parse_options(argc, argv, &o);
  if (status >= 0) return status;
  if (o.smtp.empty()) return usage_error("no SMTP server given (-smtp)");
  if (!valid_host(o.smtp)) return usage_error("'" + o.smtp + "' is not a host name or address");
  if (o.from.empty()) return usage_error("no sender given (-f)");
  if (o.to.empty()) return usage_error("no recipient given (-t)");
  if (o.auth && o.user.empty()) return usage_error("-auth needs -user");
  const std::string *header_values[] = {&o.from, &o.to, &o.subject, &o.content_type,
                                        &o.transfer_encoding};
  for (const std::string *v : header_values) {
    if (mailsend::breaks_header(*v)) return usage_error("line break in a header value refused");
  }
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    std::fprintf(stderr, "mailsend: cannot initialise libcurl\n");
    return kExitFailed;
  }
  status = send_message(o);
  curl_global_cleanup();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "mailsend: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mailsend: unexpected failure\n");
  }
  return kExitFailed;
}
