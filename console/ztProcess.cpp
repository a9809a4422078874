// SPDX-License-Identifier: Apache-2.0
#include "ztProcess.h"

TztProcess& ztProcess() {
  // Made on first use, so that it is ready for whatever start-up code of
  // another unit reaches it first.
  static TztProcess Process;
  return Process;
}
