#include "monitor/gauge.hpp"

// Gauge is header-only; this unit keeps the header compiled on its own.
