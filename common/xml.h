// Lookups over the parsed heartbeat. Names are compared exactly, byte for
// byte, ignoring namespaces.
#pragma once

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
