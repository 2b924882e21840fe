#include "book/price_levels.hpp"

#include <cmath>
#include <cstddef>

#include <boost/sort/spinsort/spinsort.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "book/wrapping.hpp"

namespace orvane {

namespace {

// A level usually gathers a handful of market centres; room for them up front spares the first
// growth steps, which cost more than the rest of the aggregation.
constexpr std::size_t ENTRIES_RESERVED_PER_LEVEL = 4;

// Best price first; NaN never goes before anything, so it ends up last and ties only with NaN.
bool goes_before(double price, double other, bool is_bid) {
  if (std::isnan(price)) {
    return false;
  }
  if (std::isnan(other)) {
    return true;
  }
  return is_bid ? price > other : price < other;
}

}  // namespace

std::vector<PriceLevel> aggregate_levels(const BookSideMap& side, std::size_t depth, bool is_bid) {
  std::vector<PriceLevel> levels;
  if (depth == 0 || side.empty()) {
    return levels;
  }

  boost::unordered_flat_map<std::int64_t, std::size_t> level_of_key;
  level_of_key.reserve(side.size());
  for (const auto& [position, entry] : side) {
    const auto [slot, created] = level_of_key.try_emplace(price_key(entry.price), levels.size());
    if (created) {
      levels.push_back(PriceLevel{entry.price, 0, {}});
      levels.back().entries.reserve(ENTRIES_RESERVED_PER_LEVEL);
    }
    PriceLevel& level = levels[slot->second];
    level.total_size = wrapping_add(level.total_size, entry.size);
    level.entries.emplace_back(entry.exchange, entry.size);
  }

  for (PriceLevel& level : levels) {
    boost::sort::spinsort(level.entries.begin(), level.entries.end(),
                          [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  boost::sort::spinsort(levels.begin(), levels.end(),
                        [is_bid](const PriceLevel& a, const PriceLevel& b) {
                          return goes_before(a.price, b.price, is_bid);
                        });

  if (levels.size() > depth) {
    levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(depth), levels.end());
  }
  return levels;
}

}  // namespace orvane
