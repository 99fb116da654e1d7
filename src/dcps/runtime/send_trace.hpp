#pragma once
// The failed-send trace of the user-data write path: with
// KALDRIN_TRACE_SEND_ERR exactly "1" (read at each failure) a user datagram
// that the user transport fails to send is reported on standard error, one
// line per failed destination. Nothing else traces sends: failures are
// counted by the transports.
#include <string>

#include "rtps/wire/wire_types.hpp"
#include "transport/transport.hpp"

namespace kaldrin::dcps {

// "[TRACE] user_unicast.send(<locator>) failed: <error>" and a line feed.
std::string format_failed_user_send(const rtps::Locator& destination, const transport::SendError& error);

// Prints the line above when KALDRIN_TRACE_SEND_ERR is "1".
void trace_failed_user_send(const rtps::Locator& destination, const transport::SendError& error);

}  // namespace kaldrin::dcps
