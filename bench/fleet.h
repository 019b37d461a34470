// The simulated fleet: identities of numbered devices and the heartbeats they
// send. Shared by zelk-simulate (over HTTP), the database-limit benchmark (the
// same writes without HTTP) and the queue generator of the submitter benchmark.
//
// Device number n (1 and up) has serial "ZS%08u", MAC 02:5a:xx:xx:xx (the
// number in the low 24 bits), IP 10.x.y.z and three interfaces with five peers
// each whose MAC addresses are derived from the number, so every device and
// interface is distinct across the fleet. With a proxy spacing P, device n is an
// SNMP proxy when n % P == 1, and the next `polled` devices are polled through
// it: they carry the proxy's MAC in `sweap-mac-address` and an address from
// 172.16/12 that the proxy's device list holds.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zelk_bench {

// Statistics every simulated device samples (standard MIB-2 objects).
extern const char *const kStatOids[10];
// Alarm definition ids the devices raise now and then (see db/demo.sql).
extern const int kAlarmIds[3];

struct fleet_options {
  uint32_t first = 1;           // number of the first device
  uint32_t devices = 100;       // fleet size
  uint32_t proxy_every = 100;   // proxy spacing P; 0: no proxies
  uint32_t polled = 2;          // devices polled through each proxy
  uint32_t alarm_every = 10;    // one heartbeat in this many carries alarms; 0: never
};

enum class device_role { plain, proxy, polled };

struct device_identity {
  uint32_t number = 0;
  device_role role = device_role::plain;
  std::string serial, mac, name, ip;
  std::string proxy_mac;        // proxies and polled devices
};

// A task the last reply gave, to be answered in the next heartbeat.
struct task_ref {
  std::string id, type;
};

// Identity of device `number` in a fleet laid out by `opt`.
device_identity make_identity(const fleet_options &opt, uint32_t number);

// MAC address of interface `iface` (0..2) and of its peer `peer` (0..4).
std::string interface_mac(uint32_t number, int iface);
std::string peer_mac(uint32_t number, int iface, int peer);
std::string polled_ip(uint32_t number);  // 172.16.x.y address of a polled device

// One heartbeat of the device: identity, dev-state, topology, statistics,
// alarms when `with_alarms`, task results for `results`, and the proxy MAC.
// `sequence` varies the sampled values from one heartbeat to the next.
std::string build_heartbeat(const device_identity &dev, uint64_t sequence, bool with_alarms,
                            const std::vector<task_ref> &results, std::mt19937 &rng);

// SQL that registers the fleet as an operator would have: Hosts rows with
// heartbeat interval 300, the ten statistics and the alarms assigned, the
// proxies with dirty flags, their device lists and the mapping profile. Runs
// after db/schema.sql and db/demo.sql (which define statistics, alarms and the
// "sim-default" mapping profile). Large fleets are written as multi-row inserts.
std::string fleet_sql(const fleet_options &opt);

}  // namespace zelk_bench
