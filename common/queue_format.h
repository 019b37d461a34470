// The queue file format shared by the collector (writer) and the submitter
// (reader). A queue directory holds files named "zelkqueue.<n>"; each file is
// a sequence of records without a header:
//
//   <heartbeat text>\n!@#$%^&*()_+separator\n
//
// The heartbeat text is the request body as received with a request-time
// element "<req-time>SECONDS</req-time>\n\t" inserted once (see
// insert_req_time). A record ends at the first line whose first 21 bytes are
// the separator; the reader's record is the heartbeat text followed by the
// writer's first "\n". A record without its separator line is incomplete and
// must never be replayed.
//
// Everything here but write_queue_record is pure (no I/O, no global state)
// and may be called from several threads at once. write_queue_record is the
// one place where a record is written: the collector's queue writer and the
// submitter's set-aside file both use it.
#pragma once

#include <apr_errno.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_time.h>

#include <cstddef>

// File name prefix of every queue file.
inline constexpr char kQueuePrefix[] = "zelkqueue.";
inline constexpr std::size_t kQueuePrefixLen = sizeof(kQueuePrefix) - 1;  // 10

// The separator that ends every record, on a line of its own.
inline constexpr char kQueueSeparator[] = "!@#$%^&*()_+separator";
inline constexpr std::size_t kQueueSeparatorLen = sizeof(kQueueSeparator) - 1;  // 21

// Size of the path buffer of a queue file, terminating zero included: a path
// that needs more is refused, never cut.
inline constexpr std::size_t kQueuePathMax = 1024;

// The request-time element and the tag it is inserted before.
inline constexpr char kReqTimeFormat[] = "<req-time>%" APR_INT64_T_FMT "</req-time>\n\t";
inline constexpr char kSerialNumberTag[] = "<serial-number>";
inline constexpr std::size_t kSerialNumberTagLen = sizeof(kSerialNumberTag) - 1;

// True when `name` begins with kQueuePrefix (byte comparison over its length).
bool queue_name_matches(const char *name);

// The number after the prefix of a queue file name, read like strtol in base
// 10 (leading white space, optional sign, digits up to the first other
// character; no digits give 0; beyond the 32-bit range the nearest limit).
// `name` must satisfy queue_name_matches.
apr_int32_t queue_name_number(const char *name);

// True when `name` is exactly the prefix followed by 1 to 10 decimal digits
// without sign or leading zeros (except "0" itself), within the signed 32-bit
// range: the names the collector makes. A reader may skip other entries.
bool queue_name_is_plain(const char *name);

// Decimal text to a signed 32-bit number as strtol in base 10 reads it,
// clamped to the 32-bit range; no digits give 0. Null gives 0.
apr_int32_t parse_decimal_int32(const char *text);

// Builds the path of queue file `number` in directory `dir`: dir, "/" (left
// out when dir already ends with '/'), prefix, number. Returns 0 with *path
// from `pool`, or APR_ENAMETOOLONG when the path needs more than
// kQueuePathMax bytes (terminating zero included), or APR_EINVAL without a dir.
apr_status_t queue_file_path(apr_pool_t *pool, const char *dir, apr_int32_t number,
                             const char **path);

// True when the line (len bytes, len may include the line end) is a separator
// line: its first 21 bytes equal kQueueSeparator; what follows does not matter.
bool is_queue_separator_line(const char *line, std::size_t len);

// True when a line of `body` (len bytes) begins with the separator, at the
// start of the body or right after a "\n". Such a body cannot be queued: the
// reader would end the record there and read the rest as further records.
bool has_queue_separator_line(const char *body, std::size_t len);

// Makes the heartbeat text of a record: `body` (len bytes, not necessarily
// zero-terminated) with the request-time element for `req_time` (Unix
// seconds) inserted
//   - immediately before the first "<serial-number>" in the body, or
//   - when there is none, right after the '>' that ends the root element's
//     start tag "<heartbeat ...>" (XML declaration, comments, processing
//     instructions and a document type before it are skipped).
// Returns 0 with *out (from `pool`, zero-terminated for convenience, the
// terminator not counted) and *out_len set; APR_EGENERAL when the body holds
// neither, when the root start tag is self-closing, or when memory cannot be
// had. The rest of the body is copied byte for byte.
apr_status_t insert_req_time(apr_pool_t *pool, const char *body, std::size_t len,
                             apr_int64_t req_time, const char **out, std::size_t *out_len);

// What write_queue_record did besides writing, for the caller's log message.
struct queue_write_result {
  // Bytes of an incomplete record cut from the end of the file before the
  // new record was written (a write that failed part-way, or a crash in the
  // middle of one, left them); 0 when the file ended with a whole record.
  apr_off_t cut;
  // The operation that failed ("read", "cut", "seek", "write", "sync"), or
  // null on success.
  const char *failed_at;
};

// Appends one whole record to `file`: `text` (len bytes), "\n", the
// separator and "\n" in one gathered write, then syncs the file's data.
// `file` must be open for reading and writing (unbuffered, with or without
// APR_FOPEN_APPEND) and held under an exclusive lock by the caller, so that
// no reader or other writer sees it meanwhile.
//
// Before writing, a file that does not end with a whole record (its last
// line is not a separator line with its line end) is cut back to the end of
// its last whole record, or to empty when it has none: otherwise the reader
// would join the fragment and the new record into one record that is not a
// heartbeat. When the write or the sync fails, the file is cut back to where
// the record began, so a failure never leaves part of a record behind.
// Files written by earlier versions end with whole records and are left as
// they are. Returns 0, or the status of the failed operation (named in
// result->failed_at). `result` may be null.
apr_status_t write_queue_record(apr_file_t *file, const char *text, std::size_t len,
                                queue_write_result *result);
