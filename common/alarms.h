// Alarm ingestion: the message of a reported alarm and its templates.
// collect_alarms itself is declared with the other sections in sections.h.
#pragma once

#include <apr_tables.h>
#include <apr_xml.h>

#include "hb_context.h"

// Size of the message buffer of one alarm; a message holds at most one byte
// less, cut at the last whole UTF-8 character.
constexpr apr_size_t kAlarmMessageSize = 256;

// Fills `buf` (of `size` bytes) with the message of the alarm element `alarm`
// whose id is `alarm_id`: the system language's template for the id and the
// value (three decimals), else for the id alone, else the "*" template,
// expanded with ifname, value, peermac and cdata; without any template, a
// message composed of the alarm's data. Returns 0 when `buf` holds the
// message, -1 when no buffer was given or the templates could not be loaded
// (the buffer is then left as it was). Called inside collect_alarms it uses
// the templates that call has loaded; elsewhere it loads them itself.
int build_alarm_message(hb_context *ctx, const apr_xml_elem *alarm, const char *alarm_id,
                        char *buf, apr_size_t size);

// Loads the message templates of the system language into a new table from
// ctx->pool, keyed "id:value" (value with three decimals), "id" (template for
// any value) and "*" (the "custom-oid" template). Returns 0 with *templates
// set, or APR_EGENERAL after logging the cause.
apr_status_t load_alarm_templates(hb_context *ctx, apr_table_t **templates);
