#include "book/price_levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <boost/sort/spinsort/spinsort.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "book/wrapping.hpp"

namespace orvane {

namespace {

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

  // First the levels' prices and totals only; the exchanges are gathered for the levels that
  // survive the cut, which on a deep book are a few of many.
  struct Group {
    double price;
    std::int64_t total_size;
    std::size_t rows;
  };
  std::vector<Group> groups;
  std::vector<std::size_t>
      group_of_row;  // in the side's iteration order, which the second pass repeats
  group_of_row.reserve(side.size());
  boost::unordered_flat_map<std::int64_t, std::size_t> group_of_key;
  group_of_key.reserve(side.size());
  for (const auto& [position, entry] : side) {
    const std::int64_t key = price_key(entry.price);
    const auto [slot, created] = group_of_key.try_emplace(key, groups.size());
    if (created) {
      groups.push_back(Group{entry.price, 0, 0});
    }
    group_of_row.push_back(slot->second);
    Group& group = groups[slot->second];
    group.total_size = wrapping_add(group.total_size, entry.size);
    ++group.rows;
  }
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }

  // Distinct levels never compare equal (one key, one price; NaN only at key 0), so the order of
  // the kept levels is that of sorting the whole side.
  const std::size_t kept = std::min(depth, groups.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    [&groups, is_bid](std::size_t a, std::size_t b) {
                      return goes_before(groups[a].price, groups[b].price, is_bid);
                    });

  constexpr std::size_t CUT = static_cast<std::size_t>(-1);
  std::vector<std::size_t> level_of_group(groups.size(), CUT);
  levels.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const Group& group = groups[order[i]];
    level_of_group[order[i]] = i;
    levels.push_back(PriceLevel{group.price, group.total_size, {}});
    levels.back().entries.reserve(group.rows);
  }
  std::size_t row = 0;
  for (const auto& [position, entry] : side) {
    const std::size_t index = level_of_group[group_of_row[row++]];
    if (index != CUT) {
      levels[index].entries.emplace_back(entry.exchange, entry.size);
    }
  }
  for (PriceLevel& level : levels) {
    boost::sort::spinsort(level.entries.begin(), level.entries.end(),
                          [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  return levels;
}

}  // namespace orvane
