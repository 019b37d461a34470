// Test support: queue files written with the collector's queue writer, and
// by hand for what the writer never makes.
#pragma once

#include <apr_pools.h>

#include <string>
#include <vector>

namespace zelk_test {

// The separator line of the queue format ("!@#$%^&*()_+separator\n").
std::string separator_line();

// Appends each body as one record to queue file `number` of `dir` with the
// collector's writer, stamped with request time `req_time` (insert_req_time
// then append_queue_record). Returns the heartbeat texts as written.
std::vector<std::string> write_queue(const std::string &dir, int number,
                                     const std::vector<std::string> &bodies, long req_time);
// Appends raw records (text as given) with append_queue_record.
void write_raw_records(const std::string &dir, int number, const std::vector<std::string> &texts);
// Appends bytes to a file (for incomplete records and odd cases).
void append_bytes(const std::string &path, const std::string &bytes);

// A heartbeat of a device with serial number `serial`, MAC address `mac` and
// one sample of statistic 12.
std::string heartbeat(const std::string &serial, const std::string &mac,
                      const std::string &version = "2");

}  // namespace zelk_test
