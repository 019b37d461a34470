// Building the message that mailsend hands to the SMTP server: header lines,
// addresses and the body in network line ends.
#ifndef ZELK_MAILSEND_MESSAGE_H
#define ZELK_MAILSEND_MESSAGE_H

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace mailsend {

struct message_fields {
  std::string from;                     // as given with -f
  std::vector<std::string> recipients;  // one entry of -t each
  std::string subject;                  // as given with -sub (already encoded)
  std::string content_type;
  std::string transfer_encoding;
};

// True when the text holds a CR, an LF or a NUL: such a value would end the
// header line early and let the rest become a header of its own.
bool breaks_header(std::string_view value);

// Splits a comma-separated recipient list; blanks around each entry are
// dropped, empty entries skipped.
std::vector<std::string> split_recipients(std::string_view list);

// The address for the SMTP envelope: the part between '<' and '>' when the
// entry has the form "Name <addr>", else the trimmed entry.
std::string envelope_address(std::string_view entry);

// Date header value for the time t, e.g. "Tue, 07 Oct 2013 17:22:26 +0200".
std::string rfc5322_date(std::time_t t);

// A Message-ID value "<unique@domain>", the domain taken from the from
// address ("localhost" without one).
std::string make_message_id(std::string_view from);

// Header block and body as sent: every line ended by CRLF. Bare LF and bare
// CR in the body become CRLF. The SMTP layer does the dot-stuffing.
std::string build_message(const message_fields &fields, std::string_view body, std::time_t now,
                          const std::string &message_id);

}  // namespace mailsend

#endif
