// SPDX-License-Identifier: Apache-2.0
#pragma once
// The text of a connected socket's peer, as the log shows it.

#include <string>

namespace http {

// "ADDRESS:PORT": an IPv4 address, or one mapped into IPv6, in dotted form;
// any other IPv6 address in brackets (with its zone, if any); "unknown peer"
// when the socket has none.
std::string peerText(int fd);

}  // namespace http
