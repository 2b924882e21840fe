#include "settings/saved_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file/descriptor.hpp"
#include "text/utf8.hpp"

namespace orvane {

namespace {

constexpr const char* CONFIG_FOLDER = ".config";
constexpr const char* VENDOR_FOLDER = "quillmere";
constexpr const char* SETTINGS_FILE_NAME = "orvane-tui.json";

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr int JSON_INDENT = 2;
// The array form must name host, port and api_key; the rest may be left off.
constexpr std::size_t ARRAY_REQUIRED_ELEMENTS = 3;

using TextField = std::optional<std::string> SavedSettings::*;
using PortField = std::optional<std::uint16_t> SavedSettings::*;
using CountField = std::optional<std::uint64_t> SavedSettings::*;
using Field = std::variant<TextField, PortField, CountField>;

struct Key {
  std::string_view name;
  Field field;
};

// File order is this order, for writing and for the array form.
const std::array<Key, 9> KEYS{{
    {"host", &SavedSettings::host},
    {"port", &SavedSettings::port},
    {"api_key", &SavedSettings::api_key},
    {"protocol", &SavedSettings::protocol},
    {"remote", &SavedSettings::remote},
    {"quic_url", &SavedSettings::quic_url},
    {"depth", &SavedSettings::depth},
    {"tunnel_quic_url", &SavedSettings::tunnel_quic_url},
    {"tunnel_ibkr_host", &SavedSettings::tunnel_ibkr_host},
}};

std::optional<std::size_t> find_key(std::string_view name) {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i].name == name)
      return i;
  }
  return std::nullopt;
}

// SAX events of one file text, checked as they come. Returning false stops the parse
// and makes the whole text count as invalid. Values of unknown keys, however deep,
// are only walked over.
class SettingsReader {
 public:
  SavedSettings settings;

  bool null() {
    return member([](const Field&) { return true; });
  }
  bool boolean(bool) { return member(reject); }
  // The lexer hands over every number written with a minus sign here, "-0" included.
  bool number_integer(std::int64_t) { return member(reject); }
  bool number_unsigned(std::uint64_t value) {
    return member([&](const Field& field) { return store_number(field, value); });
  }
  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(double, const std::string&) { return member(reject); }
  bool string(std::string& text) {
    return member([&](const Field& field) { return store_text(field, text); });
  }
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ != 1)
      return true;
    pending_ = find_key(name);
    if (!pending_)
      return true;
    if (seen_.test(*pending_))
      return false;
    seen_.set(*pending_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  static bool reject(const Field&) { return false; }

  // The field the next top-level value fills; none for the value of an unknown key.
  std::optional<std::size_t> take_slot() {
    if (in_array_)
      return elements_++;
    return std::exchange(pending_, std::nullopt);
  }

  template <class Store>
  bool member(Store store) {
    if (depth_ != 1)
      return depth_ > 1;  // a bare top-level scalar is not a settings file
    const auto slot = take_slot();
    if (!slot)
      return true;
    if (*slot >= KEYS.size())
      return false;
    return store(KEYS[*slot].field);
  }

  bool open(bool array) {
    if (depth_ == 0) {
      in_array_ = array;
    } else if (depth_ == 1 && take_slot()) {
      return false;  // no field holds an object or an array
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return depth_ != 0 || !in_array_ || elements_ >= ARRAY_REQUIRED_ELEMENTS;
  }

  bool store_text(const Field& field, std::string& text) {
    const auto* member = std::get_if<TextField>(&field);
    if (member == nullptr)
      return false;
    settings.*(*member) = std::move(text);
    return true;
  }

  bool store_number(const Field& field, std::uint64_t value) {
    if (const auto* member = std::get_if<CountField>(&field)) {
      settings.*(*member) = value;
      return true;
    }
    const auto* member = std::get_if<PortField>(&field);
    if (member == nullptr || value > std::numeric_limits<std::uint16_t>::max())
      return false;
    settings.*(*member) = static_cast<std::uint16_t>(value);
    return true;
  }

  std::size_t depth_ = 0;
  bool in_array_ = false;
  std::size_t elements_ = 0;
  std::optional<std::size_t> pending_;
  std::bitset<KEYS.size()> seen_;
};

// A longer file counts as malformed: it is never read whole, only one byte past the limit.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 ||
      (S_ISREG(status.st_mode) && status.st_size > static_cast<off_t>(SETTINGS_FILE_LIMIT)))
    return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;
  while (text.size() <= SETTINGS_FILE_LIMIT) {
    const std::size_t wanted = std::min(chunk.size(), SETTINGS_FILE_LIMIT + 1 - text.size());
    const ssize_t count = ::read(file.get(), chunk.data(), wanted);
    if (count == 0)
      return text;
    if (count < 0 && errno != EINTR)
      return std::nullopt;
    if (count > 0)
      text.append(chunk.data(), static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

// Writes a fresh owner-only file beside the old one and renames it over it, so that a
// failed save leaves the previous file whole and never follows a link at the path.
std::expected<void, Error> replace_file(const std::filesystem::path& path, std::string_view text) {
  const auto fail = [&](int error_number) {
    return std::unexpected(
        Error::wrap(fmt::format("Failed to write settings file {}", path.string()),
                    Error(os_message(error_number))));
  };

  // mkostemp fills in the X's.
  std::string temporary =
      (path.parent_path() / fmt::format(".{}.XXXXXX", path.filename().string())).string();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600, O_EXCL
  if (!file.valid())
    return fail(errno);

  const bool written = write_all(file.get(), text) && ::fsync(file.get()) == 0 && file.close() &&
                       ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return fail(error_number);
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !utf8::is_valid(home))
    return std::nullopt;
  return std::filesystem::path(home) / CONFIG_FOLDER / VENDOR_FOLDER / SETTINGS_FILE_NAME;
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
  // The parser would skip a byte-order mark silently, and checks UTF-8 only inside strings.
  if (text.starts_with(UTF8_BOM) || !utf8::is_valid(text))
    return std::nullopt;
  SettingsReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader))
    return std::nullopt;
  return std::move(reader.settings);
}

std::string render_settings(const SavedSettings& settings) {
  auto object = nlohmann::ordered_json::object();
  for (const auto& key : KEYS) {
    std::visit(
        [&](auto member) {
          const auto& value = settings.*member;
          object[std::string(key.name)] =
              value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
        },
        key.field);
  }
  // Texts that are not UTF-8 get U+FFFD so that the file stays readable.
  return object.dump(JSON_INDENT, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SavedSettings load_settings() {
  const auto path = settings_path();
  if (!path)
    return {};
  const auto text = read_whole_file(*path);
  if (!text)
    return {};
  return parse_settings(*text).value_or(SavedSettings{});
}

std::expected<void, Error> save_settings(const SavedSettings& settings) {
  const auto path = settings_path();
  if (!path)
    return {};
  const auto folder = path->parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(
        Error::wrap(fmt::format("Failed to create settings folder {}", folder.string()),
                    Error(error.message())));
  }
  return replace_file(*path, render_settings(settings));
}

void lay_over(const SavedSettings& newer, SavedSettings& in_force) {
  for (const auto& key : KEYS) {
    std::visit(
        [&](auto member) {
          if (newer.*member)
            in_force.*member = newer.*member;
        },
        key.field);
  }
}

}  // namespace orvane
