-- The database users of the three programs, each with the least rights its
-- statements need:
--   zelk_collector  the web server module (heartbeats)
--   zelk_submitter  zelk-submitter (the same heartbeat statements, replayed)
--   zelk_monitor    zelk-monitord
--
-- No password is built in. Run as a database administrator, on the zelk
-- database, with the passwords set first as session variables, read from a
-- file that only root can read (never on a command line):
--
--   umask 077; cat >/root/zelk-passwords.sql <<'EOF'
--   SET @zelk_collector_password = '...';
--   SET @zelk_submitter_password = '...';
--   SET @zelk_monitor_password = '...';
--   EOF
--   cat /root/zelk-passwords.sql /usr/share/zelk/db/grants.sql | mariadb zelk
--
-- Optional variables: @zelk_database (the current database when not set),
-- @zelk_client_host (the hosts the programs connect from, 'localhost' when
-- not set; '10.1.2.%' for a network), @zelk_collector_user,
-- @zelk_submitter_user, @zelk_monitor_user (the names above when not set).
--
-- Running it again is safe and is the way to bring the rights up to date
-- after an upgrade: each account is created when missing (its password
-- variable is then required), gets a new password when its variable is set,
-- loses every right it had and gets exactly the rights below. A password
-- must have at least 12 characters and must not be the placeholder of the
-- example configuration. A table or function of the list that the database
-- does not have (a schema older than this script) is skipped and named in
-- the script's output.

CREATE TEMPORARY TABLE zelk_rights (
  program VARCHAR(16) NOT NULL,
  object VARCHAR(64) NOT NULL,
  kind VARCHAR(9) NOT NULL,     -- TABLE or FUNCTION
  rights VARCHAR(64) NOT NULL
);

-- The heartbeat statements (common/*.cpp), run by the collector and, for
-- queued heartbeats, by the submitter.
INSERT INTO zelk_rights (program, object, kind, rights) VALUES
  ('heartbeat', 'AlarmDefinition', 'TABLE', 'SELECT'),
  ('heartbeat', 'AlarmMessageTemplates', 'TABLE', 'SELECT'),
  ('heartbeat', 'Alarms', 'TABLE', 'INSERT'),
  ('heartbeat', 'BasicPropertyMappings', 'TABLE', 'SELECT'),
  ('heartbeat', 'CfgBackup', 'TABLE', 'INSERT'),
  ('heartbeat', 'Host2Alarm', 'TABLE', 'SELECT'),
  ('heartbeat', 'Host2Stats', 'TABLE', 'SELECT'),
  ('heartbeat', 'Host2Task', 'TABLE', 'SELECT, UPDATE'),
  ('heartbeat', 'HostInterfacePeers', 'TABLE', 'SELECT, INSERT, DELETE'),
  ('heartbeat', 'HostInterfaces', 'TABLE', 'SELECT, INSERT, UPDATE, DELETE'),
  ('heartbeat', 'HostState', 'TABLE', 'SELECT, INSERT, UPDATE'),
  ('heartbeat', 'Hosts', 'TABLE', 'SELECT, INSERT, UPDATE'),
  ('heartbeat', 'PropertyMappingProfiles', 'TABLE', 'SELECT'),
  ('heartbeat', 'Stats', 'TABLE', 'INSERT'),
  ('heartbeat', 'StatsDef', 'TABLE', 'SELECT'),
  ('heartbeat', 'SweapDevices', 'TABLE', 'SELECT, UPDATE'),
  ('heartbeat', 'Sweaps', 'TABLE', 'SELECT, UPDATE'),
  ('heartbeat', 'SystemSettings', 'TABLE', 'SELECT'),
  ('heartbeat', 'Task', 'TABLE', 'SELECT'),
  ('heartbeat', 'TroubleshootFile', 'TABLE', 'INSERT');

-- The monitor's statements (monitord/*.cpp).
INSERT INTO zelk_rights (program, object, kind, rights) VALUES
  ('monitor', 'AlarmDefinition', 'TABLE', 'SELECT'),
  ('monitor', 'AlarmMessageTemplates', 'TABLE', 'SELECT'),
  ('monitor', 'AlarmName2Translation', 'TABLE', 'SELECT'),
  ('monitor', 'AlarmProfile2AlarmDef', 'TABLE', 'SELECT'),
  ('monitor', 'AlarmProfiles', 'TABLE', 'SELECT'),
  ('monitor', 'AlarmStatus2Translation', 'TABLE', 'SELECT'),
  ('monitor', 'Alarms', 'TABLE', 'SELECT, INSERT, UPDATE'),
  ('monitor', 'EmailDeliveryFailures', 'TABLE', 'SELECT, INSERT, UPDATE, DELETE'),
  ('monitor', 'EmailQueue', 'TABLE', 'SELECT, INSERT, UPDATE, DELETE'),
  ('monitor', 'EmailTemplates', 'TABLE', 'SELECT'),
  ('monitor', 'Host2Alarm', 'TABLE', 'SELECT'),
  ('monitor', 'HostCustomerServicesView', 'TABLE', 'SELECT'),
  ('monitor', 'Hosts', 'TABLE', 'SELECT, UPDATE'),
  ('monitor', 'MonitorLease', 'TABLE', 'SELECT, UPDATE'),
  ('monitor', 'Networks', 'TABLE', 'SELECT'),
  ('monitor', 'NotificationQueue', 'TABLE', 'SELECT, DELETE'),
  ('monitor', 'NotificationReceivers', 'TABLE', 'SELECT'),
  ('monitor', 'NotificationServices', 'TABLE', 'SELECT'),
  ('monitor', 'SystemSettings', 'TABLE', 'SELECT'),
  ('monitor', 'Translations', 'TABLE', 'SELECT'),
  ('monitor', 'formatted_date_time', 'FUNCTION', 'EXECUTE'),
  ('monitor', 'host_customer_services_status_summary', 'FUNCTION', 'EXECUTE');

CREATE TEMPORARY TABLE zelk_accounts (
  program VARCHAR(16) NOT NULL,
  variable VARCHAR(32) NOT NULL,
  name VARCHAR(80),
  password TEXT
);
INSERT INTO zelk_accounts VALUES
  ('heartbeat', '@zelk_collector_password', IFNULL(@zelk_collector_user, 'zelk_collector'),
   @zelk_collector_password),
  ('heartbeat', '@zelk_submitter_password', IFNULL(@zelk_submitter_user, 'zelk_submitter'),
   @zelk_submitter_password),
  ('monitor', '@zelk_monitor_password', IFNULL(@zelk_monitor_user, 'zelk_monitor'),
   @zelk_monitor_password);

DELIMITER //
BEGIN NOT ATOMIC
  DECLARE db VARCHAR(64) DEFAULT IFNULL(@zelk_database, DATABASE());
  DECLARE client_host VARCHAR(255) DEFAULT IFNULL(@zelk_client_host, 'localhost');
  DECLARE done INT DEFAULT 0;
  DECLARE a_program, a_variable VARCHAR(32);
  DECLARE a_name VARCHAR(80);
  DECLARE a_password TEXT;
  DECLARE account TEXT;
  DECLARE skipped TEXT DEFAULT NULL;
  DECLARE accounts CURSOR FOR SELECT program, variable, name, password FROM zelk_accounts;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = 1;

  IF db IS NULL THEN
    SIGNAL SQLSTATE '45000'
      SET MESSAGE_TEXT = 'grants: no database; run on the zelk database or set @zelk_database';
  END IF;

  -- Every password is checked before any account is touched.
  OPEN accounts;
  check_loop: LOOP
    FETCH accounts INTO a_program, a_variable, a_name, a_password;
    IF done THEN LEAVE check_loop; END IF;
    IF a_password IS NULL THEN
      IF NOT EXISTS (SELECT 1 FROM mysql.user WHERE User = a_name AND Host = client_host) THEN
        SET @zelk_grants_message = CONCAT('grants: ', a_variable, ' is not set and ',
                                          a_name, '@', client_host, ' does not exist');
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = @zelk_grants_message;
      END IF;
    ELSEIF CHAR_LENGTH(a_password) < 12 OR a_password = 'CHANGE-ME' THEN
      SET @zelk_grants_message = CONCAT('grants: ', a_variable,
                                        ' needs at least 12 characters and no placeholder');
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = @zelk_grants_message;
    END IF;
  END LOOP;
  CLOSE accounts;

  SET done = 0;
  OPEN accounts;
  grant_loop: LOOP
    FETCH accounts INTO a_program, a_variable, a_name, a_password;
    IF done THEN LEAVE grant_loop; END IF;
    SET account = CONCAT(QUOTE(a_name), '@', QUOTE(client_host));
    IF a_password IS NOT NULL THEN
      EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', account);
      EXECUTE IMMEDIATE CONCAT('ALTER USER ', account, ' IDENTIFIED BY ', QUOTE(a_password));
    END IF;
    EXECUTE IMMEDIATE CONCAT('REVOKE ALL PRIVILEGES, GRANT OPTION FROM ', account);
    BEGIN
      DECLARE r_done INT DEFAULT 0;
      DECLARE r_object VARCHAR(64);
      DECLARE r_kind VARCHAR(9);
      DECLARE r_rights VARCHAR(64);
      DECLARE rights CURSOR FOR
        SELECT object, kind, rights FROM zelk_rights WHERE program = a_program;
      DECLARE CONTINUE HANDLER FOR NOT FOUND SET r_done = 1;
      OPEN rights;
      rights_loop: LOOP
        FETCH rights INTO r_object, r_kind, r_rights;
        IF r_done THEN LEAVE rights_loop; END IF;
        IF (r_kind = 'TABLE' AND EXISTS (SELECT 1 FROM information_schema.TABLES
                                         WHERE TABLE_SCHEMA = db AND TABLE_NAME = r_object))
           OR (r_kind = 'FUNCTION' AND EXISTS (SELECT 1 FROM information_schema.ROUTINES
                                               WHERE ROUTINE_SCHEMA = db
                                                 AND ROUTINE_NAME = r_object)) THEN
          EXECUTE IMMEDIATE CONCAT('GRANT ', r_rights, ' ON ', r_kind, ' ',
                                   '`', REPLACE(db, '`', '``'), '`.`', r_object, '` TO ', account);
        ELSEIF skipped IS NULL OR FIND_IN_SET(r_object, skipped) = 0 THEN
          SET skipped = CONCAT_WS(',', skipped, r_object);
        END IF;
      END LOOP;
      CLOSE rights;
    END;
  END LOOP;
  CLOSE accounts;
  IF skipped IS NOT NULL THEN
    SELECT CONCAT('grants: not in database ', db, ', skipped: ', skipped) AS note;
  END IF;
END//
DELIMITER ;

DROP TEMPORARY TABLE zelk_accounts;
DROP TEMPORARY TABLE zelk_rights;
