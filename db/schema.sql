-- Reference schema for zelk: first installs and the test suite.
-- Loads into an empty, already selected database.
--
-- The texts a device sends (name, firmware revision, location, coordinates,
-- device state, interface names and types, alarm and task statuses) are 255
-- wide, the most the heartbeat carries where it sets no bound; uploaded
-- configurations and troubleshooting files are bytes, kept whole. The code
-- also works on narrower columns: a value that does not fit then costs only
-- its own section's data where that section only logs its failures.

CREATE TABLE Networks (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(128) NOT NULL DEFAULT '',
  lostHeartbeatThreshold INT NULL,
  notifyContact TINYINT NOT NULL DEFAULT 0,
  contactEmail VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE AlarmProfiles (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(128) NOT NULL DEFAULT '',
  notify TINYINT NOT NULL DEFAULT 0,
  notifyEmail VARCHAR(1024) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Hosts (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  serialno VARCHAR(64) NULL,
  mac VARCHAR(64) NULL,
  name VARCHAR(255) NULL,
  registered TINYINT NOT NULL DEFAULT 0,
  hbinterval INT NULL DEFAULT 300,
  effectiveHBInterval INT NULL,
  lastContact DATETIME NULL,
  firmware VARCHAR(255) NULL,
  location VARCHAR(255) NULL,
  latitude VARCHAR(255) NULL,
  longitude VARCHAR(255) NULL,
  ipaddr INT UNSIGNED NULL,
  networkId INT NULL,
  alarmProfileId INT NULL,
  isDown TINYINT NOT NULL DEFAULT 0,
  lastState TINYINT NOT NULL DEFAULT 0,
  KEY hosts_mac (mac),
  -- One row per device: two first heartbeats of a new device at once (two
  -- web servers, two cluster nodes) register it once.
  UNIQUE KEY hosts_serial_mac (serialno, mac)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE HostState (
  hostId INT NOT NULL PRIMARY KEY,
  updated TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  signalLevel0 VARCHAR(255) NULL,
  signalLevel1 VARCHAR(255) NULL,
  signalLevel2 VARCHAR(255) NULL,
  remoteSignalLevel0 VARCHAR(255) NULL,
  remoteSignalLevel1 VARCHAR(255) NULL,
  remoteSignalLevel2 VARCHAR(255) NULL,
  transmitPower VARCHAR(255) NULL,
  RemoteTransmitPower VARCHAR(255) NULL,
  remoteIPAddress INT UNSIGNED NULL,
  uptime VARCHAR(255) NULL,
  frequency VARCHAR(255) NULL,
  wirelessStatus VARCHAR(255) NULL,
  ethernetStatus VARCHAR(255) NULL,
  dataRate VARCHAR(255) NULL,
  encryptionEnabled VARCHAR(255) NULL,
  channelWidth VARCHAR(255) NULL,
  channelWidthAboveBelow CHAR(1) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Every heartbeat deletes rows of these two tables by hostId and
-- hostInterfaceId. With persistent statistics a new table is taken for empty
-- for its first seconds, the optimizer then scans the whole table for those
-- deletes, and a scanning delete waits for the rows other devices' heartbeats
-- hold: they deadlock. Transient statistics follow the table as it fills.
CREATE TABLE HostInterfaces (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hostId INT NOT NULL,
  name VARCHAR(255) NOT NULL,
  type VARCHAR(255) NOT NULL,
  mac VARCHAR(128) NOT NULL,
  rssi VARCHAR(255) NOT NULL DEFAULT '',
  forDelete TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY host_interfaces_mac (mac),
  KEY host_interfaces_host (hostId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 STATS_PERSISTENT=0;

CREATE TABLE HostInterfacePeers (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hostInterfaceId INT NOT NULL,
  mac VARCHAR(128) NOT NULL,
  KEY host_interface_peers_if (hostInterfaceId),
  CONSTRAINT host_interface_peers_if_fk FOREIGN KEY (hostInterfaceId)
    REFERENCES HostInterfaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 STATS_PERSISTENT=0;

CREATE TABLE StatsDef (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  oid VARCHAR(255) NOT NULL,
  name VARCHAR(255) NULL,
  KEY stats_def_oid (oid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Host2Stats (
  hostid INT NOT NULL,
  statsid INT NOT NULL,
  PRIMARY KEY (hostid, statsid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE AlarmDefinition (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  oid VARCHAR(255) NOT NULL DEFAULT '',
  name VARCHAR(64) NOT NULL,
  threshold VARCHAR(64) NULL,
  `desc` VARCHAR(255) NULL,
  op VARCHAR(16) NULL,
  KEY alarm_definition_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Host2Alarm (
  hostid INT NOT NULL,
  alarmid INT NOT NULL,
  ignoreEndTime DATETIME NULL,
  PRIMARY KEY (hostid, alarmid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE AlarmMessageTemplates (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  alarmName VARCHAR(64) NOT NULL,
  value DECIMAL(13,3) NULL,
  languageId INT NOT NULL,
  -- Not a TEXT: the heartbeat's read of the templates removes duplicates
  -- (UNION) in a temporary table, which the server keeps in memory only
  -- without TEXT columns (on disk it costs twice the statement's time).
  -- Alarm messages are 255 wide.
  message VARCHAR(1024) NULL,
  KEY alarm_message_templates_lang (languageId, alarmName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Task (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(128) NULL,
  type VARCHAR(64) NULL,
  text_data MEDIUMTEXT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Host2Task (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  idhost INT NOT NULL,
  idtask INT NOT NULL,
  dateSubmitted DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  dateExecute DATETIME NULL,
  dateCompleted DATETIME NULL,
  status VARCHAR(255) NULL,
  message TEXT NULL,
  KEY host2task_host (idhost, idtask)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Stats (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hostid INT NOT NULL,
  statsid INT NOT NULL,
  time DATETIME NOT NULL,
  value DOUBLE NULL,
  KEY stats_host_time (hostid, statsid, time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Alarms (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hostid INT NOT NULL,
  time DATETIME NOT NULL,
  alarmid INT NOT NULL,
  msg VARCHAR(255) NULL,
  status VARCHAR(255) NULL,
  value DOUBLE NULL,
  cleared TINYINT NOT NULL DEFAULT 0,
  emailed TINYINT NOT NULL DEFAULT 0,
  secondaryValue INT NULL,
  -- In InnoDB its entries are (emailed, id): the monitor reads its alerts
  -- through it by name, a chunk at a time after the last alarm queued.
  KEY alarms_emailed (emailed),
  KEY alarms_host (hostid, alarmid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE CfgBackup (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hostid INT NOT NULL,
  taskid INT NOT NULL,
  cfg LONGBLOB NULL,
  created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE TroubleshootFile (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hostid INT NOT NULL,
  taskid INT NOT NULL,
  data LONGBLOB NULL,
  created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Sweaps (
  hostId INT NOT NULL PRIMARY KEY,
  mappingsDirty INT NOT NULL DEFAULT 0,
  devicesDirty INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE SweapDevices (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sweapId INT NOT NULL,
  ipAddress INT UNSIGNED NOT NULL,
  snmpVersion VARCHAR(16) NULL,
  snmpCommunity VARCHAR(128) NULL,
  mappingProfileId INT NULL,
  hostId INT NULL,
  KEY sweap_devices_sweap (sweapId, ipAddress)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE PropertyMappingProfiles (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(128) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE BasicPropertyMappings (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  profileId INT NOT NULL,
  name VARCHAR(128) NOT NULL,
  type VARCHAR(16) NOT NULL,
  value VARCHAR(255) NULL,
  KEY basic_property_mappings_profile (profileId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE SystemSettings (
  `key` VARCHAR(64) NOT NULL PRIMARY KEY,
  value TEXT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE Translations (
  phraseId INT NOT NULL,
  languageId INT NOT NULL,
  text TEXT NULL,
  PRIMARY KEY (phraseId, languageId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE AlarmStatus2Translation (
  status VARCHAR(64) NOT NULL PRIMARY KEY,
  phraseId INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE AlarmName2Translation (
  name VARCHAR(64) NOT NULL PRIMARY KEY,
  phraseId INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE EmailTemplates (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  type INT NOT NULL,
  languageId INT NOT NULL,
  subject TEXT NULL,
  message TEXT NULL,
  nullValue VARCHAR(64) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE AlarmProfile2AlarmDef (
  alarmProfileId INT NOT NULL,
  alarmId INT NOT NULL,
  notify TINYINT NOT NULL DEFAULT 0,
  severity VARCHAR(16) NOT NULL DEFAULT 'info',
  PRIMARY KEY (alarmProfileId, alarmId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE EmailQueue (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  event VARCHAR(32) NULL,
  alarmId BIGINT NULL,
  networkId INT NULL,
  `to` TEXT NULL,
  subject TEXT NULL,
  message TEXT NULL,
  -- No index on the state: every pass moves each queued row through the
  -- states, and such an index doubled the cost of each move (over 100,000
  -- queued e-mails, about 0.9 s of a pass). Without it the statements that
  -- name a state read the whole queue, which every pass drains.
  state INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE NotificationQueue (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  recipientId INT NOT NULL,
  subjectType VARCHAR(64) NULL,
  subjectId VARCHAR(64) NULL,
  subjectName VARCHAR(255) NULL,
  subjectChange VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE NotificationServices (
  id VARCHAR(32) NOT NULL PRIMARY KEY,
  senderToken VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE NotificationReceivers (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userId INT NOT NULL,
  receiverToken VARCHAR(512) NULL,
  serviceId VARCHAR(32) NULL,
  KEY notification_receivers_user (userId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Customer services (warranties) of hosts, seen by the monitor through a view.
CREATE TABLE HostCustomerServices (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hostId INT NOT NULL,
  name VARCHAR(128) NOT NULL,
  typeId INT NOT NULL,
  expirationDate DATE NOT NULL,
  KEY host_customer_services_host (hostId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE VIEW HostCustomerServicesView AS
  SELECT hostId, name, typeId,
         DATEDIFF(expirationDate, CURDATE()) AS daysRemain,
         expirationDate
    FROM HostCustomerServices;

DELIMITER //
CREATE FUNCTION formatted_date_time(t DATETIME, fmt VARCHAR(64))
  RETURNS VARCHAR(64) DETERMINISTIC
BEGIN
  RETURN DATE_FORMAT(t, IFNULL(fmt, '%Y-%m-%d %H:%i:%s'));
END//

-- The days left as the view gives them, read from the table itself: the
-- alert query calls this once per alarm, and a view opened inside a function
-- is read again from its definition at every call (a fifth of the alert
-- query's time). One RETURN: a SELECT ... INTO from a derived table cost a
-- sixth more per call. Most hosts have no service; for them the server only
-- looks the host up in the index instead of planning and running the summary
-- (a third less per call), and the text is '' as the summary of no rows.
CREATE FUNCTION host_customer_services_status_summary(h INT, sep VARCHAR(16))
  RETURNS TEXT READS SQL DATA
  RETURN IF(NOT EXISTS (SELECT 1 FROM HostCustomerServices WHERE hostId = h), '',
            IFNULL((SELECT GROUP_CONCAT(CONCAT(name, ': ',
                             IF(DATEDIFF(expirationDate, CURDATE()) < 0, 'expired',
                                CONCAT(DATEDIFF(expirationDate, CURDATE()), ' days left')))
                             ORDER BY name SEPARATOR '; ')
                      FROM HostCustomerServices WHERE hostId = h), ''))//
DELIMITER ;

-- The monitor lease: the one row that says which zelk-monitord may run its
-- passes (host, pid and the random token of the holder) and until when, in
-- Unix seconds of the database's clock (the same in every session time zone).
-- Taken and renewed by one UPDATE whose WHERE decides; 0 = free.
CREATE TABLE MonitorLease (
  id INT NOT NULL PRIMARY KEY,
  holderHost VARCHAR(255) NOT NULL DEFAULT '',
  holderPid INT NOT NULL DEFAULT 0,
  holderToken CHAR(16) NOT NULL DEFAULT '',
  expiresAt BIGINT NOT NULL DEFAULT 0,
  renewals BIGINT UNSIGNED NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO MonitorLease (id) VALUES (1);

-- E-mail recipient lists whose last sends failed: failures in a row, the
-- last try and, after five, the time before which the list is not tried
-- again (Unix seconds of the database's clock). The row goes with the first
-- successful send.
CREATE TABLE EmailDeliveryFailures (
  recipientHash CHAR(64) NOT NULL PRIMARY KEY,
  `to` TEXT NOT NULL,
  failures INT NOT NULL DEFAULT 0,
  lastTry BIGINT NOT NULL DEFAULT 0,
  retryAfter BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
