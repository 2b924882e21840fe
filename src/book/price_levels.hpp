#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "book/order_book.hpp"
#include "book/price_key.hpp"

namespace orvane {

// One displayed level of one side: the rows whose prices share a price key.
struct PriceLevel {
  double price;             // the price of the first row of the level that was visited
  std::int64_t total_size;  // wrapping sum of the rows' sizes
  std::vector<std::pair<std::string, std::int64_t>> entries;  // exchange and size, largest first
};

// Folds one side of the book into its levels, best price first, cut to `depth` levels. The whole
// side is grouped and sorted before the cut. A NaN-priced level (possible only for price key 0)
// sorts after every other level on both sides, as the worst price.
std::vector<PriceLevel> aggregate_levels(const BookSideMap& side, std::size_t depth, bool is_bid);

}  // namespace orvane
