// Included before every source of the fuzz build. APR's headers compute
// member offsets in C++ through a null pointer, which clang's
// UndefinedBehaviorSanitizer reports at every bucket-brigade and ring macro;
// the standard offsetof gives the same values without that.
#pragma once

#include <apr_general.h>

#include <cstddef>

#undef APR_OFFSETOF
#define APR_OFFSETOF(s_type, field) offsetof(s_type, field)
