// E-mail delivery: gathers the queued messages of one recipient list into one
// plain-text UTF-8 e-mail grouped by severity and hands it to the mailsend
// program.
//
// Once per pass of the monitor loop, right after alerts_manager.
// Single-threaded, like the whole monitor.
#ifndef ZELK_MONITORD_EMAIL_SENDER_H
#define ZELK_MONITORD_EMAIL_SENDER_H

#include <apr_file_io.h>
#include <apr_pools.h>

#include <cstdint>

struct monitor_db;
struct monitor_row;

// Most recipient lists served in one pass.
constexpr int kMaxEmailsPerPass = 10;

// SMTP settings from SystemSettings, copied into pool for one e-mail. Texts
// are null until a row sets them.
struct email_settings {
  apr_pool_t *pool;
  const char *smtp_server;
  int32_t smtp_port;  // 0 = not set
  const char *from_address;
  const char *auth_user;
  const char *auth_password;
  uint8_t use_tls;
};

// Subject and section headings, English defaults replaced by the phrases of
// the system language.
struct email_translations {
  const char *subject;   // phrase 1
  const char *critical;  // phrase 2
  const char *warning;   // phrase 3
  const char *info;      // phrase 4
};

// One pass over a connection of its own: puts rows left in state 2 by an
// unfinished send back to 1 (when that fails, nothing more this pass), claims
// new rows (0 -> 1), removes claimed rows whose list holds no address (empty,
// or only commas and blanks; warning with the alarm id), then sends one
// e-mail for each of up to kMaxEmailsPerPass recipient lists in state 1,
// oldest row first, whether or not the claim found new rows. A list whose
// send failed is not tried again in the same pass; one that failed 5 times
// in a row waits for a back-off (1 minute, doubling, at most an hour). A stop
// request is honoured between two e-mails. Returns -1 when no connection
// could be opened, else 0.
int email_sender(monitor_db *db);

// Composes and sends the e-mail of one recipient list. Its rows are deleted
// only once the mailer exited with status 0; otherwise they go back to state 1
// for the next pass and the list's failure is counted. Returns 0 when the
// mail was delivered, -1 when it was not (rows kept in state 1), kSetAside
// when it was not and the list now waits for a back-off, kSendImpossible when
// a required SMTP setting is missing (nothing touched: no e-mail can go out
// until it is set), kStopPass when the sent rows could not be deleted or the
// unsent ones not put back (they stay in state 2, for this list only) or the
// monitor lease was lost: the pass sends nothing more. Ends the program
// (log_fatal) when a system resource fails.
int send_email_to(monitor_db *db, const char *recipient);
constexpr int kSendImpossible = -2;
constexpr int kStopPass = -3;
constexpr int kSetAside = -4;

// Takes the recipient's claimed rows (state 1 -> 2) and writes their messages
// (those in state 2 of this recipient list only) into file, grouped by
// severity (critical, warning, info). Returns the number
// of rows taken (at least 1), or -1 when the rows could not be taken (nothing
// written). Taken rows stay in state 2: send_email_to deletes them after a
// delivery or puts them back to state 1.
int compose_email_body(apr_file_t *file, const char *recipient,
                       const email_translations *translations, monitor_db *db);

// Context of __email_get_translations: where the phrases go, and the
// connection whose error texts its messages quote.
struct email_translation_reader {
  email_translations *translations;
  monitor_db *db;
};

// Row function over (phraseId, text): stores one phrase (copied into the row's
// pool) into the email_translations of the email_translation_reader that ctx
// points to. Always returns 0, so every row is read.
int __email_get_translations(void *ctx, monitor_row *row);

// Returns the subject as RFC 2047 "Q" encoded words (UTF-8), each at most 75
// characters, never splitting a UTF-8 sequence; a pure ASCII subject comes back
// unchanged. The result lives in pool.
const char *encode_subject(apr_pool_t *pool, const char *subject);

// Runs mailsend (found through PATH) once with the body file on its standard
// input and the SMTP password in its environment as SMTP_USER_PASS, never on
// its command line. The run is limited to kMailsendTimeLimit seconds (for
// tests: ZELK_MAILSEND_TIMEOUT, a number of seconds, in the daemon's
// environment); a mailer still running then is killed. Its standard output
// and error are captured and logged at error level when it fails (at debug
// level otherwise). The limit is kept on the monotonic clock, so a step of the
// wall clock neither kills a mailer early nor lets it run on. Returns 0 when
// the mailer exited with status 0, -1 when it
// failed, could not start or was killed. Ends the program when no pool can be
// made or the body file cannot be rewound, or without subject or recipient.
constexpr int kMailsendTimeLimit = 120;
int run_mailsend(const char *subject, const email_settings *settings,
                 const char *recipient, apr_file_t *file);

#endif
