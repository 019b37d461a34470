// Liveness check: marks hosts that missed too many heartbeats as lost and
// raises up/down alarms for hosts whose state changed.
#include <apr_dbd.h>
#include <apr_strings.h>

#include <cstdint>

#include "console_log.h"
#include "monitor_tasks.h"
#include "monitor_metrics.h"

namespace {

constexpr apr_int32_t kDefaultLostThreshold = 5;

// Threshold of the previous pass; decides only whether it is logged again.
apr_int32_t last_threshold = 0;

constexpr char kThresholdQuery[] =
    "SELECT SystemSettings.value\nFROM SystemSettings\n"
    "WHERE SystemSettings.key = 'LostHeartbeatThreshold'\n";

// isDown = whole intervals since the last contact >= the host's limit. The
// comparison is NULL for a host without a last contact or whose network has
// no threshold, and the division is undefined without a positive interval;
// such a host counts as up, so that it can never make the statement fail for
// every other host (isDown is NOT NULL).
//
// The hosts are marked a range of kHostStretch ids at a time, in id order, each
// range a statement of its own, with the session's clock held at one second
// for all of them (SET timestamp): the rows and the count of changed rows of
// one statement over every host, but each statement holds the rows it read
// only until it ends. One statement held the row of every host it had read
// until it ended (a multi-table UPDATE keeps even the rows it leaves as they
// are), and a heartbeat of any host it had passed waited that long, holding
// its place in the database (over a million hosts, two to three seconds of
// every pass).
// An empty stretch of ids is skipped by looking up the next id; the primary
// key is named, so that a small table is not read whole for one stretch.
//
// Only the hosts whose state changes go on to the update (the condition's
// last term): the same rows change, with the same count, as without it, since
// the server leaves a row whose new value equals its old one as it is; but
// the other rows no longer pass through the update's own work (over a million
// hosts, about a third of the statement's time). Both "%d" are the threshold.
#define ZELK_LOST_STATE                                                        \
  "IFNULL(IF(IFNULL(Hosts.effectiveHBInterval, Hosts.hbInterval) > 0,\n"       \
  "  FLOOR((UNIX_TIMESTAMP(NOW()) - UNIX_TIMESTAMP(Hosts.lastContact)) / "     \
  "IFNULL(Hosts.effectiveHBInterval, Hosts.hbInterval)) >=\n"                  \
  "  IF(Hosts.networkId, Networks.lostHeartbeatThreshold, %d), 0), 0)"
constexpr char kMarkLostFormat[] =
    "UPDATE Hosts FORCE INDEX (PRIMARY) LEFT JOIN Networks on Hosts.networkId = Networks.id\n"
    "SET isDown = " ZELK_LOST_STATE "\n"
    "WHERE Hosts.id >= %" APR_INT64_T_FMT " AND Hosts.id < %" APR_INT64_T_FMT "\n"
    "  AND isDown <> " ZELK_LOST_STATE "\n";
#undef ZELK_LOST_STATE
constexpr apr_int64_t kHostStretch = 10000;
constexpr char kHoldClock[] = "SET timestamp = UNIX_TIMESTAMP()";
constexpr char kReleaseClock[] = "SET timestamp = DEFAULT";
constexpr char kFirstHostFormat[] = "SELECT MIN(id) FROM Hosts WHERE id >= %" APR_INT64_T_FMT;

// The first host id of a stretch, read by kFirstHostFormat; none when NULL.
struct next_host {
  bool found = false;
  apr_int64_t id = 0;
};

int read_next_host(void *context, monitor_row *row) {
  const char *v = apr_dbd_get_entry(row->driver, row->row, 0);
  if (v) {
    auto *next = static_cast<next_host *>(context);
    next->found = true;
    next->id = apr_atoi64(v);
  }
  return 1;
}

constexpr char kAlarmIdQuery[] = "SELECT id FROM AlarmDefinition WHERE name = 'up_and_down'";

// Whether hosts whose isDown changed still wait for their up/down alarms.
// Unknown when the program starts and when it takes the lease over: a
// monitor stopped (or a lease holder that died) between the marking and the
// alarms left them so. Then what the last try of the alarms left: they wait
// when it found no connection or its INSERT failed, which leave lastState as
// it was.
enum class waiting_changes { unknown, none, some };
waiting_changes waiting = waiting_changes::unknown;

constexpr char kWaitingChangesQuery[] =
    "SELECT EXISTS (SELECT 1 FROM Hosts WHERE Hosts.isDown != Hosts.lastState)";

// Whether changes still wait for their alarms (see lost_devices_manager).
bool changes_wait_for_alarms(monitor_db *db) {
  if (waiting == waiting_changes::unknown && monitor_connect(db) == 0) {
    apr_int32_t some = -1;
    if (monitor_select(db, &some, kWaitingChangesQuery, monitor_read_int) == 0 && some >= 0)
      waiting = some ? waiting_changes::some : waiting_changes::none;
    monitor_close(db);
  }
  return waiting == waiting_changes::some;
}

constexpr char kUpDownAlarmsFormat[] =
    "INSERT INTO Alarms (`hostId`, `time`, `alarmId`, `msg`, `cleared`, `emailed`, `status`, "
    "`value`)\n"
    "SELECT\n"
    "  Hosts.id,\n"
    "  NOW(),\n"
    "  %d,\n"
    "  REPLACE(AlertMessage.message, '%%value%%', IF(Hosts.isDown, '1', '0')) AS msg,\n"
    "  '0',\n"
    "  '0',\n"
    "  IF(Hosts.isDown, 'active', 'closed'),\n"
    "  IF(Hosts.isDown, 1, 0)\n"
    "FROM Hosts\n"
    "  JOIN SystemSettings AS LanguageSetting ON LanguageSetting.key = 'SystemLanguageId'\n"
    "  JOIN AlarmMessageTemplates AS AlertMessage ON AlertMessage.languageId = "
    "LanguageSetting.value\n"
    "    AND AlertMessage.alarmName = 'up_and_down'\n"
    "    AND AlertMessage.value = IF(Hosts.isDown, 1, 0)\n"
    "  JOIN Host2Alarm ON Host2Alarm.hostId = Hosts.id\n"
    "WHERE Hosts.isDown != Hosts.lastState\n"
    "  AND Host2Alarm.alarmId = %d\n"
    "  AND Host2Alarm.ignoreEndTime < NOW()\n";

// One statement over every host: a single-table UPDATE lets go at once of
// the rows its condition rejects, so it holds only the hosts whose state
// changed.
constexpr char kUpdateLastState[] =
    "UPDATE Hosts SET Hosts.lastState = Hosts.isDown\nWHERE Hosts.lastState <> Hosts.isDown\n";

// Both formats are filled into 1024-byte buffers; the numbers they take must
// never cut them.
static_assert(sizeof(kMarkLostFormat) + 96 < 1024, "liveness statement too long");
static_assert(sizeof(kUpDownAlarmsFormat) + 32 < 1024, "alarm statement too long");

}  // namespace

int lost_devices_manager(monitor_db *db) {
  apr_int32_t threshold = kDefaultLostThreshold;
  if (monitor_connect(db) == 0) {
    monitor_select(db, &threshold, kThresholdQuery, monitor_read_int);
    monitor_close(db);
  }
  if (threshold != last_threshold)
    log_notice("Devices will be marked as lost after %d heartbeat misses\n", threshold);
  last_threshold = threshold;

  int changed = mark_lost_devices(db, threshold);
  monitor_count(monitor_counter::hosts_marked, changed);
  if (changed > 0) {
    log_notice("Lost %d devices\n", changed);
    raise_up_down_alarms(db);
  } else if (changes_wait_for_alarms(db)) {
    log_notice("Raising the up/down alarms that earlier state changes still wait for\n");
    raise_up_down_alarms(db);
  }
  return 0;
}

void forget_waiting_changes() { waiting = waiting_changes::unknown; }

int mark_lost_devices(monitor_db *db, apr_int32_t threshold) {
  if (monitor_connect(db) != 0) return -1;
  int result = -1;
  if (monitor_exec(db, kHoldClock) == 0) {
    char statement[1024];
    apr_int64_t from = INT32_MIN;  // Hosts.id is an INT
    for (;;) {
      next_host next;
      if (from <= INT32_MAX) {
        apr_snprintf(statement, sizeof(statement), kFirstHostFormat, from);
        if (monitor_select(db, &next, statement, read_next_host) != 0) break;
      }
      // No host from there on (past the largest INT the server reads the
      // bound as that INT, and finds the last host again).
      if (!next.found || next.id < from) {
        if (result < 0) result = 0;
        break;
      }
      from = next.id;
      apr_snprintf(statement, sizeof(statement), kMarkLostFormat, threshold, from,
                   from + kHostStretch, threshold);
      int changed = monitor_exec(db, statement);
      if (changed < 0) break;  // logged; the stretches before it are counted
      result = (result < 0 ? 0 : result) + changed;
      from += kHostStretch;
    }
    monitor_exec(db, kReleaseClock);
  }
  monitor_close(db);
  return result;
}

int raise_up_down_alarms(monitor_db *db) {
  apr_int32_t alarm_id = -1;
  if (monitor_connect(db) != 0) {
    waiting = waiting_changes::some;
    return -1;
  }
  monitor_select(db, &alarm_id, kAlarmIdQuery, monitor_read_int);
  if (alarm_id == -1) log_fatal("'up_and_down' alarm is not defined in database\n");
  log_info("alarm_id: %d\n", alarm_id);

  char statement[1024];
  apr_snprintf(statement, sizeof(statement), kUpDownAlarmsFormat, alarm_id, alarm_id);
  int created = monitor_exec(db, statement);
  monitor_count(monitor_counter::up_down_alarms, created);
  log_info("Created %d alarms\n", created);
  if (created < 0) {
    // Taking the states over now would consume the changes without alarms.
    log_error("Up/down alarms not raised; the state changes wait for the next pass\n");
    waiting = waiting_changes::some;
    monitor_close(db);
    return -1;
  }
  log_info("Updated %d hosts\n", monitor_exec(db, kUpdateLastState));
  waiting = waiting_changes::none;
  monitor_close(db);
  return 0;
}
