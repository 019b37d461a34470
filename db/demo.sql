-- Demo data for the local run (scripts/run): loads once into a database made
-- from db/schema.sql. Devices of the simulator (build/bench/zelk-simulate,
-- serials ZS00000001 and up) find their configuration here: devices 1 and 4 to
-- 10 are pre-registered in the demo network with the demo alarm profile, device
-- 1 is an SNMP proxy polling devices 2 and 3, every other device registers
-- itself (RegistrationMode auto).

-- Settings. The e-mail settings point at the local SMTP sink of scripts/run.
INSERT INTO SystemSettings (`key`, value) VALUES
  ('RegistrationMode', 'auto'),
  ('SystemLanguageId', '1'),
  ('LostHeartbeatThreshold', '3'),
  ('FromEmail', 'zelk@localhost'),
  ('SmtpServer', '127.0.0.1'),
  ('SmtpServerPort', '2525'),
  ('UseTls', '0');

INSERT INTO Networks (id, name, lostHeartbeatThreshold, notifyContact, contactEmail) VALUES
  (1, 'Demo network', 3, 1, 'noc@example.net');

INSERT INTO AlarmProfiles (id, name, notify, notifyEmail) VALUES
  (1, 'Demo profile', 1, 'operator@example.net');

-- Alarm definitions: the monitor's own three, two built-in device alarms and
-- one defined by an object identifier.
INSERT INTO AlarmDefinition (id, oid, name, threshold, `desc`, op) VALUES
  (1, '', 'up_and_down', NULL, 'Device lost or back', NULL),
  (2, '', 'warranty_warning', '30', 'Warranty ends soon', NULL),
  (3, '', 'warranty_expired', '0', 'Warranty expired', NULL),
  (4, '', 'signal_low', '-75', 'Signal level below threshold', 'lt'),
  (5, '', 'link_down', '1', 'Wireless link lost', 'eq'),
  (6, '1.3.6.1.4.1.2021.13.16.2.1.3.1', 'cpu_temperature', '70', 'CPU temperature', 'gt');

INSERT INTO AlarmProfile2AlarmDef (alarmProfileId, alarmId, notify, severity) VALUES
  (1, 1, 1, 'critical'),
  (1, 2, 1, 'warning'),
  (1, 3, 1, 'critical'),
  (1, 4, 1, 'info'),
  (1, 5, 1, 'warning'),
  (1, 6, 1, 'warning');

-- Alarm message templates, English (1) and German (2).
INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES
  ('up_and_down', 1, 1, 'Device is down: heartbeats missed (state %value%)'),
  ('up_and_down', 0, 1, 'Device is up again'),
  ('warranty_warning', NULL, 1, 'Warranty %warranty% ends in %value% days'),
  ('warranty_expired', NULL, 1, 'Warranty %warranty% has expired'),
  ('signal_low', NULL, 1, 'Signal level %value% dBm on %ifname%'),
  ('link_down', 1, 1, 'Link to %peermac% lost on %ifname%'),
  ('link_down', 0, 1, 'Link to %peermac% restored on %ifname%'),
  ('custom-oid', NULL, 1, 'Custom alarm: %cdata% (value %value%)'),
  ('up_and_down', 1, 2, 'Gerät nicht erreichbar'),
  ('up_and_down', 0, 2, 'Gerät wieder erreichbar'),
  ('warranty_warning', NULL, 2, 'Garantie %warranty% endet in %value% Tagen'),
  ('warranty_expired', NULL, 2, 'Garantie %warranty% ist abgelaufen'),
  ('signal_low', NULL, 2, 'Signalpegel %value% dBm auf %ifname%'),
  ('link_down', 1, 2, 'Verbindung zu %peermac% auf %ifname% verloren'),
  ('link_down', 0, 2, 'Verbindung zu %peermac% auf %ifname% wiederhergestellt'),
  ('custom-oid', NULL, 2, 'Benutzeralarm: %cdata% (Wert %value%)');

-- Translations: phrases 1 to 4 are the e-mail subject and section headings;
-- 10 and up the alarm statuses, 20 and up the alarm names.
INSERT INTO Translations (phraseId, languageId, text) VALUES
  (1, 1, 'zelk alert notification'),
  (2, 1, 'Critical alerts:'),
  (3, 1, 'Warning alerts:'),
  (4, 1, 'Information messages:'),
  (1, 2, 'zelk Alarmmeldung'),
  (2, 2, 'Kritische Alarme:'),
  (3, 2, 'Warnungen:'),
  (4, 2, 'Informationen:'),
  (10, 1, 'active'), (11, 1, 'closed'), (12, 1, 'unknown'),
  (10, 2, 'aktiv'), (11, 2, 'geschlossen'), (12, 2, 'unbekannt'),
  (20, 1, 'Device up/down'), (21, 1, 'Warranty warning'), (22, 1, 'Warranty expired'),
  (23, 1, 'Low signal'), (24, 1, 'Link down'), (25, 1, 'CPU temperature'),
  (20, 2, 'Gerät an/aus'), (21, 2, 'Garantiewarnung'), (22, 2, 'Garantie abgelaufen'),
  (23, 2, 'Schwaches Signal'), (24, 2, 'Verbindung unterbrochen'), (25, 2, 'CPU-Temperatur');

INSERT INTO AlarmStatus2Translation (status, phraseId) VALUES
  ('active', 10), ('closed', 11), ('unknown', 12);

INSERT INTO AlarmName2Translation (name, phraseId) VALUES
  ('up_and_down', 20), ('warranty_warning', 21), ('warranty_expired', 22),
  ('signal_low', 23), ('link_down', 24), ('cpu_temperature', 25);

-- The alert e-mail (type 1): one message per alarm, grouped by the sender.
INSERT INTO EmailTemplates (type, languageId, subject, message, nullValue) VALUES
  (1, 1, '%AlertName% on %Name%',
   '%Time% %AlertName% (%AlertStatus%) on %Name% [%Serial%, %MAC%, %IP%] in %Network% at %Location%: %Message% (value %Value%; warranty: %WarrantyInfo%)',
   'n/a'),
  (1, 2, '%AlertName% auf %Name%',
   '%Time% %AlertName% (%AlertStatus%) auf %Name% [%Serial%, %MAC%, %IP%] in %Network%, %Location%: %Message% (Wert %Value%; Garantie: %WarrantyInfo%)',
   'k. A.');

-- Statistics the simulator samples (standard MIB-2 objects).
INSERT INTO StatsDef (id, oid, name) VALUES
  (1, '1.3.6.1.2.1.1.3.0', 'Uptime'),
  (2, '1.3.6.1.2.1.2.2.1.10.1', 'eth0 bytes in'),
  (3, '1.3.6.1.2.1.2.2.1.16.1', 'eth0 bytes out'),
  (4, '1.3.6.1.2.1.2.2.1.10.2', 'ath0 bytes in'),
  (5, '1.3.6.1.2.1.2.2.1.16.2', 'ath0 bytes out'),
  (6, '1.3.6.1.2.1.2.2.1.14.2', 'ath0 input errors'),
  (7, '1.3.6.1.2.1.2.2.1.20.2', 'ath0 output errors'),
  (8, '1.3.6.1.2.1.2.2.1.10.3', 'ath1 bytes in'),
  (9, '1.3.6.1.2.1.2.2.1.16.3', 'ath1 bytes out'),
  (10, '1.3.6.1.2.1.25.3.3.1.2.1', 'CPU load');

-- SNMP proxy property mappings: the five required properties and the uptime.
INSERT INTO PropertyMappingProfiles (id, name) VALUES (1, 'sim-default');
INSERT INTO BasicPropertyMappings (profileId, name, type, value) VALUES
  (1, 'MAC_ADDRESS', 'oid', '1.3.6.1.2.1.2.2.1.6.2'),
  (1, 'NAME', 'oid', '1.3.6.1.2.1.1.5.0'),
  (1, 'LOCATION', 'oid', '1.3.6.1.2.1.1.6.0'),
  (1, 'FIRMWARE_REVISION', 'fixed', 'snmp-1.0'),
  (1, 'SERIAL_NUMBER', 'oid', '1.3.6.1.2.1.47.1.1.1.1.11.1'),
  (1, 'UPTIME', 'oid', '1.3.6.1.2.1.1.3.0');

-- Pre-registered simulator devices 1 and 4 to 10, heartbeat every 30 seconds,
-- so that the monitor reports them lost 90 seconds after the simulator stops.
INSERT INTO Hosts (serialno, mac, name, registered, hbinterval, networkId, alarmProfileId,
                   location)
  SELECT CONCAT('ZS', LPAD(seq, 8, '0')),
         CONCAT('02:5a:00:00:', LPAD(LOWER(HEX(seq >> 8)), 2, '0'), ':',
                LPAD(LOWER(HEX(seq & 255)), 2, '0')),
         CONCAT('sim-ap-', LPAD(seq, 6, '0')), 1, 30, 1, 1, 'Demo site'
    FROM seq_1_to_10 WHERE seq NOT IN (2, 3);

INSERT INTO Host2Stats (hostid, statsid)
  SELECT h.id, s.id FROM Hosts h JOIN StatsDef s WHERE h.networkId = 1;
INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime)
  SELECT h.id, a.id, '2000-01-01 00:00:00' FROM Hosts h
    JOIN AlarmDefinition a ON a.id IN (1, 4, 5, 6) WHERE h.networkId = 1;

-- Device 1 is an SNMP proxy; its next reply carries the mappings and devices.
INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty)
  SELECT id, 1, 1 FROM Hosts WHERE serialno = 'ZS00000001';
INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, snmpCommunity, mappingProfileId)
  SELECT h.id, INET_ATON(ip.addr), '2c', 'public', 1
    FROM Hosts h JOIN (SELECT '172.16.0.2' AS addr UNION ALL SELECT '172.16.0.3') ip
   WHERE h.serialno = 'ZS00000001';

-- A task: a configuration download for device 4, due with its next heartbeat.
INSERT INTO Task (id, name, type, text_data) VALUES
  (1, 'Demo configuration', 'config-download', 'hostname demo-ap\nwireless.ssid zelk-demo\n');
INSERT INTO Host2Task (idhost, idtask)
  SELECT id, 1 FROM Hosts WHERE serialno = 'ZS00000004';

-- Warranties: one ending within 30 days, one expired, for the warranty alarms.
INSERT INTO HostCustomerServices (hostId, name, typeId, expirationDate)
  SELECT id, 'Gold support', 1, CURDATE() + INTERVAL 20 DAY FROM Hosts WHERE serialno = 'ZS00000005';
INSERT INTO HostCustomerServices (hostId, name, typeId, expirationDate)
  SELECT id, 'Hardware warranty', 2, CURDATE() - INTERVAL 2 DAY FROM Hosts WHERE serialno = 'ZS00000006';
