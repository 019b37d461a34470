/*
 * Parses a reply into an APR XML tree and classifies it stage by stage: XML, root name, version,
 * then child elements. The result starts out invalid, so an early return sets only the problem
 * text, and kind changes just at the two exits that accept a reply. The tree lives in the caller's
 * scratch pool while the result holds its own string copies, so the pool may be cleared
 * afterwards.
 */
#include "reply_check.h"

#include <apr_xml.h>

#include <cstring>

namespace zelk_bench {

namespace {

const char *attr(const apr_xml_elem *e, const char *name) {
  for (const apr_xml_attr *a = e->attr; a; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// Takes just the first piece of text before any child element; the parser may deliver a longer
// text in several pieces.
std::string first_text(const apr_xml_elem *e) {
  return e->first_cdata.first ? e->first_cdata.first->text : "";
}

}  // namespace

reply_info check_reply(apr_pool_t *scratch, const char *data, size_t len) {
  reply_info info;
  apr_xml_parser *parser = apr_xml_parser_create(scratch);
  apr_xml_doc *doc = nullptr;
  if (!parser) {
    info.problem = "cannot make an XML parser";
    return info;
  }
  if (apr_xml_parser_feed(parser, data, len) != APR_SUCCESS ||
      apr_xml_parser_done(parser, &doc) != APR_SUCCESS || !doc || !doc->root) {
    char buf[256];
    info.problem = std::string("not XML: ") + apr_xml_parser_geterror(parser, buf, sizeof buf);
    return info;
  }
  const apr_xml_elem *root = doc->root;
  if (strcmp(root->name, "heartbeat-reply") != 0) {
    info.problem = std::string("root element ") + root->name;
    return info;
  }
  const char *version = attr(root, "version");
  if (!version || strcmp(version, "2") != 0) {
    info.problem = "version is not 2";
    return info;
  }
  bool interval = false;
  const apr_xml_elem *errors = nullptr;
  for (const apr_xml_elem *c = root->first_child; c; c = c->next) {
    if (strcmp(c->name, "heartbeat-interval") == 0) {
      interval = true;
    } else if (strcmp(c->name, "errors") == 0) {
      errors = c;
    } else if (strcmp(c->name, "task") == 0) {
      const char *id = attr(c, "id");
      const char *type = attr(c, "type");
      if (id && type) info.tasks.push_back({id, type});
    } else if (strcmp(c->name, "mappings") == 0) {
      info.mappings = true;
    } else if (strcmp(c->name, "devices") == 0) {
      info.devices = true;
    }
  }
  // Tested before the interval, because an error reply is accepted without one; tasks collected so
  // far are dropped.
  if (errors) {
    info.kind = reply_kind::error_reply;
    info.tasks.clear();
    if (errors->first_child) info.problem = first_text(errors->first_child);
    return info;
  }
  if (!interval) {
    info.problem = "no heartbeat-interval";
    return info;
  }
  info.kind = reply_kind::normal;
  return info;
}

}  // namespace zelk_bench
