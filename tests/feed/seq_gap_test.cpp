#include "feed/seq_gap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "support/log_capture.hpp"

namespace orvane {
namespace {

using testing::LogCapture;

TEST(SeqGap, OnlyASkipForwardWarnsAndEverySeqBecomesTheNewReference) {
  struct Step {
    std::uint64_t seq;
    std::optional<std::uint64_t> missed;
  };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const Step steps[] = {
      {0, std::nullopt},  // first envelope
      {5, std::nullopt},  // last_seq 0: still the first
      {6, std::nullopt},       {9, 2},
      {4, std::nullopt},       {4, std::nullopt},
      {0, std::nullopt},       {7, std::nullopt},  // 0 made 7 the first again
      {max, max - 8},          {0, std::nullopt},  // max + 1 wraps to 0: no gap
      {max - 1, std::nullopt}, {2, std::nullopt},  // smaller after a wrap: no gap
  };
  std::uint64_t last_seq = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.seq);
    EXPECT_EQ(take_seq(step.seq, last_seq), step.missed);
    EXPECT_EQ(last_seq, step.seq);
  }
}

TEST(SeqGap, EachClientWarnsWithItsOwnTextAndTarget) {
  const LogCapture log;
  std::uint64_t quic_last = 0;
  for (std::uint64_t seq : {0, 5, 6, 9, 4, 4})
    check_quic_seq_gap(seq, quic_last);
  std::uint64_t ws_last = 10;
  check_ws_seq_gap(12, ws_last);
  check_ws_seq_gap(13, ws_last);
  EXPECT_EQ(quic_last, 4u);
  EXPECT_EQ(ws_last, 13u);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "WARN orvane::quic_client: L2 QUIC seq gap: 2 messages missed (last=6, got=9)",
                "WARN orvane::ws_client: L2 seq gap: 1 messages missed (last=10, got=12)",
            }));
}

}  // namespace
}  // namespace orvane
