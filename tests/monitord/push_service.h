// Test support: a local HTTPS stand-in for the push service (push_server.py)
// with a test CA and server certificates made at test time by openssl. It
// records every request and answers each as the test asks.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_db.h"

namespace zelk_test {

// How the server answers one request.
struct PushAnswer {
  int status = 200;
  std::optional<std::string> content_type = std::string("application/json; charset=UTF-8");
  std::string body = "{\"multicast_id\":1,\"success\":1,\"failure\":0}";
  int size = -1;          // pad the body with blanks to this many bytes
  double delay = 0;       // seconds before the answer
  bool hang = false;      // never answer
  std::string location;   // Location header
};

struct PushRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::string header(const std::string &name) const;  // first match, any case; "" if none
};

class PushService {
 public:
  // cert: "server" (valid for 127.0.0.1 and localhost) or "wrong" (another
  // name, same CA).
  explicit PushService(const std::string &cert = "server");
  ~PushService();
  PushService(const PushService &) = delete;
  PushService &operator=(const PushService &) = delete;

  // Answer for requests whose first registration id is `token`; others get
  // the default answer.
  void answer(const std::string &token, const PushAnswer &a);
  void default_answer(const PushAnswer &a);

  std::string url() const;  // https://127.0.0.1:<port>/gcm/send
  const std::string &ca_file() const { return ca_file_; }
  // Configuration lines for the monitor: zelkPushUrl and zelkPushCaFile.
  std::string config() const;
  std::vector<PushRequest> requests() const;

 private:
  void write_answers();
  TempDir dir_;
  std::string ca_file_;
  int port_ = 0;
  pid_t pid_ = -1;
  PushAnswer default_;
  std::map<std::string, PushAnswer> by_token_;
};

}  // namespace zelk_test
