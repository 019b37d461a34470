#include <gtest/gtest.h>

#include "httpd.h"
#include "test_db.h"

using namespace zelk_test;

TEST(Smoke, Starts) {
  TestDatabase db;
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(), "<heartbeat version=\"2\"><mac-address>aa</mac-address></heartbeat>");
  EXPECT_EQ(r.status, 200);
  std::cout << r.body << "\n---\n" << web.error_log();
}
