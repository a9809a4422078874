// SPDX-License-Identifier: Apache-2.0
// The run context: the cleanup handler removes the temporary files of every
// live context without allocating, and contexts put the signal actions back
// as they found them.
#include "RunContext.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "WaveWriter.h"

namespace {

// Once set, any allocation through operator new ends the process with
// status 99: a handler that allocates would be caught in the act.
std::atomic<bool> AllocationFails{false};

}  // namespace

// The sanitizer runtime brings operator new of its own, and pairs every
// allocation with its release: the test of the handler runs without it.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t Size) {
  if (AllocationFails.load()) _exit(99);
  if (void* P = std::malloc(Size != 0 ? Size : 1)) return P;
  throw std::bad_alloc();
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
#endif

namespace {

TEST(TRunContextTest, HandlerRemovesTempFilesWithoutAllocating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "operator new is the sanitizer's here; the release build runs this test";
#endif
  for (bool Nested : {false, true}) {
    SCOPED_TRACE(Nested ? "nested contexts" : "one context");
    TTempDir Dir;
    const int Status = RunInChild([&] {
      signal(SIGTERM, SIG_DFL);
      TRunContext Outer;
      Outer.SetOutputWays(false, true);  // a named temporary file: one to remove
      TWaveWriter First(Outer, Dir / "a.wav", TWaveFormat{}, 100);
      std::optional<TRunContext> Inner;
      std::optional<TWaveWriter> Second;
      if (Nested) {
        Inner.emplace();
        Inner->SetOutputWays(false, true);
        Second.emplace(*Inner, Dir / "b.wav", TWaveFormat{}, 100);
      }
      AllocationFails = true;
      raise(SIGTERM);
      return 3;
    });
    ASSERT_TRUE(WIFSIGNALED(Status)) << "exit status " << WEXITSTATUS(Status);
    EXPECT_EQ(WTERMSIG(Status), SIGTERM);
    EXPECT_TRUE(ListDir(Dir.Path()).empty());
  }
}

// A context may end before contexts made after it (a constructor that
// throws half-way ends its members so): it leaves the chain where it sits,
// and the handler still removes the files of every context left, the
// outermost one's ending included.
TEST(TRunContextTest, AContextEndingOutOfTurnLeavesTheOthersGuarded) {
  for (int Ending : {0, 1}) {  // the outermost, or the middle one of three
    SCOPED_TRACE(Ending == 0 ? "outermost ends first" : "middle ends first");
    TTempDir Dir;
    const int Status = RunInChild([&] {
      signal(SIGTERM, SIG_DFL);
      std::optional<TRunContext> Contexts[3];
      std::optional<TWaveWriter> Writers[3];
      for (int I = 0; I < 3; ++I) {
        Contexts[I].emplace();
        Contexts[I]->SetOutputWays(false, true);  // a named temporary file: one to remove
        Writers[I].emplace(*Contexts[I], Dir / ("out" + std::to_string(I) + ".wav"), TWaveFormat{}, 100);
      }
      Writers[Ending].reset();
      Contexts[Ending].reset();
      raise(SIGTERM);
      return 3;
    });
    ASSERT_TRUE(WIFSIGNALED(Status)) << "exit status " << WEXITSTATUS(Status);
    EXPECT_EQ(WTERMSIG(Status), SIGTERM);
    EXPECT_TRUE(ListDir(Dir.Path()).empty());
  }
}

TEST(TRunContextTest, SignalActionsArePutBack) {
  struct sigaction Before;
  sigaction(SIGUSR2, nullptr, &Before);
  ASSERT_EQ(Before.sa_handler, SIG_DFL);
  {
    TRunContext Run;
    struct sigaction During;
    sigaction(SIGUSR2, nullptr, &During);
    EXPECT_NE(During.sa_handler, SIG_DFL);
    struct sigaction Xfsz;
    sigaction(SIGXFSZ, nullptr, &Xfsz);
    EXPECT_EQ(Xfsz.sa_handler, SIG_IGN);
  }
  struct sigaction After;
  sigaction(SIGUSR2, nullptr, &After);
  EXPECT_EQ(After.sa_handler, SIG_DFL);
  // An ignored signal stays ignored.
  signal(SIGUSR2, SIG_IGN);
  {
    TRunContext Run;
    struct sigaction During;
    sigaction(SIGUSR2, nullptr, &During);
    EXPECT_EQ(During.sa_handler, SIG_IGN);
  }
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
