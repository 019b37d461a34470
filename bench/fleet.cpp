/*
 * Derives simulated devices from their number alone and turns them into XML heartbeats and
 * registration SQL. make_identity is the common root: build_heartbeat prints the identity it is
 * handed, while fleet_sql calls make_identity again for each number, so the registered rows carry
 * the same serials, MACs and addresses the devices send. No mutable state is kept; variation comes
 * from the sequence number and the caller's random generator. After a change to an identity
 * format, a database filled earlier must be registered anew.
 */
#include "fleet.h"

#include <cstdarg>
#include <cstdio>

namespace zelk_bench {

// The order counts: build_heartbeat treats index 0 as the uptime and the rest as growing counters.
// The extern declaration in fleet.h gives this const array external linkage.
const char *const kStatOids[10] = {
    "1.3.6.1.2.1.1.3.0",        // sysUpTime
    "1.3.6.1.2.1.2.2.1.10.1",   // ifInOctets.1
    "1.3.6.1.2.1.2.2.1.16.1",   // ifOutOctets.1
    "1.3.6.1.2.1.2.2.1.10.2",   // ifInOctets.2
    "1.3.6.1.2.1.2.2.1.16.2",   // ifOutOctets.2
    "1.3.6.1.2.1.2.2.1.14.2",   // ifInErrors.2
    "1.3.6.1.2.1.2.2.1.20.2",   // ifOutErrors.2
    "1.3.6.1.2.1.2.2.1.10.3",   // ifInOctets.3
    "1.3.6.1.2.1.2.2.1.16.3",   // ifOutOctets.3
    "1.3.6.1.2.1.25.3.3.1.2.1", // hrProcessorLoad.1
};

const int kAlarmIds[3] = {4, 5, 6};

namespace {

// The index is the interface number of interface_mac. build_heartbeat gives an rssi to each index
// above 0, so the wired interface must stay first.
const char *const kInterfaceNames[3] = {"eth0", "ath0", "ath1"};
const char *const kInterfaceTypes[3] = {"ethernet", "wireless", "wireless"};

// Uses the low 24 bits of number, so MACs stay distinct below 16777216. Number 100010 is 0x0186aa
// and with prefix 0x5a and middle 0 gives 02:5a:00:01:86:aa.
std::string mac_of(unsigned prefix, unsigned middle, uint32_t number) {
  char buf[32];
  snprintf(buf, sizeof buf, "02:%02x:%02x:%02x:%02x:%02x", prefix & 0xff, middle & 0xff,
           (number >> 16) & 0xff, (number >> 8) & 0xff, number & 0xff);
  return buf;
}

std::string ip_of(unsigned a, uint32_t number) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a, (number >> 16) & 0xff, (number >> 8) & 0xff,
           number & 0xff);
  return buf;
}

void add(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string &out, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length of the full text, so a longer one is cut to the 511 characters
  // buf can hold; a negative result appends nothing.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

}  // namespace

std::string interface_mac(uint32_t number, int iface) { return mac_of(0x5b, iface, number); }

// Numbers the peers of one device 0 to 14 without overlap: peer 0 of interface 2 gets 10, written
// 0a.
std::string peer_mac(uint32_t number, int iface, int peer) {
  return mac_of(0x5c, iface * 5 + peer, number);
}

// Setting bit 20 makes the second octet at least 16; numbers below 1048576 keep it at 31 or less,
// inside 172.16/12. Device 100003 becomes 172.17.134.163.
std::string polled_ip(uint32_t number) { return ip_of(172, number | 0x100000); }

device_identity make_identity(const fleet_options &opt, uint32_t number) {
  device_identity d;
  d.number = number;
  char buf[64];
  snprintf(buf, sizeof buf, "ZS%08u", number);
  d.serial = buf;
  d.mac = mac_of(0x5a, 0, number);
  snprintf(buf, sizeof buf, "sim-ap-%06u", number);
  d.name = buf;
  d.ip = ip_of(10, number);
  // The position within the spacing decides the role. With the defaults 100 and 2, device 101 is a
  // proxy, 102 and 103 are polled and 104 is plain. A spacing of 0 must not reach the modulo.
  if (opt.proxy_every > 0) {
    uint32_t pos = number % opt.proxy_every;
    if (pos == 1) {
      d.role = device_role::proxy;
      d.proxy_mac = d.mac;
    } else if (pos >= 2 && pos < 2 + opt.polled) {
      d.role = device_role::polled;
      // Finds the proxy that opens the group without a lookup: for device 103 the position is 3,
      // and 103 - 3 + 1 = 101.
      d.proxy_mac = mac_of(0x5a, 0, number - pos + 1);
      d.ip = polled_ip(number);
      snprintf(buf, sizeof buf, "sim-polled-%06u", number);
      d.name = buf;
    }
  }
  return d;
}

std::string build_heartbeat(const device_identity &dev, uint64_t sequence, bool with_alarms,
                            const std::vector<task_ref> &results, std::mt19937 &rng) {
  std::uniform_int_distribution<int> signal(-80, -45);
  std::string x;
  x.reserve(4096);
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat version=\"2\">\n";
  add(x, "\t<serial-number>%s</serial-number>\n", dev.serial.c_str());
  add(x, "\t<mac-address>%s</mac-address>\n", dev.mac.c_str());
  add(x, "\t<device-name>%s</device-name>\n", dev.name.c_str());
  x += "\t<firmware-revision>4.2.1-sim</firmware-revision>\n";
  add(x, "\t<ip-address>%s</ip-address>\n", dev.ip.c_str());
  add(x, "\t<location>Simulated site %u</location>\n", dev.number / 100);
  add(x, "\t<coordinates latitude=\"46.%04u\" longitude=\"14.%04u\"/>\n", dev.number % 10000,
      (dev.number * 7) % 10000);
  if (!dev.proxy_mac.empty())
    add(x, "\t<sweap-mac-address>%s</sweap-mac-address>\n", dev.proxy_mac.c_str());

  // Advances by the 300 second heartbeat interval that fleet_sql registers: sequence 2 gives 4200
  // seconds.
  uint64_t uptime = 3600 + sequence * 300;
  x += "\t<dev-state>\n";
  add(x, "\t\t<uptime>%llu</uptime>\n", static_cast<unsigned long long>(uptime));
  x += "\t\t<frequency>5180</frequency>\n"
       "\t\t<wireless-status>up</wireless-status>\n"
       "\t\t<ethernet-status>up</ethernet-status>\n"
       "\t\t<data-rate>300</data-rate>\n"
       "\t\t<encryption>1</encryption>\n"
       "\t\t<channel-width level=\"above\">40</channel-width>\n";
  add(x,
      "\t\t<local-stats><signal antenna=\"0\">%d</signal><signal antenna=\"1\">%d</signal>"
      "<transmit-power>20</transmit-power></local-stats>\n",
      signal(rng), signal(rng));
  // Flipping the lowest bit pairs devices as each other's remote end: 100010 names 100011 and the
  // reverse.
  add(x,
      "\t\t<remote-state><signal antenna=\"0\">%d</signal><transmit-power>18</transmit-power>"
      "<ip-address>%s</ip-address></remote-state>\n",
      signal(rng), ip_of(10, dev.number ^ 1).c_str());
  x += "\t</dev-state>\n";

  x += "\t<topology>\n";
  for (int i = 0; i < 3; ++i) {
    add(x, "\t\t<interface type=\"%s\" name=\"%s\" mac=\"%s\">\n", kInterfaceTypes[i],
        kInterfaceNames[i], interface_mac(dev.number, i).c_str());
    if (i > 0) add(x, "\t\t\t<data type=\"rssi\">%d</data>\n", signal(rng));
    x += "\t\t\t<peers>";
    for (int p = 0; p < 5; ++p) add(x, "<peer mac=\"%s\"/>", peer_mac(dev.number, i, p).c_str());
    x += "</peers>\n\t\t</interface>\n";
  }
  x += "\t</topology>\n";

  x += "\t<statistics>\n";
  for (int s = 0; s < 10; ++s) {
    // sysUpTime counts hundredths of a second, hence the factor 100. The other values grow by at
    // least 1037 per sequence while the random part stays below 1000, so they do not fall between
    // heartbeats; index 1 at sequence 0 lies between 1037 and 2036.
    unsigned long long v = s == 0 ? uptime * 100 : (sequence + 1) * (1000u + s * 37u) + rng() % 1000;
    add(x, "\t\t<stat id=\"%s\">%llu</stat>\n", kStatOids[s], v);
  }
  x += "\t</statistics>\n";

  if (with_alarms) {
    x += "\t<alarms>\n";
    add(x, "\t\t<alarm id=\"%d\" status=\"active\" value=\"%d\" ifname=\"ath0\"/>\n", kAlarmIds[0],
        signal(rng));
    if (sequence % 2 == 0)
      add(x,
          "\t\t<alarm id=\"%d\" status=\"active\" value=\"1\" peermac=\"%s\" ifname=\"ath1\">"
          "link lost</alarm>\n",
          kAlarmIds[1], peer_mac(dev.number, 2, 0).c_str());
    else
      add(x, "\t\t<alarm id=\"%d\" status=\"active\" value=\"71.5\">CPU temperature high</alarm>\n",
          kAlarmIds[2]);
    x += "\t</alarms>\n";
  }

  for (const auto &t : results) {
    if (t.type == "config-upload" || t.type == "troubleshoot-upload") {
      // A small file, base64 of "hostname sim\nwireless on\n".
      add(x, "\t<task-result id=\"%s\" status=\"ok\" type=\"%s\">"
             "aG9zdG5hbWUgc2ltCndpcmVsZXNzIG9uCg==</task-result>\n",
          t.id.c_str(), t.type.c_str());
    } else {
      add(x, "\t<task-result id=\"%s\" status=\"ok\" type=\"%s\">done</task-result>\n",
          t.id.c_str(), t.type.c_str());
    }
  }
  x += "</heartbeat>\n";
  return x;
}

std::string fleet_sql(const fleet_options &opt) {
  std::string sql;
  const uint32_t batch = 1000;
  uint32_t last = opt.first + opt.devices;  // one past the last device
  for (uint32_t start = opt.first; start < last; start += batch) {
    std::string rows;
    for (uint32_t n = start; n < last && n < start + batch; ++n) {
      device_identity d = make_identity(opt, n);
      if (!rows.empty()) rows += ",\n";
      add(rows, "('%s','%s','%s',1,300,NOW(),1,1,INET_ATON('%s'))", d.serial.c_str(),
          d.mac.c_str(), d.name.c_str(), d.ip.c_str());
    }
    sql += "INSERT INTO Hosts (serialno, mac, name, registered, hbinterval, lastContact, "
           "networkId, alarmProfileId, ipaddr) VALUES\n" +
           rows + ";\n";
  }
  char range[256];
  // Zero padding to eight digits makes string order equal numeric order, which BETWEEN on text
  // needs. The text starts with the column name because the queries put the alias h in front.
  snprintf(range, sizeof range, "serialno BETWEEN 'ZS%08u' AND 'ZS%08u'", opt.first, last - 1);
  std::string oids;
  for (const char *o : kStatOids) {
    if (!oids.empty()) oids += ",";
    oids += std::string("'") + o + "'";
  }
  sql += std::string("INSERT IGNORE INTO Host2Stats (hostid, statsid) SELECT h.id, s.id FROM Hosts h "
                     "JOIN StatsDef s ON s.oid IN (") +
         oids + ") WHERE h." + range + ";\n";
  // The literal list holds the values of kAlarmIds plus 1 and must follow a change there.
  sql += std::string("INSERT IGNORE INTO Host2Alarm (hostid, alarmid, ignoreEndTime) SELECT h.id, "
                     "a.id, '2000-01-01' FROM Hosts h JOIN AlarmDefinition a ON a.id IN (1,4,5,6) "
                     "WHERE h.") +
         range + ";\n";
  if (opt.proxy_every > 0) {
    for (uint32_t n = opt.first; n < last; ++n) {
      device_identity d = make_identity(opt, n);
      if (d.role != device_role::proxy) continue;
      add(sql,
          "INSERT IGNORE INTO Sweaps (hostId, mappingsDirty, devicesDirty) SELECT id, 1, 1 FROM "
          "Hosts WHERE serialno='%s';\n",
          d.serial.c_str());
      // Lists the numbers right after the proxy, 102 and 103 for proxy 101, and stops at the end
      // of the fleet. This agrees with make_identity while proxy_every is at least polled + 2.
      for (uint32_t k = 0; k < opt.polled && n + 1 + k < last; ++k) {
        add(sql,
            "INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, snmpCommunity, "
            "mappingProfileId) SELECT h.id, INET_ATON('%s'), '2c', 'public', p.id FROM Hosts h, "
            "PropertyMappingProfiles p WHERE h.serialno='%s' AND p.name='sim-default';\n",
            polled_ip(n + 1 + k).c_str(), d.serial.c_str());
      }
    }
  }
  return sql;
}

}  // namespace zelk_bench
