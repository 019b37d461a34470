// A check of what a statement looks like outside its literals, for the
// fuzz targets that drive the heartbeat code: input that reaches a statement
// must stay inside a quoted literal, so the text outside literals holds only
// what the fixed statement formats hold.
#pragma once

#include <string>

namespace zelk_fuzz {

// Returns the empty text when `sql` is well shaped, else what is wrong:
// a literal ('...', "..." or `...`, with the server's backslash escapes and
// doubled quotes) left open, or outside the literals a byte no statement
// format contains there (';', '#', '\\', NUL, control or non-ASCII bytes) or
// a comment opener ("--", "/*").
std::string sql_shape_error(const std::string &sql);

// The statement with the contents of every literal left out, e.g.
// "SELECT id FROM T WHERE a=''".
std::string sql_skeleton(const std::string &sql);

}  // namespace zelk_fuzz
