// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every number that bounds the memory requests hold, and how long a holder
// waits for it, each beside what it bounds. The arithmetic that applies them
// to a connection is Holding's; the budget's count is MemoryBudget's.

#include <chrono>
#include <cstddef>

namespace http {

// --- the budget --------------------------------------------------------------------------

// The budget is this share of the memory the process may use (the smaller of
// physical memory and its control group's limit).
inline constexpr std::size_t budgetShareOfMemory = 4;  // a quarter
// Once the allowances hold more than this share of the budget, a request kept
// in a read buffer counts as charged (see Holding::chargesReadBuffer).
inline constexpr double crowdedShare = 0.75;
// A holder that has waited this long for budget makes it count as short, for
// shortFor after its last report: holders that stall may then be ended.
inline constexpr auto shortAfter = std::chrono::milliseconds(50);
inline constexpr auto shortFor = std::chrono::milliseconds(200);

// --- a connection's allowance: never charged to the budget nor waited for -------------------

// Its read buffer, taken from the pool; a head that does not fit grows it.
inline constexpr std::size_t readBufferBytes = 16 * 1024;
// Its parsed head's field list and decoded path; a spare workspace keeps them this large.
inline constexpr std::size_t fieldAllowance = 8 * 1024;
// Its request body's buffer: a small form, however slowly it arrives, never
// waits for budget nor is ended for it.
inline constexpr std::size_t bodyAllowance = 16 * 1024;
// Its answers, response body and head copy together. A page request fits in
// the whole allowance.
inline constexpr std::size_t answerAllowance = 32 * 1024;
// A loop reserves its connections' allowances and its spares in the budget
// in steps of this, so that most changes touch no shared counter.
inline constexpr std::size_t allowanceStep = 64 * 1024;

// --- growth within the budget --------------------------------------------------------------

// A waiting connection keeps a partial request of up to this size in a buffer
// of its own, so that the loop's buffer can serve others meanwhile.
inline constexpr std::size_t partialCopyBytes = 1024;
// A head that may need more than fieldAllowance once parsed takes the rest
// from the budget before it is parsed; one this short never does.
inline constexpr std::size_t headCountedFrom = 512;
// A connection serves no further pipelined request while this much of its
// answers waits to be sent; it goes on once the socket has taken them.
inline constexpr std::size_t maxPendingAnswers = 256 * 1024;
// Room kept free for the next answers before another pipelined request is
// served; the answers' memory starts at this size, half the allowance, which
// leaves the other half for the response body and the head's copy, and grows,
// within the budget, by doubling.
inline constexpr std::size_t answerRoom = 16 * 1024;
// A request body's buffer starts at this size (or the announced length, when
// smaller) and doubles as its bytes arrive.
inline constexpr std::size_t bodyFirstBytes = 64 * 1024;

// --- waiting for budget, and ending holders to free it (BudgetWait) ------------------------

// A holder that waits tries again every budgetRetry, and looks every
// peerCheckEvery tries whether its peer has closed its side.
inline constexpr auto budgetRetry = std::chrono::milliseconds(10);
inline constexpr unsigned peerCheckEvery = 10;
// One held back by the server (its peer's bytes wait, or its peer waits for
// its answer) is ended only when no memory has been granted for this long.
inline constexpr auto heldBackLimit = std::chrono::milliseconds(500);
// Holders waiting on their peer are looked at this often.
inline constexpr auto watchPeriod = std::chrono::milliseconds(50);
// While the budget is short, a holder whose peer has moved no byte for
// silenceLimit (or twice its longest pause so far, up to longestSilence) may
// be ended.
inline constexpr auto silenceLimit = std::chrono::milliseconds(400);
inline constexpr auto longestSilence = std::chrono::seconds(2);

// --- a loop's spares (Pools) -----------------------------------------------------------------

// At most this many spare buffers and workspaces are kept; a burst of active
// connections beyond it gives its memory back when it passes.
inline constexpr std::size_t maxPooled = 256;
// Spares kept through an idle while; the rest go back with the trim.
inline constexpr std::size_t keptWhenIdle = 4;
// Read buffers larger than this are freed rather than kept.
inline constexpr std::size_t maxPooledBufferBytes = 64 * 1024;
// Workspace strings above this capacity are freed when the connection idles
// (or handed to another thread to be freed, see Leftovers),
inline constexpr std::size_t maxPooledStringBytes = 256 * 1024;
// except a spare's request body, which may keep up to this (what the largest
// form body grows to, chunked), within the room for large spares; a spare
// answer body may be as large.
inline constexpr std::size_t maxRetainedBodyBytes = 16 * 1024 * 1024;
// Spare workspaces that may keep a large request body's memory, so that
// steady large POSTs reuse it; they are freed when the loop goes idle.
inline constexpr std::size_t maxLargePooled = 8;
// At most this many spare answer bodies are kept.
inline constexpr std::size_t maxAnswersPooled = 2;
// Large spares (request bodies kept in spare workspaces, answer bodies) hold
// at most this share of the budget together: steady large requests reuse
// their memory rather than have it mapped and cleared anew, and the spares
// never keep much of the budget from others.
inline constexpr std::size_t largeShareOfBudget = 64;  // a 64th

// --- large blocks (LargeBlocks) ---------------------------------------------------------------

// Blocks of at least this many bytes stay mapped between uses; smaller ones
// come from the heap.
inline constexpr std::size_t largeBlockFrom = 256 * 1024;
// At most this many blocks given back are kept mapped.
inline constexpr std::size_t largeBlocksKept = 2048;
// Room beyond what is asked for is reserved while fewer than this many blocks
// are taken: a block with huge pages is three mappings, and the system allows
// a process some 65,000.
inline constexpr std::size_t largeBlocksReserving = 4096;

}  // namespace http
