// SPDX-License-Identifier: Apache-2.0
#pragma once
// The connections of a loop: each serves its requests one after another.

#include "http/loop/loop.hpp"

namespace http {

// Starts serving an accepted, non-blocking socket on `loop`'s thread; the
// connection owns the descriptor from here on.
void startConnection(Loop& loop, int fd, Watched watched);

}  // namespace http
