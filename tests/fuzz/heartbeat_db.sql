-- Rows the heartbeat fuzz target runs against, on top of db/schema.sql: new
-- devices register, statistics and alarms find their definitions and
-- message templates, and one device is an SNMP proxy.
INSERT INTO SystemSettings (`key`, value) VALUES
  ('RegistrationMode', 'auto'), ('SystemLanguageId', '1');
INSERT INTO StatsDef (id, oid, name) VALUES
  (1, '1.3.6.1.2.1.2.2.1.10', 'ifInOctets'), (2, 'cpu', 'cpu'), (3, 'mem', 'mem');
INSERT INTO AlarmDefinition (id, oid, name) VALUES
  (1, '', 'signal_low'), (2, '', 'link_down'), (3, '1.3.6.1.4.1.9', 'custom');
INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES
  ('signal_low', NULL, 1, 'Signal %[ on ]ifname% is %value% dBm (%cdata%)'),
  ('link_down', 1, 1, 'Link %ifname% down, peer %peermac[ ]%'),
  ('custom-oid', NULL, 1, 'Custom %value%%% %missing%');
INSERT INTO Hosts (id, serialno, mac, name, registered, hbinterval) VALUES
  (1, 'SN1', '00:11:22:33:44:55', 'proxy', 1, 60),
  (2, 'SN2', '00:11:22:33:44:66', 'ap-2', 1, 60);
INSERT INTO Host2Stats (hostid, statsid) VALUES (1, 1), (1, 2), (2, 3);
INSERT INTO Host2Alarm (hostid, alarmid) VALUES (1, 1), (2, 2);
INSERT INTO Sweaps (hostId, mappingsDirty, devicesDirty) VALUES (1, 1, 1);
INSERT INTO SweapDevices (sweapId, ipAddress, snmpVersion, snmpCommunity) VALUES
  (1, INET_ATON('10.0.0.7'), '2c', 'public');
