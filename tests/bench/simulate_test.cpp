// The device-fleet simulator: its fleet and heartbeats, its reply check, and
// short runs against a real web server (the fixed-reply handler and the
// collector itself on a database with the demo data).
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_xml.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fleet.h"
#include "reply_check.h"
#include "test_db.h"

using namespace zelk_bench;
using namespace zelk_test;

namespace {

// A root pool for one scope. Parsed documents and the strings inside them live in it, so the Pool
// has to be declared before they are used and outlive them.
struct Pool {
  Pool() { apr_pool_create(&p, nullptr); }
  ~Pool() { apr_pool_destroy(p); }
  apr_pool_t *p = nullptr;
};

int count_children(const apr_xml_elem *e, const char *name) {
  int n = 0;
  for (const apr_xml_elem *c = e->first_child; c; c = c->next) n += strcmp(c->name, name) == 0;
  return n;
}

const apr_xml_elem *child(const apr_xml_elem *e, const char *name) {
  for (const apr_xml_elem *c = e->first_child; c; c = c->next)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

// Accepts null, so it can wrap child() directly: a missing element and one without text both give
// an empty string. Only the first piece of text is returned, not text that follows a child
// element.
std::string text_of(const apr_xml_elem *e) {
  return e && e->first_cdata.first ? e->first_cdata.first->text : "";
}

const char *attr_of(const apr_xml_elem *e, const char *name) {
  for (const apr_xml_attr *a = e->attr; a; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// Identities are compared through sets: a duplicate would leave a set smaller than the number of
// inserts. 10000 devices with three interfaces each must therefore give 10000 serials, MACs and
// addresses, and 30000 interface MACs.
TEST(Fleet, DevicesAndInterfacesAreDistinct) {
  fleet_options opt;
  opt.devices = 10000;
  std::set<std::string> serials, macs, ifaces, ips;
  int proxies = 0, polled = 0;
  for (uint32_t n = opt.first; n < opt.first + opt.devices; ++n) {
    device_identity d = make_identity(opt, n);
    serials.insert(d.serial);
    macs.insert(d.mac);
    ips.insert(d.ip);
    for (int i = 0; i < 3; ++i) ifaces.insert(interface_mac(n, i));
    if (d.role == device_role::proxy) {
      ++proxies;
      EXPECT_EQ(d.proxy_mac, d.mac);
    } else if (d.role == device_role::polled) {
      ++polled;
      // The proxy is the device numbered one above the multiple of proxy_every at or below n. For
      // device 2 that is 2 - 2 + 1 = 1, so the polled device must carry the MAC of device 1.
      EXPECT_EQ(d.proxy_mac, make_identity(opt, n - n % opt.proxy_every + 1).mac);
      // rfind with position 0 can match only at the start, which makes this a prefix test; on a
      // mismatch it returns npos.
      EXPECT_EQ(d.ip.rfind("172.16.", 0), 0u) << d.ip;
    } else {
      EXPECT_TRUE(d.proxy_mac.empty());
    }
  }
  EXPECT_EQ(serials.size(), 10000u);
  EXPECT_EQ(macs.size(), 10000u);
  EXPECT_EQ(ips.size(), 10000u);
  EXPECT_EQ(ifaces.size(), 30000u);
  EXPECT_EQ(proxies, 100);
  EXPECT_EQ(polled, 200);
}

TEST(Fleet, HeartbeatCarriesEverySection) {
  fleet_options opt;
  struct Case {
    uint32_t number;
    bool alarms;
    std::vector<task_ref> results;
    bool proxy_mac;
  } cases[] = {
      {7, false, {}, false},
      {1, true, {{"12", "config-download"}, {"13", "config-upload"}}, true},  // a proxy
      {2, true, {}, true},                                                      // polled by 1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.number);
    Pool pool;
    // The fixed seed makes the random parts of the heartbeat the same in every run, so a failure
    // can be repeated.
    std::mt19937 rng(1);
    device_identity d = make_identity(opt, c.number);
    std::string xml = build_heartbeat(d, 3, c.alarms, c.results, rng);
    std::string error;
    apr_xml_doc *doc = parse_xml(pool.p, xml, &error);
    ASSERT_NE(doc, nullptr) << error;
    const apr_xml_elem *root = doc->root;
    EXPECT_STREQ(root->name, "heartbeat");
    EXPECT_STREQ(attr_of(root, "version"), "2");
    EXPECT_EQ(text_of(child(root, "serial-number")), d.serial);
    EXPECT_EQ(text_of(child(root, "mac-address")), d.mac);
    EXPECT_EQ(text_of(child(root, "ip-address")), d.ip);
    ASSERT_NE(child(root, "dev-state"), nullptr);
    const apr_xml_elem *topology = child(root, "topology");
    ASSERT_NE(topology, nullptr);
    EXPECT_EQ(count_children(topology, "interface"), 3);
    // Walks all children of topology, not just those named interface, so an element of another
    // name without a peers child fails here too.
    for (const apr_xml_elem *i = topology->first_child; i; i = i->next) {
      const apr_xml_elem *peers = child(i, "peers");
      ASSERT_NE(peers, nullptr);
      EXPECT_EQ(count_children(peers, "peer"), 5);
    }
    const apr_xml_elem *stats = child(root, "statistics");
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(count_children(stats, "stat"), 10);
    const apr_xml_elem *alarms = child(root, "alarms");
    // Without alarms the element has to be absent altogether; an empty one would fail. The same
    // holds for the proxy's MAC address further down.
    EXPECT_EQ(alarms != nullptr, c.alarms);
    if (alarms) {
      EXPECT_GE(count_children(alarms, "alarm"), 1);
    }
    EXPECT_EQ(count_children(root, "task-result"), static_cast<int>(c.results.size()));
    const apr_xml_elem *proxy = child(root, "sweap-mac-address");
    EXPECT_EQ(proxy != nullptr, c.proxy_mac);
    if (proxy) {
      EXPECT_EQ(text_of(proxy), d.proxy_mac);
    }
  }
}

TEST(ReplyCheck, ClassifiesReplies) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The first two replies fix what counts as normal: tasks are counted with or without content,
  // and an interval element is enough even when empty. The invalid ones each break one thing:
  // version 1, no version, another root element, no interval, XML that is not well-formed, and no
  // bytes at all.
  struct Case {
    std::string reply;
    reply_kind kind;
    size_t tasks;
  } cases[] = {
      {head + "<heartbeat-reply version=\"2\">\n\t<heartbeat-interval>300</heartbeat-interval>\n"
              "\t<task id=\"4\" type=\"config-download\">aGk=</task>\n\t<task id=\"5\" type=\"x\" />\n"
              "</heartbeat-reply>\n",
       reply_kind::normal, 2},
      {head + "<heartbeat-reply version=\"2\">\n\t<heartbeat-interval></heartbeat-interval>\n"
              "</heartbeat-reply>",
       reply_kind::normal, 0},
      {head + "<heartbeat-reply version=\"2\">\n<errors>\n <error>Bad protocol version</error>\n"
              "</errors>\n</heartbeat-reply>\n",
       reply_kind::error_reply, 0},
      {head + "<heartbeat-reply version=\"1\"><heartbeat-interval>3</heartbeat-interval>"
              "</heartbeat-reply>",
       reply_kind::invalid, 0},
      {head + "<heartbeat-reply><heartbeat-interval>3</heartbeat-interval></heartbeat-reply>",
       reply_kind::invalid, 0},
      {head + "<reply version=\"2\"><heartbeat-interval>3</heartbeat-interval></reply>",
       reply_kind::invalid, 0},
      {head + "<heartbeat-reply version=\"2\"><requested-alarms/></heartbeat-reply>",
       reply_kind::invalid, 0},
      {head + "<heartbeat-reply version=\"2\"><heartbeat-interval>3</heartbeat-interval>"
              "<alarm op=\"<\"/></heartbeat-reply>",
       reply_kind::invalid, 0},
      {"", reply_kind::invalid, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    Pool pool;
    reply_info info = check_reply(pool.p, c.reply.data(), c.reply.size());
    // Compared as integers so that a failure prints readable numbers for the scoped enumeration,
    // next to the checker's own explanation.
    EXPECT_EQ(static_cast<int>(info.kind), static_cast<int>(c.kind)) << info.problem;
    EXPECT_EQ(info.tasks.size(), c.tasks);
  }
}

// --- runs against a private web server ------------------------------------

int free_port() {
  // The address leaves sin_port at 0, which lets the kernel choose an unused port; getsockname
  // then tells which. The socket is closed before returning, so that the web server can bind the
  // port itself.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::string binary(const std::string &relative) {
  // The environment variable takes precedence over the build directory compiled in as the macro of
  // the same name.
  const char *dir = getenv("ZELK_BINARY_DIR");
  return std::string(dir ? dir : ZELK_BINARY_DIR) + "/" + relative;
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so it
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// One web server in a temporary folder, stopped at the end of the scope.
class WebServer {
 public:
  WebServer(const std::string &module, const std::string &name, const std::string &handler,
            const std::vector<std::string> &directives)
      : port_(free_port()) {
    // The settings and paths reach the script through a shell. The module name and the handler go
    // in unquoted and must be plain words, while each directive is quoted because it holds blanks.
    std::string cmd = "ZELK_HTTPD_CHILDREN=1 ZELK_HTTPD_THREADS=16 " +
                      quote(source_path("bench/httpd.sh")) + " conf " + quote(dir_.path()) + " " +
                      std::to_string(port_) + " " + quote(module) + " " + name + " " + handler;
    for (const auto &d : directives) cmd += " " + quote(d);
    started_ = system(cmd.c_str()) == 0 &&
               system((quote(source_path("bench/httpd.sh")) + " start " + quote(dir_.path())).c_str()) == 0;
  }
  // The body runs before dir_ is destroyed, so the stop command still finds the folder. It also
  // runs when the start failed.
  ~WebServer() { system((quote(source_path("bench/httpd.sh")) + " stop " + quote(dir_.path())).c_str()); }
  bool started() const { return started_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/heartbeat"; }
  const std::string &dir() const { return dir_.path(); }
  std::string error_log() const { return read_file(dir_.path() + "/error.log"); }

 private:
  TempDir dir_;
  int port_;
  bool started_ = false;
};

struct SimRun {
  int status = -1;
  std::map<std::string, std::string> kv;
  std::string output;
};

// Runs zelk-simulate and reads its key=value summary line.
SimRun simulate(const std::string &args) {
  SimRun r;
  std::string cmd = quote(binary("bench/zelk-simulate")) + " --kv " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) r.output += buf;
  int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::istringstream lines(r.output);
  std::string line, last;
  // Progress lines and messages are skipped; of the lines starting with sent= the last one wins.
  // Its words are split at the first equals sign, so sent=800 is stored as key sent with value
  // 800.
  while (std::getline(lines, line))
    if (line.rfind("sent=", 0) == 0) last = line;
  std::istringstream words(last);
  std::string w;
  while (words >> w) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) r.kv[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return r;
}

// The summary's value of `key`, -1 when it is missing.
double real(const SimRun &r, const char *key) {
  auto it = r.kv.find(key);
  return it == r.kv.end() ? -1 : std::stod(it->second);
}

// Cuts off any fraction, and passes on the -1 of a missing key, which no expected count here
// equals.
long num(const SimRun &r, const char *key) { return static_cast<long>(real(r, key)); }

TEST(Simulate, FixedReplyServerAnswersNormally) {
  WebServer web(binary("bench/mod_zelk_fixed.so"), "zelk_fixed_module", "zelk-fixed-handler", {});
  ASSERT_TRUE(web.started()) << web.error_log();
  SimRun r = simulate("--url " + web.url() + " --devices 50 --concurrency 8 --duration 2");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_GT(num(r, "sent"), 100) << r.output;
  EXPECT_EQ(num(r, "normal"), num(r, "sent")) << r.output;

  // A reply the device cannot use: no interval.
  std::string bad = web.dir() + "/bad.xml";
  // The temporary stream is closed at the end of the statement, so the reply is complete on disk
  // before the second server starts. It lies in the first server's folder, which outlives the
  // second server.
  std::ofstream(bad) << "<?xml version=\"1.0\"?>\n<heartbeat-reply version=\"2\"></heartbeat-reply>\n";
  WebServer broken(binary("bench/mod_zelk_fixed.so"), "zelk_fixed_module", "zelk-fixed-handler",
                   {"zelkFixedReply " + bad});
  ASSERT_TRUE(broken.started()) << broken.error_log();
  r = simulate("--url " + broken.url() + " --devices 5 --concurrency 2 --count 20");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_EQ(num(r, "sent"), 20);
  EXPECT_EQ(num(r, "invalid"), 20) << r.output;

  // Nobody listening: every heartbeat is an HTTP error.
  r = simulate("--url http://127.0.0.1:" + std::to_string(free_port()) +
               "/heartbeat --devices 5 --count 10 --timeout 2");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(num(r, "http_error"), 10) << r.output;
}

// Paced runs: the rate holds with even and with random gaps, progress lines
// come after every K replies, and a heartbeat that was sent late because its
// one connection was busy counts its latency from when it was due.
TEST(Simulate, PacedRunsHoldTheRateAndCountLatencyFromTheDueTime) {
  WebServer web(binary("bench/mod_zelk_fixed.so"), "zelk_fixed_module", "zelk-fixed-handler", {});
  ASSERT_TRUE(web.started()) << web.error_log();
  for (const char *gaps : {"", " --poisson"}) {
    SimRun r = simulate("--url " + web.url() + " --devices 50 --concurrency 8 --rate 400" + gaps +
                        " --duration 2 --report-every 100");
    EXPECT_EQ(r.status, 0) << r.output;
    // 400 a second for 2 seconds makes 800. Even gaps may miss that by 20; random gaps vary by
    // about the square root of 800, some 28, so 160 leaves ample room.
    EXPECT_NEAR(num(r, "sent"), 800, gaps[0] ? 160 : 20) << gaps << r.output;
    EXPECT_EQ(num(r, "normal"), num(r, "sent")) << r.output;
    // One line per hundred replies, counting up.
    std::istringstream lines(r.output);
    std::string line;
    long expected = 100;
    while (std::getline(lines, line)) {
      if (line.rfind("progress ", 0) != 0) continue;
      // The text up to and including the equals sign is 14 characters long, so the search for a
      // blank starts at the number and the cut keeps just the words before the next field.
      EXPECT_EQ(line.substr(0, line.find(' ', 14)), "progress done=" + std::to_string(expected))
          << line;
      expected += 100;
    }
    // Integer division rounds down to full hundreds: with 812 sent, the last line must have said
    // 800, and expected then stands at 900.
    EXPECT_EQ(expected - 100, num(r, "sent") / 100 * 100) << r.output;
  }
  // Every heartbeat is due at once, one connection answers them in turn: the
  // last waited nearly the whole run.
  SimRun r = simulate("--url " + web.url() + " --devices 50 --concurrency 1 --rate 1000000" +
                      " --count 1000");
  EXPECT_EQ(num(r, "normal"), 1000) << r.output;
  // At this rate all 1000 are due within the first millisecond, so the latencies climb from almost
  // nothing to the length of the run, with the median near half of it. The limits of 0.8 and 0.3
  // leave a margin; the factor 1000 turns seconds into milliseconds. Measured from the moment of
  // sending, the values would be far smaller.
  EXPECT_GT(real(r, "max_ms"), 0.8 * 1000 * real(r, "seconds")) << r.output;
  EXPECT_GT(real(r, "p50_ms"), 0.3 * 1000 * real(r, "seconds")) << r.output;

  // --poisson needs a rate.
  EXPECT_EQ(simulate("--url " + web.url() + " --poisson --count 1").status, 1);
}

// The collector on a database with the demo data: a short run in which every
// heartbeat is answered normally and recorded, and device 4 gets its task and
// answers it.
TEST(Simulate, CollectorRecordsTheFleet) {
  std::string module = binary("collector/mod_zelk.so");
  ASSERT_EQ(access(module.c_str(), R_OK), 0) << "mod_zelk is not built";
  // Declared before the web server, as is the queue folder: locals are destroyed in reverse order,
  // so the server is stopped while both still exist.
  TestDatabase db;
  ASSERT_EQ(run_client(db.name(), source_path("db/demo.sql")), 0);
  TempDir queue;
  // Only root can hand the folder to another user; in a run without root it already belongs to the
  // user who starts the server.
  if (getuid() == 0) {
    ASSERT_EQ(chown(queue.path().c_str(), 33, 33), 0);  // www-data
  }
  WebServer web(module, "zelk_module", "zelk-handler",
                {"zelkDbParams " + db.tcp_params(), "zelkQueuePath " + queue.path()});
  ASSERT_TRUE(web.started()) << web.error_log();
  SimRun r = simulate("--url " + web.url() + " --devices 30 --concurrency 4 --duration 2");
  EXPECT_EQ(r.status, 0) << r.output << web.error_log();
  long sent = num(r, "sent");
  EXPECT_GT(sent, 30) << r.output;
  EXPECT_EQ(num(r, "normal"), sent) << r.output;
  EXPECT_GE(num(r, "tasks"), 1) << r.output;
  // Every device of the fleet is a host now (devices 2 and 3 through the proxy).
  EXPECT_EQ(db.count("Hosts WHERE serialno LIKE 'ZS%'"), 30);
  EXPECT_EQ(db.count("Hosts WHERE lastContact IS NOT NULL"), 30);
  // Ten statistics per heartbeat, so the exact product shows both a heartbeat that was lost and
  // one stored twice.
  EXPECT_EQ(db.count("Stats"), sent * 10);
  // Three interfaces for each of the 30 devices, however many heartbeats a device sent: repeated
  // ones must not add rows.
  EXPECT_EQ(db.count("HostInterfaces"), 90);
  EXPECT_EQ(db.count("HostInterfacePeers"), 30 * 2 * 5);  // eth0 keeps no peers
  EXPECT_EQ(db.count("Host2Task WHERE dateCompleted IS NOT NULL AND status = 'ok'"), 1);
  EXPECT_EQ(db.count("SweapDevices WHERE hostId IS NOT NULL"), 2);
  EXPECT_GT(db.count("Alarms"), 0);
}

}  // namespace
