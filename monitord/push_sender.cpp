// Push sender pass and the Google Cloud Messaging handler.
#include "push_sender.h"

#include <apr_strings.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "console_log.h"
#include "lease.h"
#include "monitor_loop.h"
#include "monitor_tasks.h"
#include "monitor_metrics.h"

namespace {

constexpr char kKeyQuery[] =
    "SELECT SystemSettings.value FROM SystemSettings WHERE SystemSettings.key = 'GoogleCMAPIKey'";

// One row per queued notification and registered device: a recipient with two devices yields two
// rows with the same id, and one without devices yields none, so that notification stays queued.
// The column order is the one read_notification relies on.
constexpr char kNotificationQuery[] =
    "SELECT NotificationQueue.id, NotificationQueue.subjectType, NotificationQueue.subjectId, "
    "NotificationQueue.subjectName, NotificationQueue.subjectChange, "
    "NotificationReceivers.receiverToken, NotificationReceivers.serviceId, "
    "NotificationServices.senderToken\n"
    "FROM NotificationQueue JOIN NotificationReceivers ON NotificationQueue.recipientId = "
    "NotificationReceivers.userId JOIN NotificationServices ON NotificationReceivers.serviceId = "
    "NotificationServices.id";

// The id must already be escaped for the connection, since it lands between quotes.
constexpr char kDeleteFormat[] = "DELETE FROM NotificationQueue WHERE id='%s'";

// Compared as a whole value, so an answer typed plain "application/json" counts as a failure.
constexpr char kJsonContentType[] = "application/json; charset=UTF-8";
// Searched for as text in the answer. Each request names one device, so its failure count is 0 or
// 1.
constexpr char kReportedFailure[] = "\"failure\":1";
constexpr apr_size_t kResponseCapacity = 16384;
constexpr long kConnectTimeoutSeconds = 10;
// Covers the whole transfer, connecting included. push_sender also extends the lease by this much
// before each request, so both change together.
constexpr long kRequestTimeoutSeconds = 30;

// The answer of one request; data holds one more byte for the final NUL.
struct push_response {
  char data[kResponseCapacity + 1];
  apr_size_t capacity;
  apr_size_t size;
};

struct curl_easy_deleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct curl_slist_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

// Owner of a pool the sender creates for one request.
class owned_pool {
 public:
  explicit owned_pool(apr_pool_t *pool) : pool_(pool) {}
  ~owned_pool() {
    if (pool_) apr_pool_destroy(pool_);
  }
  // A second owner of the same pool would destroy it twice.
  owned_pool(const owned_pool &) = delete;
  owned_pool &operator=(const owned_pool &) = delete;
  apr_pool_t *get() const { return pool_; }

 private:
  apr_pool_t *pool_;
};

// libcurl write callback: takes nothing (which aborts the transfer) once the
// answer would exceed the buffer.
extern "C" size_t collect_response(char *data, size_t size, size_t count, void *userdata) {
  auto *response = static_cast<push_response *>(userdata);
  // libcurl may deliver one answer in several pieces, none NUL-terminated, so each is appended at
  // `size`. With 16000 bytes held, a piece of 384 still fits (16384), while one of 385 is refused.
  size_t length = size * count;
  if (response->size + length > response->capacity) return 0;
  memcpy(response->data + response->size, data, length);
  response->size += length;
  return length;
}

// libcurl debug callback, used instead of its own verbose output on standard
// error: the protocol trace goes to the debug log, without the service key.
extern "C" int trace_request(CURL *, curl_infotype type, char *data, size_t size, void *) {
  const char *prefix;
  switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    // Bodies are skipped here because gcm_send logs the request and the answer itself; raw TLS
    // data is dropped too.
    default: return 0;
  }
  std::string_view text(data, size);
  // One call can carry a whole block of headers, so it is split and logged line by line. The data
  // has no final NUL, hence the explicit lengths throughout.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line that ends a header block is empty once its CR is removed, and is not logged.
    if (line.empty()) continue;
    constexpr std::string_view kAuthorization = "Authorization:";
    // The size test comes first so that the comparison cannot run past a short line. Letter case
    // is ignored because header names are case-insensitive.
    if (line.size() >= kAuthorization.size() &&
        strncasecmp(line.data(), kAuthorization.data(), kAuthorization.size()) == 0)
      line = "Authorization: (not shown)";
    log_debug("%s%.*s\n", prefix, static_cast<int>(line.size()), line.data());
  }
  return 0;
}

// Appends `value` with its surrounding quotes; null gives an empty string. Bytes from 0x20 up,
// UTF-8 sequences included, pass through unchanged except for the quote and the backslash.
void append_json_string(std::string &out, const char *value) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char *p = value ? value : ""; *p; ++p) {
    // Without the cast, a UTF-8 byte such as 0xC3 could be negative where char is signed and would
    // be taken for a control character below.
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

constexpr char kNoKeyMessage[] = "Could not retrieve Google Cloud Messaging API key from database\n";

struct key_reader {
  push_context *context;
  int reported;  // the key's absence is already logged
};

// Last row wins; a NULL value leaves the pass without a key.
int read_service_key(void *ctx, monitor_row *row) {
  auto *reader = static_cast<key_reader *>(ctx);
  push_context *context = reader->context;
  const char *value = apr_dbd_get_entry(row->driver, row->row, 0);
  if (!value) {
    context->service_key = nullptr;
    log_error("%s", kNoKeyMessage);
    reader->reported = 1;
    return 1;  // the rest of the result is released by monitor_select
  }
  // Copied into the pass pool because the entry belongs to the result row, while gcm_send needs
  // the key for the whole pass.
  context->service_key = apr_pstrdup(context->pool, value);
  if (!context->service_key) {
    log_error("Could not copy Google Cloud Messaging API key: out of memory\n");
    reader->reported = 1;
    return 1;
  }
  return 0;
}

int read_notification(void *ctx, monitor_row *row) {
  auto *context = static_cast<push_context *>(ctx);
  auto *record = static_cast<push_notification *>(
      apr_pcalloc(context->pool, sizeof(push_notification)));
  if (!record) {
    log_error("Could not allocate memory for push notification record\n");
    return 1;
  }
  // The numbers are positions in the SELECT list of kNotificationQuery; change both together.
  // apr_pstrdup returns null for null, which keeps SQL NULL distinct from an empty text.
  auto column = [&](int col) {
    return apr_pstrdup(context->pool, apr_dbd_get_entry(row->driver, row->row, col));
  };
  record->id = column(0);
  record->subject_type = column(1);
  record->subject_id = column(2);
  record->subject_name = column(3);
  record->subject_change = column(4);
  record->receiver_token = column(5);
  record->service_id = column(6);
  record->sender_token = column(7);
  // Put in front of the list, so rows A, B, C are sent as C, B, A.
  record->next = context->first;
  context->first = record;
  return 0;
}

}  // namespace

const push_handler push_handlers[] = {
    {"GCM", gcm_send},
};
// Follows the table, so a new service needs only its row above.
const int push_handler_count = sizeof(push_handlers) / sizeof(push_handlers[0]);

// For token "t1", type "host", id "7", name "web" and change "down" the result is
// {"registration_ids":["t1"],"collapse_key":"host_7","data":{"Type":"host","Id":"7","Name":"web","Change":"down"}}.
const char *gcm_request_body(apr_pool_t *pool, const push_notification *record) {
  std::string body = "{\"registration_ids\":[";
  append_json_string(body, record->receiver_token);
  body += "],\"collapse_key\":";
  // A std::string cannot be built from null, so absent parts count as empty; with both absent the
  // key is "_".
  std::string collapse_key = record->subject_type ? record->subject_type : "";
  collapse_key += '_';
  collapse_key += record->subject_id ? record->subject_id : "";
  append_json_string(body, collapse_key.c_str());
  body += ",\"data\":{\"Type\":";
  append_json_string(body, record->subject_type);
  body += ",\"Id\":";
  append_json_string(body, record->subject_id);
  body += ",\"Name\":";
  append_json_string(body, record->subject_name);
  body += ",\"Change\":";
  append_json_string(body, record->subject_change);
  body += "}}";
  // The copy outlives the local string and ends with a NUL, which gcm_send needs to pass it to
  // libcurl without a length.
  return apr_pstrmemdup(pool, body.data(), body.size());
}

apr_status_t find_push_handler(push_context *context, push_notification *record) {
  for (int i = 0; i < push_handler_count; ++i) {
    // A null service id matches no handler, so strcmp never sees it.
    if (record->service_id && strcmp(record->service_id, push_handlers[i].service_id) == 0)
      return push_handlers[i].send(context, record);
  }
  log_warning("Could not find handler for push notification service \"%s\"\n",
              record->service_id);
  return APR_NOTFOUND;
}

apr_status_t gcm_send(push_context *context, push_notification *record) {
  apr_pool_t *raw_pool = nullptr;
  if (apr_pool_create(&raw_pool, context->pool) != APR_SUCCESS) return APR_ENOMEM;
  // Declared before the curl handle so that it is destroyed after it: the handle keeps pointers to
  // the body, error buffer and answer in this pool.
  owned_pool pool(raw_pool);

  curl_easy_ptr curl(curl_easy_init());
  if (!curl) {
    log_error("POST request to GCM server failed: %s\n", "cannot create a request handle");
    return APR_EGENERAL;
  }
  curl_slist_ptr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_slist *with_key = nullptr;
  if (headers) {
    // Appending to an existing list returns the same head, so `headers` still owns everything and
    // `with_key` only tells whether the append worked. On failure the old list is left intact and
    // freed by `headers`.
    with_key = curl_slist_append(
        headers.get(), apr_psprintf(pool.get(), "Authorization: key=%s", context->service_key));
  }
  if (!with_key) {
    log_error("POST request to GCM server failed: %s\n", "cannot build the request headers");
    return APR_EGENERAL;
  }

  const char *body = gcm_request_body(pool.get(), record);
  log_debug("GCM notification request: %s\n", body);

  // Zeroed so that an empty text after a failed transfer means libcurl wrote no detail, and its
  // general message is logged instead.
  auto *error_text = static_cast<char *>(apr_pcalloc(pool.get(), CURL_ERROR_SIZE));
  auto *response = static_cast<push_response *>(apr_palloc(pool.get(), sizeof(push_response)));
  response->capacity = kResponseCapacity;
  response->size = 0;

  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, context->url);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy this text and measures it with strlen, so it must stay in place until
  // the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
  // A redirect therefore arrives as a status other than 200 and fails below, and the key is not
  // sent on to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (context->ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, context->ca_file);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  // Time limits without SIGALRM; SIGPIPE is ignored by the daemon.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_response);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, response);
  if (log_threshold >= LOG_DEBUG) {
    // libcurl calls the trace function only with CURLOPT_VERBOSE on, so the two options belong
    // together.
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, trace_request);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    log_error("POST request to GCM server failed: %s\n",
              *error_text ? error_text : curl_easy_strerror(code));
    return APR_EGENERAL;
  }
  // CURLE_OK only means that an answer arrived: a 401 or 500 gets this far as well, so the status
  // is checked separately.
  long http_status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http_status);
  if (http_status != 200) {
    log_error("GCM server response HTTP status is not 200: %ld\n", http_status);
    return APR_EGENERAL;
  }
  const char *content_type = nullptr;
  // The text belongs to the curl handle and must not be freed; it is null when the answer had no
  // such header.
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  if (!content_type || apr_strnatcasecmp(content_type, kJsonContentType) != 0) {
    log_error("GCM server response is not JSON: %s\n", content_type ? content_type : "");
    return APR_EGENERAL;
  }
  // `size` is at most 16384, the index of the extra byte, so the terminator always fits.
  response->data[response->size] = '\0';
  log_debug("GCM server response: %s\n", response->data);
  if (strstr(response->data, kReportedFailure)) {
    log_error("GCM server reports failure: %s\n", response->data);
    return APR_EGENERAL;
  }
  return 0;
}

// Reads the key, then all notifications into memory, and only then sends them, so the DELETEs run
// after the query has been read through.
int push_sender(monitor_db *db) {
  if (monitor_connect(db) != 0) return -1;
  int status = 0;
  apr_pool_t *pass_pool = nullptr;
  apr_status_t rv = apr_pool_create(&pass_pool, db->pool);
  if (rv != APR_SUCCESS) {
    pass_pool = nullptr;
    status = rv;
  } else {
    // Positional values: pool, key, first record, URL, CA file, in the order of the push_context
    // fields.
    push_context context{pass_pool, nullptr, nullptr, db->push_url, db->push_ca_file};
    key_reader reader{&context, 0};
    if (monitor_select(db, &reader, kKeyQuery, read_service_key) != 0) {
      status = -1;
    } else if (!context.service_key) {
      // Nothing leaves without a key: the service would refuse every request.
      if (!reader.reported) log_error("%s", kNoKeyMessage);
      status = -1;
    } else if (monitor_select(db, &context, kNotificationQuery, read_notification) != 0) {
      status = -1;
    } else {
      // Two devices of one notification are two records with the same id. If the first succeeds,
      // the second is still tried from memory although the row is gone; if the first fails and the
      // second succeeds, the row is deleted and the first device gets no retry.
      for (push_notification *record = context.first; record; record = record->next) {
        // A stop request ends the pass between two records; the rest stay
        // queued for the next start.
        if (stop_requested()) {
          log_info("Stop requested: the remaining push notifications wait for the next start\n");
          break;
        }
        // Asked before every record because one request may last the full 30 seconds. When
        // refused, the pass ends before this record is sent, and its row stays queued.
        if (!lease_extend(db, kRequestTimeoutSeconds)) break;
        status = find_push_handler(&context, record);
        monitor_count(status == 0 ? monitor_counter::pushes_sent : monitor_counter::pushes_failed);
        // The row is kept, so the next pass tries again unless another device of the same
        // notification succeeds.
        if (status != 0) continue;
        const char *id = apr_dbd_escape(db->driver, pass_pool, record->id ? record->id : "",
                                        db->handle);
        // The delivery is already counted as sent. If the DELETE fails, the row remains and the
        // next pass delivers it again.
        if (monitor_exec(db, apr_psprintf(pass_pool, kDeleteFormat, id)) == -1) {
          log_error("Could not delete notification from the database queue\n");
          status = APR_EGENERAL;
        }
      }
    }
  }
  // Frees the key, the records and the SQL texts together. Every path after a successful connect
  // ends here, so the connection is closed exactly once.
  if (pass_pool) apr_pool_destroy(pass_pool);
  monitor_close(db);
  return status;
}
