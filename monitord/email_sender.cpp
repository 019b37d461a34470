#include "email_sender.h"

int email_sender(monitor_db *) { return 0; }
int send_email_to(monitor_db *, const char *) { return -1; }
int compose_email_body(apr_file_t *, const char *, const email_translations *, monitor_db *) {
  return -1;
}
int __email_get_translations(void *, monitor_row *) { return 0; }
const char *encode_subject(apr_pool_t *, const char *subject) { return subject; }
int run_mailsend(const char *, const email_settings *, const char *, apr_file_t *) { return -1; }
