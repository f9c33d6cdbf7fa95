// tools/exchange-sim/market.h: the simulator's names for the shared synthetic market.
#pragma once

#include "tools/market/market.h"

namespace vantrel::sim {

using market::BarCode;
using market::CandleQuery;
using market::dayMillis;
using market::findBar;
using market::formatScaled;
using market::InstrumentSpec;
using market::listingBody;
using market::listingSpecs;
using market::Market;
using market::MarketShape;

}  // namespace vantrel::sim
