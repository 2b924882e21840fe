#include "bin/orvane-tui/async_main.hpp"

#include "settings/args.hpp"
#include "settings/saved_settings.hpp"

namespace orvane {

std::expected<void, Error> async_main(int argc, const char* const* argv) {
  Args args = Args::parse(argc, argv);
  apply_settings(load_settings(), args);
  return {};
}

}  // namespace orvane
