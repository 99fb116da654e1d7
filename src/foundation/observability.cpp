/*
 * NullSink discards events; null_sink creates a new one on each call.
 */
#include "foundation/observability.hpp"

namespace kaldrin::foundation {

void NullSink::record(const Event&) {}

std::shared_ptr<Sink> null_sink() { return std::make_shared<NullSink>(); }

}  // namespace kaldrin::foundation
