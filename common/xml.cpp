/*
 * Searches the sibling and attribute lists of a parsed APR XML tree, and builds such a tree from a
 * bucket brigade. Lookups return pointers into the document, so a result must not outlive the pool
 * of that document. The parse feeds one bucket after another and reports failures through the
 * hooks as they occur, while the closing call on the parser decides the status.
 */
#include "xml.h"

#include <apr_strings.h>

#include <cstring>

const apr_xml_elem *xml_find_child(const apr_xml_elem *elem, const char *name) {
  for (; elem; elem = elem->next)
    if (elem->name && strcmp(elem->name, name) == 0) return elem;
  return nullptr;
}

const char *xml_attr(const apr_xml_elem *elem, const char *name) {
  if (!elem) return nullptr;
  for (const apr_xml_attr *a = elem->attr; a; a = a->next)
    if (a->name && strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

void xml_attr_copy(char *dest, size_t capacity, const apr_xml_elem *elem, const char *name) {
  if (!dest || capacity == 0) return;
  dest[0] = '\0';
  const char *v = xml_attr(elem, name);
  if (v) apr_cpystrn(dest, v, capacity);
}

bool xml_attr_copy_whole(char *dest, size_t capacity, const apr_xml_elem *elem,
                         const char *name) {
  if (!dest || capacity == 0) return false;
  dest[0] = '\0';
  const char *v = xml_attr(elem, name);
  // An absent attribute counts as success with an empty dest, so a caller that needs the value
  // must also test for emptiness.
  if (!v) return true;
  // Equality is refused because the terminating zero needs a byte: with capacity 128, 127 bytes
  // fit and 128 do not.
  if (strlen(v) >= capacity) return false;
  memcpy(dest, v, strlen(v) + 1);
  return true;
}

const char *xml_text(apr_pool_t *pool, const apr_xml_elem *elem) {
  if (!elem) return nullptr;
  // APR keeps here the text before the first child element; text after a child hangs on that child
  // and is not included.
  const apr_text *first = elem->first_cdata.first;
  if (!first) return nullptr;
  if (!first->next) return first->text;
  size_t len = 0;
  for (const apr_text *t = first; t; t = t->next) len += strlen(t->text);
  char *out = static_cast<char *>(apr_palloc(pool, len + 1));
  char *p = out;
  for (const apr_text *t = first; t; t = t->next) {
    size_t n = strlen(t->text);
    memcpy(p, t->text, n);
    p += n;
  }
  *p = '\0';
  return out;
}

const char *xml_quote(apr_pool_t *pool, const char *text, bool attribute) {
  return text ? apr_xml_quote_string(pool, text, attribute ? 1 : 0) : nullptr;
}

apr_status_t xml_parse_brigade(apr_pool_t *pool, apr_bucket_brigade *bb, apr_xml_doc **doc,
                               const xml_parse_hooks &hooks) {
  *doc = nullptr;
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  if (!parser) return APR_ENOMEM;
  char error[256];
  auto tell = [&](xml_parse_error kind, const char *text) {
    if (hooks.on_error) hooks.on_error(hooks.baton, kind, text);
  };
  for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
       b = APR_BUCKET_NEXT(b)) {
    if (APR_BUCKET_IS_EOS(b)) break;
    if (APR_BUCKET_IS_METADATA(b)) continue;
    const char *data = nullptr;
    apr_size_t len = 0;
    // Reading may split a bucket and insert the remainder after it, so the loop must take the next
    // bucket only once this is done.
    apr_status_t rv = apr_bucket_read(b, &data, &len, APR_BLOCK_READ);
    if (rv != APR_SUCCESS) {
      tell(xml_parse_error::bucket_read, apr_strerror(rv, error, sizeof error));
      break;
    }
    if (hooks.on_chunk) hooks.on_chunk(hooks.baton, data, len);
    if (apr_xml_parser_feed(parser, data, len) != APR_SUCCESS) {
      tell(xml_parse_error::parser, apr_xml_parser_geterror(parser, error, sizeof error));
      break;
    }
  }
  apr_status_t rv = apr_xml_parser_done(parser, doc);
  if (rv != APR_SUCCESS) {
    *doc = nullptr;
    tell(xml_parse_error::parser, apr_xml_parser_geterror(parser, error, sizeof error));
  }
  return rv;
}
