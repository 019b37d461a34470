#include "alerts.h"

int alerts_manager(monitor_db *) { return 0; }
int queue_alert_emails(monitor_db *) { return 0; }
email_template *fetch_email_template(monitor_db *, apr_pool_t *) { return nullptr; }
