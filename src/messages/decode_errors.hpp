/*
 * Declares one builder per decoding fault, each returning the fault as a
 * std::unexpected<DecodeError> so that a decoding function can return it directly as its failed
 * result.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "messages/decode.hpp"
#include "messages/msgpack_reader.hpp"
#include "messages/msgpack_value.hpp"
#include "text/utf8.hpp"

// The texts of every decoding fault, in the form the relay clients log them.
namespace orvane::msgpack {

using Failure = std::unexpected<DecodeError>;

Failure read_failure(ReadFault fault);
Failure wrong_marker(std::uint8_t marker);
Failure depth_limit_exceeded();
Failure invalid_utf8_text(const utf8::Fault& fault);
// found is the value that was rejected, and expected names what the field wanted, as the
// converters pass "i32" or "a string".
Failure invalid_type(const Value& found, std::string_view expected);
Failure invalid_value(const Value& found, std::string_view expected);
Failure invalid_length(std::size_t length, std::string_view expected);
Failure missing_field(std::string_view name);
Failure duplicate_field(std::string_view name);
Failure unknown_variant(std::string_view tag, std::span<const std::string_view> variants);

}  // namespace orvane::msgpack
