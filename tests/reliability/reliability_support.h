// Helpers shared by the reliability tests: the messages of an error reply,
// queue records on disk, and files of tests/reliability/data/.
#pragma once

#include <string>
#include <vector>

namespace zelk_test {

// The texts of the <error> elements of an error reply, XML quoting undone.
std::vector<std::string> reply_errors(const std::string &reply);
// True for a reply of a processed heartbeat (no error list).
bool is_normal_reply(const std::string &reply);
// True for the error reply of the collector.
bool is_error_reply(const std::string &reply);

// Every complete record of the queue files in `dir` (heartbeat text with its
// request-time element), lowest file number first.
std::vector<std::string> queue_records(const std::string &dir);
// The number of entries of `dir` named like queue files.
int queue_file_count(const std::string &dir);

// A file of tests/reliability/data/.
std::string data_file(const std::string &name);

// Undoes XML quoting of the five predefined entities.
std::string xml_unquote(const std::string &text);
// Quotes for element text (&, <, >) or, with attribute set, also '"'.
std::string xml_quote(const std::string &text, bool attribute);

// Decodes C escapes (\xNN, \\, \t, \n) of a line of a data file.
std::string unescape(const std::string &text);

}  // namespace zelk_test
