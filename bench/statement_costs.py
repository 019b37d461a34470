#!/usr/bin/env python3
"""Server CPU per statement of one heartbeat, for bench/run's part "statements".

Reads the server's general log of a few collector heartbeats, takes the
statements of the first whole heartbeat (from the host look-up or the status
update that finds the host to its COMMIT)
that stored alarms, and runs each of them REPEAT times over one client
connection (which first prepares what the collector's connections prepared)
inside a transaction that is rolled back, reading the server's CPU
time (user and system, /proc/PID/stat) before and after. Prints one Markdown
table row per statement: the statement's beginning, its server CPU per run in
microseconds, and that less a round trip that does nothing ("DO 1"). COMMIT
is timed as an insert and its commit less the insert alone, on a scratch table
of its own.

usage: statement_costs.py GENERAL_LOG MARIADB_PID SOCKET DATABASE REPEAT
"""
import os
import re
import subprocess
import sys


def heartbeat_statements(log_path):
    """The statements of the first whole heartbeat with alarms, in order, and
    the PREPARE statements its connections ran (the last one of each name)."""
    by_thread = {}
    current = None
    entry = re.compile(r'^(?:\d{6}\s+\d+:\d+:\d+)?\s+(\d+) '
                       r'(Query|Connect|Quit|Init DB|Prepare|Execute|Close stmt|Reset stmt|'
                       r'Field List|Statistics|Ping|Set option)\t(.*)$')
    with open(log_path, encoding='utf-8', errors='replace') as f:
        for line in f.read().split('\n'):
            m = entry.match(line)
            if m:
                current = [m.group(2), m.group(3)]
                by_thread.setdefault(m.group(1), []).append(current)
            elif current is not None:
                current[1] += '\n' + line
    prepares = {}
    for entries in by_thread.values():
        for kind, text in entries:
            if kind == 'Query' and text.startswith('PREPARE '):
                prepares[text.split()[1]] = text
    found = None
    for entries in by_thread.values():
        queries = [text for kind, text in entries if kind == 'Query']
        start = None
        for i, q in enumerate(queries):
            # A heartbeat begins with the host's look-up or with the status
            # update that finds the host.
            if start is None and q.startswith(('SELECT id, hbinterval FROM Hosts',
                                               'EXECUTE zelk_find_host ', 'UPDATE Hosts SET ',
                                               'UPDATE Hosts JOIN HostState ')):
                start = i
            elif q == 'COMMIT' and start is not None:
                beat = queries[start:i + 1]
                if found is None:
                    found = beat
                if any(s.startswith('INSERT INTO Alarms') for s in beat):
                    return beat, list(prepares.values())
                start = None
    return found or [], list(prepares.values())


def main():
    log_path, pid, socket, database, repeat = sys.argv[1:6]
    repeat = int(repeat)
    tick = os.sysconf('SC_CLK_TCK')
    client = ['mariadb', '--no-defaults', '--socket=' + socket, '--user=root', database]

    def cpu():
        with open('/proc/%s/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick

    def per_run(body, runs):
        before = cpu()
        subprocess.run(client, input=body.encode(), check=True, stdout=subprocess.DEVNULL)
        return (cpu() - before) / runs * 1e6

    statements, prepares = heartbeat_statements(log_path)
    # The session's prepared statements, made before the timed runs as the
    # collector makes them when it connects.
    setup = ''.join(p.replace('\n', ' ') + ';\n' for p in prepares)

    def cost(statement):
        one = statement.replace('\n', ' ') + ';\n'
        return per_run(setup + 'SET autocommit=0;\n' + one * repeat + 'ROLLBACK;\n', repeat)

    if not statements:
        print('no whole heartbeat in the general log', file=sys.stderr)
        return 1
    round_trip = cost('DO 1')
    subprocess.run(client, input=b'CREATE TABLE IF NOT EXISTS BenchCommit (id INT AUTO_INCREMENT '
                   b'PRIMARY KEY, v INT) ENGINE=InnoDB;\n', check=True)
    insert = 'INSERT INTO BenchCommit (v) VALUES (1);\n'
    alone = per_run('SET autocommit=0;\n' + insert * repeat + 'COMMIT;\n', repeat)
    paired = per_run('SET autocommit=0;\n' + (insert + 'COMMIT;\n') * repeat, repeat)
    subprocess.run(client, input=b'DROP TABLE BenchCommit;\n', check=True)
    total = 0.0
    for s in statements:
        us = paired - alone if s == 'COMMIT' else cost(s)
        total += us
        text = ' '.join(s.split())
        text = (text[:72] + '...') if len(text) > 75 else text
        print('| `%s` | %d | %d |' % (text.replace('|', '\\|'), round(us), round(us - round_trip)))
    print('| all %d statements | %d | |' % (len(statements), round(total)))
    print('| a round trip that does nothing (`DO 1`) | %d | |' % round(round_trip))
    return 0


if __name__ == '__main__':
    sys.exit(main())
