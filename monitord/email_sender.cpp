// E-mail delivery: claims the queued alert messages, gathers those of one
// recipient list into one plain-text e-mail grouped by severity and hands it
// to mailsend.
//
// EmailQueue.state: 0 new -> 1 claimed -> 2 in the e-mail being sent -> row
// deleted once the mailer reported success. A failed send puts the rows back
// to 1, and every pass serves the rows in state 1, so nothing is lost when the
// mail server is down. Every statement on rows in state 2 names the
// recipient list, so a row that could not be deleted or put back never goes
// into another list's e-mail; such a failure ends the pass. Lists are served
// oldest row first; a list that failed kFailuresBeforeBackOff times in a row
// waits (EmailDeliveryFailures) for a back-off that doubles up to an hour.
// Only one sender may work on the queue at a time (the monitor lease).
#include "email_sender.h"

#include <apr_dbd.h>
#include <apr_env.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "console_log.h"
#include "lease.h"
#include "monitor_clock.h"
#include "monitor_db.h"
#include "monitor_loop.h"
#include "monitor_metrics.h"

namespace {

constexpr const char kMailerProgram[] = "mailsend";
constexpr const char kPasswordVariable[] = "SMTP_USER_PASS";
constexpr const char kTimeoutVariable[] = "ZELK_MAILSEND_TIMEOUT";
constexpr const char kContentType[] = "text/plain; charset=utf-8";
constexpr const char kTransferEncoding[] = "8bit";

constexpr const char kDefaultSubject[] = "System notify";
constexpr const char kDefaultCritical[] = "Critical alerts:";
constexpr const char kDefaultWarning[] = "Warning alerts:";
constexpr const char kDefaultInfo[] = "Information messages:";

// A pass starts with no row in state 2: rows found there were taken into an
// e-mail whose delivery was never confirmed (the daemon ended mid-send).
constexpr const char kReturnToClaimed[] = "UPDATE EmailQueue SET state = 1 WHERE state = 2";
constexpr const char kClaimMessages[] = "UPDATE EmailQueue SET state = 1 WHERE state = 0";
// The oldest claimed row's list that is not waiting for a back-off (and,
// with the second "%s", not among the lists that already failed in this
// pass).
constexpr const char kNextRecipient[] =
    "SELECT q.`to` FROM EmailQueue AS q\n"
    "  LEFT JOIN EmailDeliveryFailures AS f ON f.recipientHash = SHA2(q.`to`, 256)\n"
    "WHERE q.state = 1 AND (f.retryAfter IS NULL OR f.retryAfter <= UNIX_TIMESTAMP())%s\n"
    "ORDER BY q.id LIMIT 1";
constexpr const char kExceptFailed[] = " AND q.`to` NOT IN (%s)";
// A list holds no address when nothing but commas and blanks is left.
#define ZELK_NO_ADDRESS                                                                 \
  "(`to` IS NULL OR REPLACE(REPLACE(REPLACE(REPLACE(`to`, ',', ''), ' ', ''), CHAR(9), " \
  "''), CHAR(13, 10), '') = '')"
constexpr const char kUnaddressed[] =
    "SELECT alarmId FROM EmailQueue WHERE state = 1 AND " ZELK_NO_ADDRESS;
constexpr const char kDropUnaddressed[] =
    "DELETE FROM EmailQueue WHERE state = 1 AND " ZELK_NO_ADDRESS;
#undef ZELK_NO_ADDRESS

// Failures in a row after which a list waits, and the back-off: one minute
// after the kFailuresBeforeBackOff-th failure, doubling with each further
// one, at most an hour. Times are the database's Unix seconds.
constexpr int kFailuresBeforeBackOff = 5;
constexpr int kFirstBackOffSeconds = 60;
constexpr int kLongestBackOffSeconds = 3600;
constexpr const char kCountFailure[] =
    "INSERT INTO EmailDeliveryFailures (recipientHash, `to`, failures, lastTry, retryAfter)\n"
    "VALUES (SHA2('%s', 256), '%s', 1, UNIX_TIMESTAMP(), 0)\n"
    "ON DUPLICATE KEY UPDATE failures = failures + 1, lastTry = UNIX_TIMESTAMP(),\n"
    "  retryAfter = IF(failures >= %d,\n"
    "    UNIX_TIMESTAMP() + LEAST(%d, %d * POW(2, LEAST(failures - %d, 16))), 0)";
// The wait is the one the count set (from its own lastTry), not what is left
// of it a moment later, which would read one second short past a second's end.
constexpr const char kFailureState[] =
    "SELECT failures, GREATEST(retryAfter - lastTry, 0) FROM EmailDeliveryFailures\n"
    "WHERE recipientHash = SHA2('%s', 256)";
constexpr const char kClearFailures[] =
    "DELETE FROM EmailDeliveryFailures WHERE recipientHash = SHA2('%s', 256)";
constexpr const char kWaitingLists[] =
    "SELECT COUNT(DISTINCT f.recipientHash) FROM EmailDeliveryFailures AS f\n"
    "  JOIN EmailQueue AS q ON SHA2(q.`to`, 256) = f.recipientHash AND q.state = 1\n"
    "WHERE f.retryAfter > UNIX_TIMESTAMP()";

constexpr const char kSettingsQuery[] =
    "SELECT s.key, s.value\n"
    "FROM SystemSettings AS s\n"
    "WHERE\n"
    " s.key IN('AuthPassword', 'AuthUser', 'FromEmail',\n"
    "          'SmtpServer', 'SmtpServerPort','UseTls')\n"
    "ORDER by s.key";
constexpr const char kTranslationsQuery[] =
    "SELECT `phraseId`, `text` FROM Translations\n"
    "  JOIN SystemSettings AS LanguageSetting ON `key` = 'SystemLanguageId'\n"
    "WHERE `languageId` = LanguageSetting.value\n"
    "  AND phraseId IN (2,3,4,1)\n";

constexpr const char kTakeRecipientRows[] =
    "UPDATE EmailQueue SET state = 2 WHERE `to` = '%s' AND state = 1";
constexpr const char kReturnRecipientRows[] =
    "UPDATE EmailQueue SET state = 1 WHERE `to` = '%s' AND state = 2";
// The messages of the three sections, critical, warning and info, in that
// order, each in ascending alarm time and among equal times by descending
// host name: the rows, in the same order, of one such read per severity, in
// one statement instead of three (each of which joined every row taken: over
// 100,000 queued e-mails, a third of a second). The first column is the
// section, 1 to 3, the severity compared by the server as the three reads
// compared it.
constexpr const char kSectionsQuery[] =
    "SELECT FIELD(ap2ad.severity, 'critical', 'warning', 'info') AS section, message\n"
    "FROM EmailQueue AS eq\n"
    "\tJOIN Alarms AS a ON a.id = eq.alarmId\n"
    "\tJOIN AlarmDefinition AS ad ON ad.id = a.alarmId\n"
    "\tJOIN Hosts AS h ON h.id = a.hostId\n"
    "\tJOIN AlarmProfiles AS ap ON ap.id = h.alarmProfileId\n"
    "\tJOIN AlarmProfile2AlarmDef AS ap2ad ON ap2ad.alarmProfileId = ap.id\n"
    "WHERE eq.state = 2 and eq.`to` = '%s' and ap2ad.alarmId = ad.id\n"
    "  and ap2ad.severity IN ('critical', 'warning', 'info')\n"
    "ORDER BY section, a.time, h.name DESC\n";
constexpr const char kDeleteSent[] = "DELETE FROM EmailQueue WHERE `to` = '%s' AND state = 2";

constexpr const char kTranslationsFn[] = "__email_get_translations";

// Most bytes of the mailer's output quoted in the log.
constexpr apr_size_t kMaxMailerOutput = 4096;

const char *apr_error_text(apr_status_t status, char *buf, apr_size_t size) {
  return apr_strerror(status, buf, size);
}

[[noreturn]] void fatal_status(apr_status_t status) {
  char err[1024];
  log_fatal("%s\n", apr_error_text(status, err, sizeof(err)));
}

// Creates an unlinked temporary file "mailsend-XXXXXX" (or "<prefix>-XXXXXX")
// in the temporary directory: usable while open, gone when closed.
apr_file_t *make_unlinked_temp_file(apr_pool_t *pool, const char *prefix) {
  const char *dir = nullptr;
  char *pattern;
  if (apr_temp_dir_get(&dir, pool) == APR_SUCCESS && dir != nullptr) {
    pattern = apr_pstrcat(pool, dir, "/", prefix, "-XXXXXX", nullptr);
  } else {
    pattern = apr_pstrcat(pool, prefix, "-XXXXXX", nullptr);
  }
  apr_file_t *file = nullptr;
  apr_status_t rv = apr_file_mktemp(&file, pattern, 0, pool);
  if (rv != APR_SUCCESS) fatal_status(rv);
  rv = apr_file_remove(pattern, pool);
  if (rv != APR_SUCCESS) fatal_status(rv);
  return file;
}

// Row function of the settings query.
int read_setting(void *ctx, monitor_row *row) {
  email_settings *s = static_cast<email_settings *>(ctx);
  if (row->num_cols != 2) log_fatal("Expected only 2 column results, check SQL\n");
  const char *key = apr_dbd_get_entry(row->driver, row->row, 0);
  const char *value = apr_dbd_get_entry(row->driver, row->row, 1);
  if (key == nullptr || *key == '\0' || value == nullptr || *value == '\0') return 0;
  bool secret = std::strcmp(key, "AuthPassword") == 0;
  log_debug("Email key: '%s', value: '%s'\n", key, secret ? "<password not shown>" : value);
  if (secret) {
    s->auth_password = apr_pstrdup(s->pool, value);
  } else if (std::strcmp(key, "AuthUser") == 0) {
    s->auth_user = apr_pstrdup(s->pool, value);
  } else if (std::strcmp(key, "FromEmail") == 0) {
    s->from_address = apr_pstrdup(s->pool, value);
  } else if (std::strcmp(key, "SmtpServer") == 0) {
    s->smtp_server = apr_pstrdup(s->pool, value);
  } else if (std::strcmp(key, "SmtpServerPort") == 0) {
    s->smtp_port = std::atoi(value);
  } else if (std::strcmp(key, "UseTls") == 0) {
    s->use_tls = static_cast<uint8_t>(std::atoi(value));
  } else {
    log_info("Ignoring unknown key: '%s', value: '%s'\n", key, value);
  }
  return 0;
}

// Names the first setting the mailer cannot do without, or null when all
// are there.
const char *missing_setting(const email_settings &s) {
  if (s.smtp_server == nullptr) return "SmtpServer";
  if (s.from_address == nullptr) return "FromEmail";
  if (s.auth_user != nullptr && s.auth_password == nullptr) return "AuthPassword";
  return nullptr;
}

// Section writer: writes each section's messages under its heading, which
// comes before the section's first message that is not empty.
struct section_writer {
  apr_file_t *file;
  const email_translations *headings;
  int section;         // being written: 1 critical, 2 warning, 3 info; 0 before the first
  bool after_section;  // an earlier section wrote at least one message
  int count;           // messages written in this section
};

const char *section_heading(const email_translations *t, int section) {
  return section == 1 ? t->critical : section == 2 ? t->warning : t->info;
}

void write_body(apr_file_t *file, const char *text) {
  apr_size_t asked = std::strlen(text);
  apr_size_t written = 0;
  apr_status_t rv = apr_file_write_full(file, text, asked, &written);
  if (rv != APR_SUCCESS) {
    char err[1024];
    log_info("%s\n", apr_error_text(rv, err, sizeof(err)));
  }
  if (written < asked) {
    log_info("Short write, wrote %d, expected %d\n", static_cast<int>(written),
             static_cast<int>(asked));
  }
}

int write_section_row(void *ctx, monitor_row *row) {
  section_writer *w = static_cast<section_writer *>(ctx);
  if (row->num_cols != 2) log_fatal("Expected a section and a message per row, check SQL\n");
  const char *field = apr_dbd_get_entry(row->driver, row->row, 0);
  const char *message = apr_dbd_get_entry(row->driver, row->row, 1);
  int section = field ? std::atoi(field) : 0;
  if (section < 1 || section > 3) return 0;
  if (section != w->section) {
    if (w->count > 0) w->after_section = true;
    w->section = section;
    w->count = 0;
  }
  if (message == nullptr || *message == '\0') return 0;
  if (w->count == 0) {
    if (w->after_section) write_body(w->file, "\n");
    write_body(w->file, section_heading(w->headings, section));
    write_body(w->file, "\n\n");
  }
  write_body(w->file, message);
  write_body(w->file, "\n");
  ++w->count;
  return 0;
}

// Row function of the recipient query (LIMIT 1): copies the value into the
// task pool. It reads on to the end of the result, which leaves the
// connection ready for the next statement.
struct next_recipient {
  bool found;
  const char *to;
};

int read_recipient(void *ctx, monitor_row *row) {
  next_recipient *n = static_cast<next_recipient *>(ctx);
  if (row->num_cols != 1) log_fatal("Expected a single column results, check SQL\n");
  const char *to = apr_dbd_get_entry(row->driver, row->row, 0);
  n->found = true;
  n->to = to ? apr_pstrdup(row->pool, to) : nullptr;
  return 0;
}

int warn_unaddressed(void *, monitor_row *row) {
  const char *alarm = row->num_cols > 0 ? apr_dbd_get_entry(row->driver, row->row, 0) : nullptr;
  log_warning("Removing the queued e-mail of alarm %s: it has no recipient\n",
              alarm ? alarm : "(none)");
  return 0;
}

// A claimed row with an empty recipient list can never be delivered.
void drop_unaddressed(monitor_db *db) {
  monitor_select(db, nullptr, kUnaddressed, warn_unaddressed);
  monitor_exec(db, kDropUnaddressed);
}

// The recipient query, leaving out the lists that already failed in this
// pass so that one failing list does not take every turn.
const char *recipient_query(monitor_db *db, const apr_array_header_t *failed) {
  if (failed->nelts == 0) return apr_psprintf(db->task_pool, kNextRecipient, "");
  const char *list = "";
  for (int i = 0; i < failed->nelts; ++i) {
    const char *to = APR_ARRAY_IDX(failed, i, const char *);
    const char *escaped = apr_dbd_escape(db->driver, db->task_pool, to, db->handle);
    list = apr_pstrcat(db->task_pool, list, i ? "," : "", "'", escaped, "'", nullptr);
  }
  return apr_psprintf(db->task_pool, kNextRecipient,
                      apr_psprintf(db->task_pool, kExceptFailed, list));
}

const char *escaped_recipient(monitor_db *db, const char *recipient) {
  return apr_dbd_escape(db->driver, db->task_pool, recipient, db->handle);
}

struct failure_state {
  apr_int32_t failures;
  apr_int32_t wait_seconds;
};

int read_failure_state(void *ctx, monitor_row *row) {
  auto *f = static_cast<failure_state *>(ctx);
  const char *failures = apr_dbd_get_entry(row->driver, row->row, 0);
  const char *wait = row->num_cols > 1 ? apr_dbd_get_entry(row->driver, row->row, 1) : nullptr;
  if (failures) f->failures = std::atoi(failures);
  if (wait) f->wait_seconds = std::atoi(wait);
  return 0;
}

// Counts one more failure of the list in a row; from the
// kFailuresBeforeBackOff-th on, the list waits. Returns 1 when it now
// waits, else 0.
int count_failure(monitor_db *db, const char *recipient) {
  const char *to = escaped_recipient(db, recipient);
  if (monitor_exec(db, apr_psprintf(db->task_pool, kCountFailure, to, to, kFailuresBeforeBackOff,
                                    kLongestBackOffSeconds, kFirstBackOffSeconds,
                                    kFailuresBeforeBackOff)) < 0) {
    log_error("Could not count the failed e-mail to %s\n", recipient);
    return 0;
  }
  failure_state f{0, 0};
  monitor_select(db, &f, apr_psprintf(db->task_pool, kFailureState, to), read_failure_state);
  if (f.failures < kFailuresBeforeBackOff) return 0;
  log_warning("E-mail to %s failed %d times in a row; its messages wait %d seconds before the "
              "next try\n",
              recipient, f.failures, f.wait_seconds);
  return 1;
}

bool plain_q_byte(unsigned char c) {
  return c >= 0x21 && c <= 0x7E && c != '=' && c != '?' && c != '_';
}

// Length of the UTF-8 sequence starting at s[0] (continuation bytes that
// follow, at most three), 1 for a stray byte.
size_t utf8_sequence_length(const unsigned char *s, size_t left) {
  size_t n = 1;
  while (n < left && n < 4 && (s[n] & 0xC0) == 0x80) ++n;
  return n;
}

// Environment value of the mailer's time limit in seconds.
int mailer_time_limit() {
  const char *v = std::getenv(kTimeoutVariable);
  if (v != nullptr) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return kMailsendTimeLimit;
}

// Runs in the child when exec fails: its standard error is the capture file.
void report_exec_failure(apr_pool_t *, apr_status_t err, const char *description) {
  char text[1024];
  apr_strerror(err, text, sizeof(text));
  const char *parts[] = {"cannot start ", kMailerProgram, ": ", description, ": ", text, "\n"};
  for (const char *p : parts) {
    ssize_t ignored = write(STDERR_FILENO, p, std::strlen(p));
    (void)ignored;
  }
}

// Reads what the mailer wrote (at most kMaxMailerOutput bytes), without the
// final line end.
const char *read_capture(apr_pool_t *pool, apr_file_t *capture) {
  apr_off_t start = 0;
  if (apr_file_seek(capture, APR_SET, &start) != APR_SUCCESS) return "";
  char *buf = static_cast<char *>(apr_palloc(pool, kMaxMailerOutput + 1));
  apr_size_t n = kMaxMailerOutput;
  if (apr_file_read_full(capture, buf, n, &n) != APR_SUCCESS && n == 0) return "";
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
  buf[n] = '\0';
  return buf;
}

}  // namespace

const char *encode_subject(apr_pool_t *pool, const char *subject) {
  static constexpr char kPrefix[] = "=?UTF-8?Q?";
  static constexpr char kSuffix[] = "?=";
  static constexpr size_t kMaxWord = 75;
  static constexpr size_t kMaxText = kMaxWord - (sizeof(kPrefix) - 1) - (sizeof(kSuffix) - 1);
  static constexpr char kHex[] = "0123456789ABCDEF";

  const unsigned char *s = reinterpret_cast<const unsigned char *>(subject);
  size_t len = std::strlen(subject);
  bool ascii = true;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] >= 0x80) ascii = false;
  }
  if (ascii) return subject;

  // Worst case: every byte as "=XX", and a word per 21 bytes of text.
  size_t words = (3 * len) / (kMaxText - 12) + 1;
  size_t size = 3 * len + words * (kMaxWord - kMaxText + 1) + 1;
  char *out = static_cast<char *>(apr_palloc(pool, size));
  if (out == nullptr) {
    log_warning("Out of memory when allocating a buffer for UTF-8 encoded subject in %s\n",
                "encode_subject");
    return subject;
  }
  char *p = out;
  size_t text = 0;  // encoded length of the current word's text
  std::memcpy(p, kPrefix, sizeof(kPrefix) - 1);
  p += sizeof(kPrefix) - 1;
  for (size_t i = 0; i < len;) {
    size_t n = utf8_sequence_length(s + i, len - i);
    size_t need = 0;
    for (size_t k = 0; k < n; ++k) need += plain_q_byte(s[i + k]) ? 1 : 3;
    if (text + need > kMaxText) {
      std::memcpy(p, kSuffix, sizeof(kSuffix) - 1);
      p += sizeof(kSuffix) - 1;
      *p++ = ' ';
      std::memcpy(p, kPrefix, sizeof(kPrefix) - 1);
      p += sizeof(kPrefix) - 1;
      text = 0;
    }
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = s[i + k];
      if (plain_q_byte(c)) {
        *p++ = static_cast<char>(c);
      } else {
        *p++ = '=';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0x0F];
      }
    }
    text += need;
    i += n;
  }
  std::memcpy(p, kSuffix, sizeof(kSuffix) - 1);
  p += sizeof(kSuffix) - 1;
  *p = '\0';
  return out;
}

int __email_get_translations(void *ctx, monitor_row *row) {
  email_translation_reader *reader = static_cast<email_translation_reader *>(ctx);
  monitor_db *db = reader->db;
  apr_int32_t id = 0;
  apr_status_t rv = apr_dbd_datum_get(row->driver, row->row, 0, APR_DBD_TYPE_INT, &id);
  if (rv != APR_SUCCESS) {
    log_error("Unable to retrieve phrase ID datum in  %s: %s\n", kTranslationsFn,
              apr_dbd_error(db->driver, db->handle, rv));
    return 0;
  }
  const char *text = row->num_cols > 1 ? apr_dbd_get_entry(row->driver, row->row, 1) : nullptr;
  if (text == nullptr) {
    log_error("Unable to retrieve text for phrase ID %d in %s: %s\n", id, kTranslationsFn,
              apr_dbd_error(db->driver, db->handle, 0));
    return 0;
  }
  email_translations *t = reader->translations;
  switch (id) {
    case 1: t->subject = apr_pstrdup(row->pool, text); break;
    case 2: t->critical = apr_pstrdup(row->pool, text); break;
    case 3: t->warning = apr_pstrdup(row->pool, text); break;
    case 4: t->info = apr_pstrdup(row->pool, text); break;
    default: log_warning("Unexpected phrase ID %d returned in %s\n", id, kTranslationsFn); break;
  }
  return 0;
}

int compose_email_body(apr_file_t *file, const char *recipient,
                       const email_translations *translations, monitor_db *db) {
  const char *escaped = escaped_recipient(db, recipient);
  int taken = monitor_exec(db, apr_psprintf(db->task_pool, kTakeRecipientRows, escaped));
  if (taken < 0) return -1;
  if (taken == 0) log_fatal("No email alerts found for '%s'\n", recipient);

  section_writer w{file, translations, 0, false, 0};
  monitor_select(db, &w, apr_psprintf(db->task_pool, kSectionsQuery, escaped), write_section_row);
  return taken;
}

int run_mailsend(const char *subject, const email_settings *settings, const char *recipient,
                 apr_file_t *file) {
  apr_pool_t *pool = nullptr;
  apr_status_t rv = apr_pool_create(&pool, nullptr);
  if (rv != APR_SUCCESS) fatal_status(rv);
  apr_off_t start = 0;
  rv = apr_file_seek(file, APR_SET, &start);
  if (rv != APR_SUCCESS) fatal_status(rv);
  if (subject == nullptr) log_fatal("Unknown e-mail subject\n");
  if (recipient == nullptr) log_fatal("Unknown e-mail receiver\n");

  apr_array_header_t *args = apr_array_make(pool, 24, sizeof(const char *));
  auto add = [args](const char *a) { APR_ARRAY_PUSH(args, const char *) = a; };
  add(kMailerProgram);
  add("-smtp");
  add(settings->smtp_server);
  if (settings->smtp_port != 0) {
    add("-port");
    add(apr_psprintf(pool, "%d", settings->smtp_port));
  }
  add("+bc");
  add("+cc");
  add("-f");
  add(settings->from_address);
  add("-t");
  add(recipient);
  add("-sub");
  add(subject);
  if (settings->auth_user != nullptr) {
    // The password goes through the environment: a command line is readable
    // by every local user.
    add("-user");
    add(settings->auth_user);
    add("-auth");
  }
  if (settings->use_tls != 0) add("-starttls");
  add("-ct");
  add(kContentType);
  add("-te");
  add(kTransferEncoding);
  add(nullptr);
  const char *const *argv = reinterpret_cast<const char *const *>(args->elts);

  for (int i = 0; argv[i] != nullptr; ++i) {
    log_debug("mailsend argv[%d] = '%s'\n", i, argv[i]);
    if (std::strstr(argv[i], "-pass") != nullptr && argv[i + 1] != nullptr) {
      ++i;
      log_debug("mailsend argv[%d] = <password not shown>\n", i);
    }
  }

  int result = -1;
  apr_file_t *capture = make_unlinked_temp_file(pool, "mailsend-out");
  apr_procattr_t *attr = nullptr;
  apr_proc_t proc;
  const char *failure = nullptr;
  if ((rv = apr_procattr_create(&attr, pool)) != APR_SUCCESS ||
      (rv = apr_procattr_cmdtype_set(attr, APR_PROGRAM_PATH)) != APR_SUCCESS ||
      (rv = apr_procattr_child_in_set(attr, file, nullptr)) != APR_SUCCESS ||
      (rv = apr_procattr_child_out_set(attr, capture, nullptr)) != APR_SUCCESS ||
      (rv = apr_procattr_child_err_set(attr, capture, nullptr)) != APR_SUCCESS ||
      (rv = apr_procattr_child_errfn_set(attr, report_exec_failure)) != APR_SUCCESS) {
    failure = "cannot prepare the mailer process";
  } else {
    // Only the child needs the password; the daemon's environment holds it
    // just for the moment of the start.
    if (settings->auth_user != nullptr && settings->auth_password != nullptr) {
      apr_env_set(kPasswordVariable, settings->auth_password, pool);
    } else {
      apr_env_delete(kPasswordVariable, pool);
    }
    rv = apr_proc_create(&proc, kMailerProgram, argv, nullptr, attr, pool);
    apr_env_delete(kPasswordVariable, pool);
    if (rv != APR_SUCCESS) failure = "cannot start mailsend";
  }
  if (failure != nullptr) {
    char err[1024];
    log_error("Sending email to %s failed: %s: %s\n", recipient, failure,
              apr_error_text(rv, err, sizeof(err)));
    apr_pool_destroy(pool);
    return -1;
  }

  int limit = mailer_time_limit();
  apr_interval_time_t deadline = monotonic_now() + apr_time_from_sec(limit);
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_interval_time_t nap = apr_time_from_msec(5);
  bool killed = false;
  while ((rv = apr_proc_wait(&proc, &code, &why, APR_NOWAIT)) == APR_CHILD_NOTDONE) {
    if (monotonic_now() >= deadline) {
      apr_proc_kill(&proc, SIGKILL);
      rv = apr_proc_wait(&proc, &code, &why, APR_WAIT);
      killed = true;
      break;
    }
    apr_sleep(nap);
    if (nap < apr_time_from_msec(100)) nap *= 2;
  }
  const char *output = read_capture(pool, capture);
  if (killed) {
    log_error("Sending email to %s failed: mailsend did not finish within %d seconds and was "
              "killed%s%s\n",
              recipient, limit, *output ? ": " : "", output);
  } else if (rv != APR_CHILD_DONE) {
    char err[1024];
    log_error("Sending email to %s failed: cannot wait for mailsend: %s\n", recipient,
              apr_error_text(rv, err, sizeof(err)));
  } else if (why != APR_PROC_EXIT) {
    log_error("Sending email to %s failed: mailsend ended by signal %d%s%s\n", recipient, code,
              *output ? ": " : "", output);
  } else if (code != 0) {
    log_error("Sending email to %s failed: mailsend exited with status %d%s%s\n", recipient, code,
              *output ? ": " : "", output);
  } else {
    if (*output) log_debug("mailsend: %s\n", output);
    result = 0;
  }
  apr_file_close(capture);
  apr_pool_destroy(pool);
  return result;
}

int send_email_to(monitor_db *db, const char *recipient) {
  apr_pool_t *pool = nullptr;
  apr_status_t rv = apr_pool_create(&pool, nullptr);
  if (rv != APR_SUCCESS) fatal_status(rv);
  email_settings settings{};
  settings.pool = pool;
  monitor_select(db, &settings, kSettingsQuery, read_setting);
  if (const char *missing = missing_setting(settings)) {
    if (std::strcmp(missing, "AuthPassword") == 0) {
      log_error("No e-mail sent: AuthUser is set but AuthPassword is missing in SystemSettings; "
                "messages stay queued\n");
    } else {
      log_error("No e-mail sent: %s is missing in SystemSettings; messages stay queued\n",
                missing);
    }
    apr_pool_destroy(pool);
    return kSendImpossible;
  }

  apr_file_t *body = make_unlinked_temp_file(pool, kMailerProgram);

  email_translations translations{kDefaultSubject, kDefaultCritical, kDefaultWarning,
                                  kDefaultInfo};
  email_translation_reader reader{&translations, db};
  if (monitor_select(db, &reader, kTranslationsQuery, __email_get_translations) != 0) {
    log_warning("Unable to retrieve translations for alert notification email, will use "
                "English defaults\n");
  }

  int taken = compose_email_body(body, recipient, &translations, db);
  if (taken < 0) {
    apr_file_close(body);
    apr_pool_destroy(pool);
    return -1;
  }
  const char *subject = encode_subject(db->task_pool, translations.subject);
  const char *to = escaped_recipient(db, recipient);
  // The lease must outlast the mailer's run: a monitor taking over meanwhile
  // would put these rows back and send them again.
  if (!lease_extend(db, mailer_time_limit())) {
    // Result ignored: rows left in state 2 are put back by the next pass.
    monitor_exec(db, apr_psprintf(db->task_pool, kReturnRecipientRows, to));
    apr_file_close(body);
    apr_pool_destroy(pool);
    return kStopPass;
  }
  log_notice("Sending email to %s\n", recipient);
  int result = run_mailsend(subject, &settings, recipient, body);
  monitor_count(result == 0 ? monitor_counter::emails_sent : monitor_counter::emails_failed);
  if (result == 0) {
    int deleted = monitor_exec(db, apr_psprintf(db->task_pool, kDeleteSent, to));
    if (deleted == 0) log_fatal("Email body generated, alerts missing?\n");
    if (deleted < 0) {
      // Sent, but still in state 2: the next pass puts the rows back and sends
      // them again, to this list only; no other list is served before that.
      log_error("The sent messages for %s could not be removed from the queue; no more e-mail "
                "in this pass\n",
                recipient);
      result = kStopPass;
    } else {
      monitor_exec(db, apr_psprintf(db->task_pool, kClearFailures, to));
    }
  } else if (monitor_exec(db, apr_psprintf(db->task_pool, kReturnRecipientRows, to)) >= 0) {
    log_error("%d queued messages for %s kept for the next pass\n", taken, recipient);
    if (count_failure(db, recipient)) result = kSetAside;
  } else {
    log_error("Could not put the messages for %s back in the queue (the next pass does); no "
              "more e-mail in this pass\n",
              recipient);
    result = kStopPass;
  }
  apr_file_close(body);
  apr_pool_destroy(pool);
  return result;
}

int email_sender(monitor_db *db) {
  if (monitor_connect(db) != 0) return -1;
  // Rows still in state 2 from an earlier pass would go into no e-mail:
  // without them back in state 1, the pass would not start.
  if (monitor_exec(db, kReturnToClaimed) < 0) {
    log_error("Could not put back the messages of an unfinished e-mail; no e-mail in this pass\n");
    monitor_close(db);
    return 0;
  }
  monitor_exec(db, kClaimMessages);
  drop_unaddressed(db);

  apr_array_header_t *failed = apr_array_make(db->task_pool, kMaxEmailsPerPass,
                                              sizeof(const char *));
  for (int i = 0; i < kMaxEmailsPerPass; ++i) {
    // A stop request ends the pass between e-mails, never inside one.
    if (stop_requested()) {
      log_info("Stop requested: the remaining e-mails wait for the next start\n");
      break;
    }
    next_recipient next{false, nullptr};
    if (monitor_select(db, &next, recipient_query(db, failed), read_recipient) != 0) break;
    if (!next.found || next.to == nullptr || *next.to == '\0') break;
    int rv = send_email_to(db, next.to);
    if (rv == kSendImpossible || rv == kStopPass) break;
    if (rv != 0) APR_ARRAY_PUSH(failed, const char *) = next.to;
  }
  apr_int32_t waiting = 0;
  monitor_select(db, &waiting, kWaitingLists, monitor_read_int);
  if (waiting > 0) log_info("%d recipient lists wait after repeated failures\n", waiting);
  monitor_close(db);
  return 0;
}
