// The database gate on its own: places are limited, handed out in arrival
// order, and come back when a process holding them dies.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <apr_general.h>

#include "db_gate.h"

namespace {

// Each test builds its own gate through make(), allocated from a pool that TearDown destroys.
class DbGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static makes apr_initialize run once per process; later tests reuse its stored result.
    static const bool initialized = apr_initialize() == APR_SUCCESS;
    ASSERT_TRUE(initialized);
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  }
  void TearDown() override { apr_pool_destroy(pool); }
  void make(int places) {
    ASSERT_EQ(create_db_gate(&gate, places, pool, getuid(), getgid()), APR_SUCCESS);
  }
  apr_pool_t *pool = nullptr;
  db_gate *gate = nullptr;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(DbGate, WithoutALimitEveryoneGoesIn) {
  make(0);
  EXPECT_EQ(gate, nullptr);
  // With 0 places create_db_gate succeeds but leaves the pointer null, and entering a null gate
  // answers no_gate at once, with nothing to give back.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(db_gate_enter(gate, 0), gate_entry::no_gate);
}

TEST_F(DbGate, PlacesAreLimitedAndComeBack) {
  make(2);
  EXPECT_EQ(db_gate_enter(gate, 0), gate_entry::place);
  EXPECT_EQ(db_gate_enter(gate, 0), gate_entry::place);
  auto t0 = std::chrono::steady_clock::now();
  // Places are counted per entry, not per thread: this thread holds both and still has to wait for
  // a third.
  EXPECT_EQ(db_gate_enter(gate, apr_time_from_msec(200)), gate_entry::timed_out);
  double waited = seconds_since(t0);
  // The lower bound sits just under the 200 ms timeout to allow for timer rounding; the upper one
  // leaves room for a busy machine.
  EXPECT_GE(waited, 0.19);
  EXPECT_LT(waited, 2.0);
  db_gate_leave(gate);
  EXPECT_EQ(db_gate_enter(gate, 0), gate_entry::place);
  db_gate_leave(gate);
  db_gate_leave(gate);
}

TEST_F(DbGate, WaitersGetPlacesInArrivalOrder) {
  make(1);
  ASSERT_EQ(db_gate_enter(gate, 0), gate_entry::place);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_EQ(db_gate_enter(gate, apr_time_from_sec(10)), gate_entry::place);
      {
        // The index is recorded while the only place is still held, so the next waiter cannot
        // record its own before this one leaves.
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      }
      db_gate_leave(gate);
    });
    // Each one is queued before the next arrives.
    auto t0 = std::chrono::steady_clock::now();
    // The main thread holds the only place, so earlier waiters are still queued: after starting
    // waiter 2 the count must reach 3. The 10-second bound keeps a failure from hanging the loop.
    while (db_gate_waiting(gate) < i + 1 && seconds_since(t0) < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(db_gate_waiting(gate), i + 1);
  }
  db_gate_leave(gate);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
}

TEST_F(DbGate, PlacesOfADeadProcessComeBack) {
  make(2);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Takes every place and dies without giving any back.
    bool both = db_gate_enter(gate, 0) == gate_entry::place &&
                db_gate_enter(gate, 0) == gate_entry::place;
    // _exit skips exit handlers and pool cleanups, so both places are still held when the process
    // ends.
    _exit(both ? 0 : 1);
  }
  int status = 0;
  // Once waitpid returns the child is dead, so the zero-timeout entries below need no wait.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(db_gate_enter(gate, 0), gate_entry::place);
  EXPECT_EQ(db_gate_enter(gate, 0), gate_entry::place);
  db_gate_leave(gate);
  db_gate_leave(gate);
}

TEST_F(DbGate, AProcessThatDidNotMakeTheGateDoesNotRemoveIt) {
  make(1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A child clearing its copy of the configuration pool, as a web-server
    // child does at its exit.
    apr_pool_clear(pool);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The first entry shows that the gate still works, the second that its limit of one still holds.
  EXPECT_EQ(db_gate_enter(gate, 0), gate_entry::place);
  EXPECT_EQ(db_gate_enter(gate, apr_time_from_msec(50)), gate_entry::timed_out);
  db_gate_leave(gate);
}

}  // namespace
