// SPDX-License-Identifier: Apache-2.0
#pragma once
// Requests whose body two readers could frame differently, or whose head
// they could read two ways: the server answers each with its plain 400 and
// ends the connection. One table, asked by the exact answers and by the
// smuggling attempts.

#include <string>
#include <string_view>
#include <vector>

namespace testclient {

// One such request, named as a test's parameter is, and the reason its
// answer gives after the status, when it gives one.
struct RefusedFraming {
  const char* name;
  std::string request;
  std::string_view reason = {};
};

inline std::vector<RefusedFraming> refusedFramings() {
  const std::string post =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  return {
      {"LengthAndChunked",
       post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"ChunkedAndLength",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n"},
      {"TwoDifferingLengths", post + "Content-Length: 3\r\nContent-Length: 7\r\n\r\na=1&b=2"},
      {"DifferingLengthsInAList", post + "Content-Length: 7, 3\r\n\r\na=1&b=2"},
      {"LengthWithSpace", post + "Content-Length: 7 7\r\n\r\na=1&b=2"},
      {"SignedLength", post + "Content-Length: +7\r\n\r\na=1&b=2"},
      {"NegativeLength", post + "Content-Length: -1\r\n\r\n"},
      {"HexLength", post + "Content-Length: 0x7\r\n\r\na=1&b=2"},
      {"OverflowingLength", post + "Content-Length: 18446744073709551616\r\n\r\n"},
      {"CodingBeforeChunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"CodingAfterChunked", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"ChunkedTwice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"IdentityCoding", post + "Transfer-Encoding: identity\r\n\r\na=1&b=2"},
      {"ChunkedOverHttp10",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n7\r\na=1&b=2\r\n0\r\n\r\n"},
      {"ObsFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n"},
      {"FoldedLength", post + "Content-Length:\r\n 7\r\n\r\na=1&b=2"},
      {"BareCrInAValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n"},
      {"BareCrEndingALine", "GET / HTTP/1.1\rHost: x\r\n\r\n"},
      {"SpaceBeforeColon", post + "Content-Length : 7\r\n\r\na=1&b=2", "invalid header name"},
  };
}

}  // namespace testclient
