#pragma once
// The memory a loop's connections borrow while they serve a request: read
// buffers and workspaces, kept as spares within fixed bounds.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/request_head.hpp"

namespace http {

// Size of a read buffer taken from the pool; a head that does not fit grows it.
inline constexpr std::size_t readBufferBytes = 16 * 1024;
// A parsed head's field list and decoded path are part of a connection's
// allowance up to this size, and are kept this large in a spare workspace.
inline constexpr std::size_t fieldAllowance = 8 * 1024;
// A request body's buffer is part of the allowance up to this size: a small
// form, however slowly it arrives, never waits for budget nor is ended for it.
inline constexpr std::size_t bodyAllowance = 16 * 1024;

// Bytes read from a connection, viewed from `begin` to `end`.
struct ByteBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  std::string_view view() const { return {data.get() + begin, end - begin}; }
  // Drops `n` bytes from the front.
  void consume(std::size_t n);
  // Makes room for at least `n` bytes after `end`, moving the data to the
  // front or, where that is not enough, growing to exactly what is needed.
  void reserveTail(std::size_t n);
  // Frees the memory.
  void reset() { *this = ByteBuffer{}; }
};

// A stretch of bytes waiting to be sent.
struct Piece {
  const char* data = nullptr;
  std::size_t size = 0;
};

// The memory a connection uses while it serves a request.
struct Workspace {
  std::string out;   // answers not yet written
  std::string body;  // the response body being built
  // A large answer's body is sent from `body` itself, after `out` and before
  // `bodyEnd`, rather than copied into `out`; while it waits, nothing more is
  // added to `out`.
  bool bodyFollows = false;
  std::string_view bodyEnd;
  // The bytes of out, and of a following body and its end, that went out.
  std::size_t sentBytes = 0;
  ByteBuffer requestBody;  // the request body read for the form decoder
  // requestBody holds this request's body: beyond bodyAllowance its memory
  // is charged to the budget.
  bool bodyCharged = false;
  std::string discard;   // chunked body bytes being decoded
  std::string headCopy;  // the head, once the read buffer may move
  std::string extraHeaders;
  std::string location;
  RequestHead head;
  Request request;
  // The plan for `head`. While the callback path leaves a planned request to
  // the coroutine, plannedHead is the head's length (else 0); once the head
  // is consumed from the read buffer, headBytes views it there.
  Plan plan;
  std::size_t plannedHead = 0;
  std::string_view headBytes;
  bool holdsLarge = false;  // trim kept the memory of a large body
  // A spare answer body lent for a large request's answer, which the answer
  // takes when it needs that much; it goes back to the pool after.
  std::string spareAnswer;
  std::size_t pooledBytes = 0;  // what it held when it became a spare

  // The memory it holds, its own size included.
  std::size_t heldBytes() const;

  // What waits to be sent, in order: `out`, then a following body and its
  // end, at most `most` bytes of it in up to three pieces; returns how many.
  std::size_t unsent(Piece (&pieces)[3], std::size_t most) const;
  std::size_t unsentBytes() const;
  // Counts `n` more bytes as sent; once all are, the answers are dropped.
  void sent(std::size_t n);
  // Forgets every answer waiting to be sent.
  void dropAnswers();

  // Drops the request's state for the next one. Strings above
  // maxPooledStringBytes are freed, and so is a request body buffer larger
  // than `maxBodyBytes`.
  void trim(std::size_t maxBodyBytes);
};

// Spare buffers and workspaces of one loop.
class Pools {
 public:
  // Large spares (request bodies kept in spare workspaces, answer bodies)
  // hold at most this share of a budget of `budgetBytes` together: steady
  // large requests reuse their memory rather than have it mapped and cleared
  // anew, and the spares never keep much of the budget from others.
  static constexpr std::size_t largeShareOfBudget = 64;
  explicit Pools(std::size_t budgetBytes = 0) : largeRoom_(budgetBytes / largeShareOfBudget) {}

  // At most this many spare buffers and workspaces are kept; a burst of
  // active connections beyond it gives its memory back when it passes.
  static constexpr std::size_t maxPooled = 256;
  // Buffers larger than this are freed rather than kept.
  static constexpr std::size_t maxPooledBufferBytes = 64 * 1024;
  // Spare workspaces that may keep a large request body's memory, so that
  // steady large POSTs reuse it; they are freed when the loop goes idle.
  static constexpr std::size_t maxLargePooled = 8;

  ByteBuffer takeBuffer();
  void giveBuffer(ByteBuffer buffer);
  std::unique_ptr<Workspace> takeWorkspace();
  void giveWorkspace(std::unique_ptr<Workspace> workspace);
  // At most this many spare answer bodies are kept.
  static constexpr std::size_t maxAnswersPooled = 2;
  // A spare answer body's memory (empty when there is none).
  std::string takeAnswer();
  // Takes the memory of a large `answer` as a spare, or frees it when there
  // is no room; a small one is left where it is.
  void giveAnswer(std::string& answer);

  // Spares kept through an idle while; the rest go back with the trim.
  static constexpr std::size_t keptWhenIdle = 4;

  // Memory came back since the last trim: worth trimming once idle.
  void noteReleased() { released_ = true; }
  bool worthTrimming() const {
    return released_ || largeWorkspaces_ > 0 || !answers_.empty() ||
           buffers_.size() > keptWhenIdle || workspaces_.size() > keptWhenIdle;
  }
  // Frees the spares beyond keptWhenIdle and those that keep large memory,
  // and what the allocator keeps free.
  void trim();
  // The memory the spares hold.
  std::size_t spareBytes() const { return spareBytes_; }

 private:
  std::vector<ByteBuffer> buffers_;
  std::vector<std::unique_ptr<Workspace>> workspaces_;
  std::size_t largeWorkspaces_ = 0;
  std::vector<std::string> answers_;
  std::size_t largeRoom_;       // what large spares may hold together
  std::size_t largeBytes_ = 0;  // what they hold
  std::size_t spareBytes_ = 0;
  bool released_ = false;
};

}  // namespace http
