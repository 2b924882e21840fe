#include "log/filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvane::log {

namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> LEVEL_WORDS{{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
    {"off", Level::Off},
}};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::expected<Level, std::string> parse_level(std::string_view word) {
  for (const auto& [name, level] : LEVEL_WORDS) {
    if (equal_ignoring_case(word, name))
      return level;
  }
  return std::unexpected("invalid level `" + std::string(word) +
                         "`: expected one of trace, debug, info, warn, error, off");
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level)
      return std::unexpected(level.error());
    return Directive{"", *level};
  }
  const auto target = text.substr(0, eq);
  if (target.empty())
    return std::unexpected(std::string("missing target before `=`"));
  auto level = parse_level(text.substr(eq + 1));
  if (!level)
    return std::unexpected(level.error());
  return Directive{std::string(target), *level};
}

Filter Filter::from_entries(std::string_view text, const BadEntry& on_bad) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty())
      continue;
    auto directive = parse_directive(entry);
    if (directive) {
      filter.add(std::move(*directive));
    } else {
      on_bad(entry, directive.error());
    }
  }
  return filter;
}

void Filter::add(Directive directive) {
  for (auto& existing : directives_) {
    if (existing.target == directive.target) {
      existing.level = directive.level;
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  return best ? best->level : Level::Off;
}

bool Filter::admits(std::string_view target, Level level) const {
  const Level threshold = level_for(target);
  return threshold != Level::Off && level != Level::Off && level >= threshold;
}

}  // namespace orvane::log
