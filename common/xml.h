// Lookups over the parsed heartbeat. Names are compared exactly, byte for
// byte, ignoring namespaces.
#pragma once

#include <apr_buckets.h>
#include <apr_pools.h>
#include <apr_xml.h>
#include <cstddef>

// First element among `elem` and its following siblings named `name`, or null.
// Never descends: pass a parent's first_child to search its children.
const apr_xml_elem *xml_find_child(const apr_xml_elem *elem, const char *name);

// Value of the element's first attribute named `name`, or null. The text
// belongs to the document.
const char *xml_attr(const apr_xml_elem *elem, const char *name);

// Empties `dest`, then copies the attribute's value into it. A value that does
// not fit is cut to capacity - 1 bytes; nothing is written past the buffer.
void xml_attr_copy(char *dest, size_t capacity, const apr_xml_elem *elem, const char *name);

// Like xml_attr_copy, but a value that does not fit is not cut: `dest` stays
// empty and the result is false. True when the value was copied or is absent.
// For values such as MAC addresses, where a cut value would name another thing.
bool xml_attr_copy_whole(char *dest, size_t capacity, const apr_xml_elem *elem,
                         const char *name);

// The element's own character data: null without chunks, the chunk itself
// when there is one, otherwise the chunks joined into a new string from `pool`.
const char *xml_text(apr_pool_t *pool, const apr_xml_elem *elem);

// `text` made safe for the reply document: &, < and > become entity
// references, and " too for a quoted attribute value (`attribute`). Returns
// `text` itself when nothing needs quoting; null stays null.
const char *xml_quote(apr_pool_t *pool, const char *text, bool attribute);

// What went wrong while a brigade was parsed, for the caller's log.
enum class xml_parse_error {
  bucket_read,  // a bucket could not be read: apr_strerror's text
  parser,       // the parser refused the text: its own message
};

// Hooks of xml_parse_brigade; each may be null.
struct xml_parse_hooks {
  void *baton;
  // Sees each chunk of data before it is fed (for a debug log).
  void (*on_chunk)(void *baton, const char *data, apr_size_t len);
  // Told each failure with its text, in order (a refused chunk is told, and
  // then the end of the parse that fails because of it).
  void (*on_error)(void *baton, xml_parse_error kind, const char *text);
};

// Feeds the data buckets of `bb` (up to an EOS bucket; metadata skipped) to
// a new parser from `pool` and ends the parse. Returns 0 with *doc set (from
// `pool`), or the failing status with *doc null. Reads stop at the first
// failure. Thread-safe for distinct brigades and pools.
apr_status_t xml_parse_brigade(apr_pool_t *pool, apr_bucket_brigade *bb, apr_xml_doc **doc,
                               const xml_parse_hooks &hooks);
