// SPDX-License-Identifier: Apache-2.0
#include "Threads.h"

#include <pthread.h>
#include <signal.h>


std::thread StartQuietThread(std::function<void()> Body) {
  // A new thread takes the mask of the thread that starts it: every signal
  // is blocked while it starts, then the caller's own mask is put back.
  sigset_t All, Old;
  sigfillset(&All);
  pthread_sigmask(SIG_SETMASK, &All, &Old);
  struct TRestore {
    sigset_t& Old;
    ~TRestore() { pthread_sigmask(SIG_SETMASK, &Old, nullptr); }
  } Restore{Old};
  return std::thread(std::move(Body));
}
