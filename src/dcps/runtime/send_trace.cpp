/*
 * Builds a one-line report of a failed user-data send and writes it to standard error only when
 * KALDRIN_TRACE_SEND_ERR is exactly "1".
 */
#include "dcps/runtime/send_trace.hpp"

#include <cstdio>

#include "foundation/env.hpp"

namespace kaldrin::dcps {

std::string format_failed_user_send(const rtps::Locator& destination, const transport::SendError& error) {
    return "[TRACE] user_unicast.send(" + rtps::to_string(destination) + ") failed: " + error.to_string() + "\n";
}

void trace_failed_user_send(const rtps::Locator& destination, const transport::SendError& error) {
    // The variable is read on every call; unset or any other value, such as "true", prints
    // nothing.
    if (foundation::process_env("KALDRIN_TRACE_SEND_ERR") != std::optional<std::string>("1")) return;
    const auto line = format_failed_user_send(destination, error);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kaldrin::dcps
