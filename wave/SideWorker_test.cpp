// The side thread: tasks run beside the caller, their results are seen
// after Finish, failures come back to the caller, and the thread is gone
// only once its task is done.
#include "SideWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(TSideWorkerTest, TasksRunBesideTheCallerAndTheirResultsAreSeenAfterFinish) {
  TSideWorker Side;
  ASSERT_TRUE(Side.Threaded());
  std::vector<int64_t> Values(1 << 16);
  for (int Round = 0; Round < 50; ++Round) {
    const size_t Half = Values.size() / 2;
    std::thread::id SideThread;
    Side.Start([&] {
      SideThread = std::this_thread::get_id();
      for (size_t I = 0; I < Half; ++I) Values[I] = static_cast<int64_t>(I) * Round;
    });
    for (size_t I = Half; I < Values.size(); ++I) Values[I] = static_cast<int64_t>(I) * Round;
    Side.Finish();
    EXPECT_NE(SideThread, std::this_thread::get_id());
    const int64_t N = static_cast<int64_t>(Values.size());
    ASSERT_EQ(std::accumulate(Values.begin(), Values.end(), int64_t{0}), N * (N - 1) / 2 * Round) << Round;
  }
}

TEST(TSideWorkerTest, WhatATaskThrowsReachesFinishAndTheNextTaskRuns) {
  TSideWorker Side;
  Side.Start([] { throw std::runtime_error("task failed"); });
  try {
    Side.Finish();
    ADD_FAILURE() << "Finish did not throw";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "task failed");
  }
  int Ran = 0;
  Side.Start([&] { Ran = 1; });
  EXPECT_NO_THROW(Side.Finish());
  EXPECT_EQ(Ran, 1);
}

TEST(TSideWorkerTest, DestroyingItWaitsForTheTaskUnderWay) {
  std::atomic<bool> Done = false;
  {
    TSideWorker Side;
    Side.Start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Done = true;
    });
  }
  EXPECT_TRUE(Done);
}

}  // namespace
