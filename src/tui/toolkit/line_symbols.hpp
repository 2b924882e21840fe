#pragma once

#include "tui/toolkit/buffer.hpp"

// The box-drawing lines that borders and chart axes share.
namespace orvane::tui {

inline constexpr Symbol HORIZONTAL{"─"};
inline constexpr Symbol VERTICAL{"│"};

}  // namespace orvane::tui
