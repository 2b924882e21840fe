/*
 * Builds the one-line DecodeError texts for MessagePack decoding, each wrapped as a Failure.
 * read_failure maps each reader fault to its text and hands the reserved marker and depth cases to
 * the shared builders, so those read alike wherever raised. Type and value errors describe the
 * found value; field names and variant tags are set in backquotes.
 */
#include "messages/decode_errors.hpp"

#include "messages/found_value.hpp"

namespace orvane::msgpack {
namespace {

Failure fail(std::string message) {
  return Failure(DecodeError{std::move(message)});
}

std::string in_backquotes(std::string_view name) {
  std::string text = "`";
  text += name;
  text += '`';
  return text;
}

}  // namespace

Failure read_failure(ReadFault fault) {
  switch (fault) {
    case ReadFault::marker_cut_off:
      return fail("IO error while reading marker: failed to fill whole buffer");
    case ReadFault::data_cut_off:
      return fail("IO error while reading data: failed to fill whole buffer");
    case ReadFault::content_cut_off:
      return fail("IO error while reading data: unexpected end of file");
    case ReadFault::reserved_marker:
      // 0xc1 is the marker MessagePack reserves as never used.
      return wrong_marker(0xc1);
    case ReadFault::depth_limit_exceeded:
      return depth_limit_exceeded();
  }
  // Reached only for a value outside the enumerators.
  return fail("unknown read fault");
}

Failure wrong_marker(std::uint8_t marker) {
  return fail("wrong msgpack marker " + marker_name(marker));
}

Failure depth_limit_exceeded() {
  return fail("depth limit exceeded");
}

Failure invalid_utf8_text(const utf8::Fault& fault) {
  return fail("string found to be invalid utf8: " + utf8::describe(fault));
}

Failure invalid_type(const Value& found, std::string_view expected) {
  return fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Failure invalid_value(const Value& found, std::string_view expected) {
  return fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

Failure invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Failure missing_field(std::string_view name) {
  return fail("missing field " + in_backquotes(name));
}

Failure duplicate_field(std::string_view name) {
  return fail("duplicate field " + in_backquotes(name));
}

Failure unknown_variant(std::string_view tag, std::span<const std::string_view> variants) {
  // The tag may be any bytes, so it is made lossy text and escaped to keep the line whole. Tag Foo
  // with variants A and B gives "unknown variant `Foo`, expected one of `A`, `B`".
  std::string text = "unknown variant " +
                     in_backquotes(escape_text(utf8::to_text_lossy(tag), false)) +
                     ", expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0)
      text += ", ";
    text += in_backquotes(variants[i]);
  }
  return fail(std::move(text));
}

}  // namespace orvane::msgpack
