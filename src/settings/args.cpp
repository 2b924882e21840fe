#include "settings/args.hpp"

namespace orvane {
Args Args::parse(int, const char* const*) { return {}; }
}  // namespace orvane
