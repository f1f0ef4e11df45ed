// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through a connection's real serving sequence, with no
// socket: whatever it writes must be a sequence of well-formed HTTP/1.1
// responses, it must end once the peer has sent all and ended its side, and
// it must give back every byte of budget and allowance it held.
//
// Input: the first byte chooses the read sizes, whether there are workers,
// whether the budget is small, whether the peer stops taking answers part
// way (its socket failing, or the connection ended to free memory) and
// whether another holder has most of the budget until the first wait for
// it; the rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calc/page.hpp"
#include "fuzz/responses.hpp"
#include "http/request/router.hpp"
#include "tests/unit/sequence_driver.hpp"

namespace {

const http::Router& router() {
  static const http::Router table = [] {
    http::Router r;
    r.handle("/", calc::homePage);
    return r;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  using fuzzcheck::check;
  const std::uint8_t options = data[0];
  testdriver::Script script;
  script.input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::size_t cuts[] = {0, 1, 3, 17, 512, 4096, 70000, 1 << 20};
  if (const std::size_t cut = cuts[options & 7]; cut > 0) script.cuts = {cut, cut / 2 + 1};
  script.workers = (options & 8) != 0;
  // A small budget makes heads, bodies and answers wait and give way.
  if (options & 16) script.budget = 64 * 1024;
  if (options & 32) script.takes = 1 + size * 37 % 9000;
  script.evictedWhenCut = (options & 64) != 0;
  if (options & 128) script.heldByOthers = script.budget - script.budget / 8;
  const testdriver::Outcome o = testdriver::run(router(), script);
  check(o.ended, "the sequence did not end after the peer ended its side");
  check(o.fed == script.input.size() || o.last != http::Action::Kind::read,
        "left input unread but asked for more");
  fuzzcheck::checkResponses(o.written, o.written.size() >= script.takes);
  check(o.faults.empty(), "the handler faulted");
  check(o.usedAfterRelease == 0, "budget kept after release");
  check(o.allowancesAfterEnd == 0, "allowances kept after the loop's end");
  return 0;
}
