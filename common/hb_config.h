// Configuration record shared by the collector module (one per virtual server)
// and the submitter (one per program). The heartbeat library reads only db_type.
//
// Threads and ownership: the settings are written while the configuration is
// read (collector: the configuration pass; submitter: before its threads
// start) and only read afterwards, by every thread. The objects made at start
// (pool, conn_pool, the mutexes) belong to `pool`; conn_pool is created
// late under pool_mutex and published atomically; queue_file and queue_index
// are used under queue_mutex only.
#pragma once

#include <apr_dbd.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_reslist.h>
#include <apr_thread_mutex.h>

struct hb_config {
  const char *db_type;      // APR database driver name, "mysql" by default
  const char *db_params;    // driver connection parameter string
  const char *queue_path;   // directory of the queue files
  apr_pool_t *pool;         // child (or program) pool owning everything below
  apr_reslist_t *conn_pool; // pooled database connections (collector)
  apr_int32_t shutting_down;  // set while `pool` is being destroyed
  const apr_dbd_driver_t *driver;
  apr_thread_mutex_t *pool_mutex;   // guards late creation of conn_pool
  apr_thread_mutex_t *queue_mutex;  // one queue writer per process at a time
  apr_file_t *queue_file;           // queue file open during one write
  const char *queue_file_name;      // submitter: file being replayed
  apr_int32_t queue_max_size;       // total size limit of all queue files; <= 0: none
  apr_int32_t queue_file_size;      // a file larger than this takes no more records
  apr_int32_t queue_first;          // lowest queue file number found
  apr_int32_t queue_index;          // number of the file the collector appends to
  apr_int32_t trace;                // stored only
  // Read and write time limit of each MySQL connection in seconds
  // (zelkDbTimeout; the submitter bounds its connection attempts with it as
  // well); 0 or less: none. A hung database then fails the heartbeat
  // (queued, error reply) instead of holding the thread for ever.
  apr_int32_t db_timeout;
  // Session time zone of every new connection (zelkDbTimeZone), e.g.
  // "+00:00"; null or empty: the server's own zone.
  const char *db_time_zone;
};
