#pragma once

#include "settings/args.hpp"
#include "settings/saved_settings.hpp"

namespace orvane {

// Lays every present value over `args`; a saved protocol also decides `direct`.
void apply_settings(const SavedSettings& settings, Args& args);

}  // namespace orvane
