#include "book/feed_records.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(BookOperationFromCode, ZeroInsertsTwoDeletesEveryOtherCodeUpdates) {
  struct Case {
    std::int64_t code;
    BookOperation expected;
  };
  const Case cases[] = {
      {0, BookOperation::Insert},
      {1, BookOperation::Update},
      {2, BookOperation::Delete},
      {3, BookOperation::Update},
      {-1, BookOperation::Update},
      {255, BookOperation::Update},
      {258, BookOperation::Update},
      {std::numeric_limits<std::int64_t>::min(), BookOperation::Update},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(book_operation_from_code(c.code), c.expected) << "code " << c.code;
  }
}

}  // namespace
}  // namespace orvane
