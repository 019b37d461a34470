// Warranty check: warning alarms for customer services that expire within 30
// days and expiry alarms for expired ones. The Alarms table is the memory:
// an earlier alarm of the same host, definition and service type in the same
// window suppresses a new one, so each is raised once per expiration date.
#include "console_log.h"
#include "monitor_tasks.h"
#include "monitor_metrics.h"

namespace {

constexpr char kWarningStatement[] =
    "INSERT INTO Alarms (\n"
    "\thostId,\n"
    "\ttime,\n"
    "\talarmId,\n"
    "\tmsg,\n"
    "\tcleared,\n"
    "\temailed,\n"
    "\tstatus,\n"
    "\tvalue,\n"
    "\tsecondaryValue\n"
    ")\n"
    "SELECT\n"
    "\thostId,\n"
    "\tNOW(),\n"
    "\tAlarmDefinition.id,\n"
    "\tREPLACE(REPLACE(AlarmMessageTemplates.message, '%value%', daysRemain), '%warranty%', HostCustomerServicesView.name),\n"
    "\t0,\n"
    "\t0,\n"
    "\t'active',\n"
    "\tdaysRemain,\n"
    "\ttypeId\n"
    "FROM\n"
    "\tHostCustomerServicesView,\n"
    "\tAlarmDefinition,\n"
    "\tAlarmMessageTemplates,\n"
    "\tSystemSettings\n"
    "WHERE\n"
    "\tdaysRemain BETWEEN 0 AND 30\n"
    "\tAND AlarmDefinition.name = 'warranty_warning'\n"
    "\tAND AlarmMessageTemplates.alarmName = AlarmDefinition.name\n"
    "\tAND AlarmMessageTemplates.languageId = SystemSettings.value\n"
    "\tAND SystemSettings.`key` = 'SystemLanguageId'\n"
    "\tAND NOT EXISTS (\n"
    "\t\tSELECT\n"
    "\t\t\t*\n"
    "\t\tFROM\n"
    "\t\t\tAlarms\n"
    "\t\tWHERE\n"
    "\t\t\tAlarms.hostId = HostCustomerServicesView.hostId\n"
    "\t\t\tAND Alarms.alarmId = AlarmDefinition.id\n"
    "\t\t\tAND Alarms.secondaryValue = HostCustomerServicesView.typeId\n"
    "\t\t\tAND DATEDIFF(HostCustomerServicesView.expirationDate, Alarms.time) BETWEEN 0 AND 30\n"
    "\t)\n";

constexpr char kExpiryStatement[] =
    "INSERT INTO Alarms (\n"
    "\thostId,\n"
    "\ttime,\n"
    "\talarmId,\n"
    "\tmsg,\n"
    "\tcleared,\n"
    "\temailed,\n"
    "\tstatus,\n"
    "\tvalue,\n"
    "\tsecondaryValue\n"
    ")\n"
    "SELECT\n"
    "\thostId,\n"
    "\tNOW(),\n"
    "\tAlarmDefinition.id,\n"
    "\tREPLACE(REPLACE(AlarmMessageTemplates.message, '%value%', daysRemain), '%warranty%', HostCustomerServicesView.name),\n"
    "\t0,\n"
    "\t0,\n"
    "\t'active',\n"
    "\tdaysRemain,\n"
    "\ttypeId\n"
    "FROM\n"
    "\tHostCustomerServicesView,\n"
    "\tAlarmDefinition,\n"
    "\tAlarmMessageTemplates,\n"
    "\tSystemSettings\n"
    "WHERE\n"
    "\tdaysRemain < 0\n"
    "\tAND AlarmDefinition.name = 'warranty_expired'\n"
    "\tAND AlarmMessageTemplates.alarmName = AlarmDefinition.name\n"
    "\tAND AlarmMessageTemplates.languageId = SystemSettings.value\n"
    "\tAND SystemSettings.`key` = 'SystemLanguageId'\n"
    "\tAND NOT EXISTS (\n"
    "\t\tSELECT\n"
    "\t\t\t*\n"
    "\t\tFROM\n"
    "\t\t\tAlarms\n"
    "\t\tWHERE\n"
    "\t\t\tAlarms.hostId = HostCustomerServicesView.hostId\n"
    "\t\t\tAND Alarms.alarmId = AlarmDefinition.id\n"
    "\t\t\tAND Alarms.secondaryValue = HostCustomerServicesView.typeId\n"
    "\t\t\tAND Alarms.time > HostCustomerServicesView.expirationDate\n"
    "\t)\n";

}  // namespace

int warranty_manager(monitor_db *db) {
  if (monitor_connect(db) != 0) {
    log_error("Unable to connect to database in %s, returning\n", __func__);
    return -1;
  }
  // Each kind of alarm on its own: a failed statement does not hold back the other.
  monitor_count(monitor_counter::warranty_alarms, monitor_exec(db, kWarningStatement));
  monitor_count(monitor_counter::warranty_alarms, monitor_exec(db, kExpiryStatement));
  monitor_close(db);
  return 0;
}
