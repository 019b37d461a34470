// Queue format and writer tests.
#include <gtest/gtest.h>
