/*
 * Turns argv into an Args record through CLI11 in three steps. prepare_arguments screens and
 * reshapes the raw arguments, the parser binds the option texts into a ParsedArgs, and from_parsed
 * converts those texts with its own strict decimal readers. try_parse returns either the record or
 * an Exit holding a status and the text to print; parse prints that text and ends the process. The
 * file also builds the relay URLs from the build's host setting and maps a protocol string to a
 * session kind.
 */
#include "settings/args.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "settings/version.hpp"
#include "text/utf8.hpp"

namespace orvane {

std::string default_remote_url() {
  return std::string("wss://") + ORVANE_RELAY_HOST + "/api/ws/l2";
}
std::string default_quic_url() {
  return std::string("quic://") + ORVANE_RELAY_HOST + ":4433";
}

std::string effective_protocol(const Args& args) {
  // The direct flag wins over whatever protocol was given or saved.
  return args.direct ? std::string(PROTOCOL_DIRECT) : args.protocol;
}

SessionKind session_kind(std::string_view protocol) {
  if (protocol == PROTOCOL_QUIC)
    return SessionKind::QuicRelay;
  if (protocol == PROTOCOL_QUIC_TUNNEL)
    return SessionKind::QuicTunnel;
  if (protocol == PROTOCOL_DIRECT)
    return SessionKind::Direct;
  return SessionKind::WebSocketRelay;
}

namespace {

constexpr const char* COMMAND_NAME = "orvane";
constexpr const char* ABOUT = "Level II market depth viewer";

// These are the options that take no value; prepare_arguments rejects the "--name=value" form for
// each of them.
constexpr std::string_view FLAGS[] = {"--luld-enabled", "--chart", "--direct", "--help",
                                      "--version"};

// A decimal integer with an optional sign, within the range of T.
template <typename T>
std::optional<T> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  unsigned long long magnitude = 0;
  // from_chars accepts no blanks, no second sign and no hex prefix. Text such as "0x10" stops
  // early at the 'x', so the end check rejects it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  constexpr auto int64_max =
      static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  // A negative number may reach one past the int64 maximum, because the minimum's magnitude is one
  // larger. For example, "-9223372036854775808" passes here.
  if (magnitude > int64_max + (negative ? 1 : 0))
    return std::nullopt;
  // Subtracting one before negating keeps the magnitude within int64. For the minimum,
  // 9223372036854775807 is negated and one is subtracted. For "-0", the unsigned 0 - 1 wraps,
  // casts to -1, and -(-1) - 1 gives 0.
  const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude - 1) - 1
                                      : static_cast<std::int64_t>(magnitude);
  // The range of T is checked last. For example, "65536" and "-1" both fail for std::uint16_t.
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// Unsigned decimal digits, a leading '+' allowed, a minus sign not.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  // After an optional '+', the text must start with a digit, so "", "+" and "+-1" all fail.
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value past 64 bits sets result_out_of_range and is rejected. For example,
  // "18446744073709551616" fails.
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

template <typename T>
CLI::Validator signed_range(const char* range) {
  // The validator only accepts or rejects; an empty string means accepted. The text itself is
  // converted later, in from_parsed.
  return CLI::Validator(
      [range](std::string& value) -> std::string {
        if (parse_signed_decimal<T>(value))
          return {};
        return "invalid value '" + value + "': expected a decimal integer in " + range;
      },
      "", "");
}

CLI::Validator unsigned_count() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_unsigned_decimal(value))
          return {};
        return "invalid value '" + value + "': expected unsigned decimal digits";
      },
      "", "");
}

std::string usage_line(const CLI::App& app) {
  CLI::Formatter formatter;
  std::string usage = formatter.make_usage(&app, COMMAND_NAME);
  // The trailing newline and spaces are stripped so that usage_error controls the spacing around
  // the usage line.
  while (!usage.empty() && (usage.back() == '\n' || usage.back() == ' '))
    usage.pop_back();
  return usage;
}

// The result has status 2 and writes nothing to standard output. Standard error gets "error:
// <message>", a blank line, the usage line, a blank line and the hint to try --help.
Args::Exit usage_error(const CLI::App& app, const std::string& message) {
  return {
      2, "",
      "error: " + message + "\n\n" + usage_line(app) + "\n\nFor more information, try '--help'.\n"};
}

// An argument that the parser would otherwise swallow as the value of the option before it.
bool looks_like_option(std::string_view arg) {
  // Anything starting with "--" counts as an option, "--" itself included. A lone "-" is too
  // short, so it stays a value.
  if (arg.starts_with("--"))
    return true;
  // "-5" and "-1.5" stay values: negative numbers are ordinary values here.
  return arg.size() >= 2 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1])) &&
         arg[1] != '.';
}

// "--port <PORT>" for every declared option that takes a value.
std::vector<std::pair<std::string, std::string>> valued_options(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CLI::Option* option : app.get_options()) {
    // Positionals and flags, which expect no value, are skipped.
    if (option->get_positional() || option->get_expected_min() == 0)
      continue;
    for (const auto& name : option->get_lnames()) {
      // Only long names are listed. For the port option this gives the pair "--port" and "--port
      // <PORT>".
      out.emplace_back("--" + name, "--" + name + " <" + option->get_type_name() + ">");
    }
  }
  return out;
}

// What the parser itself does not check: every argument must be UTF-8, a flag takes
// no value, a valued option is not followed by another option in place of its value,
// and "--opt=" gives the option an empty value.
std::variant<std::vector<std::string>, std::string> prepare_arguments(const CLI::App& app, int argc,
                                                                      const char* const* argv) {
  const auto valued = valued_options(app);
  std::vector<std::string> out;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!utf8::is_valid(arg))
      return "invalid UTF-8 was detected in one or more arguments";
    // After "--", every argument, the "--" included, is passed through without the option checks.
    if (options_ended || arg == "--") {
      options_ended = true;
      out.emplace_back(arg);
      continue;
    }
    const auto eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string_view::npos) {
      const auto name = arg.substr(0, eq);
      for (auto flag : FLAGS) {
        if (name == flag) {
          return "unexpected value '" + std::string(arg.substr(eq + 1)) + "' for '" +
                 std::string(name) + "' found; no more were expected";
        }
      }
      // "--depth=" becomes the two arguments "--depth" and "", so the option receives an empty
      // value.
      if (eq + 1 == arg.size()) {
        out.emplace_back(name);
        out.emplace_back();
        continue;
      }
    } else {
      for (const auto& [name, shown] : valued) {
        if (arg != name)
          continue;
        // For example, "--port --depth 5" is rejected here, while "--port -5" passes on to the
        // port validator.
        if (i + 1 < argc && looks_like_option(argv[i + 1])) {
          return "a value is required for '" + shown + "' but none was supplied";
        }
      }
    }
    // Everything else is passed through unchanged, "--port=80" among them.
    out.emplace_back(arg);
  }
  return out;
}

}  // namespace

// Every option binds to a ParsedArgs field and stays text. default_str sets the default shown in
// the help, while the field's own initial value is what from_parsed sees when the option is
// absent.
void Args::declare_options(CLI::App& app, ParsedArgs& v) {
  app.add_option("SYMBOL", v.symbol,
                 "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted")
      ->type_name("");
  app.add_option("--host", v.host, "IBKR host (only needed for direct/quic-tunnel modes)")
      ->type_name("HOST");
  app.add_option("--port", v.port, "IBKR port (only needed for direct/quic-tunnel modes)")
      ->type_name("PORT")
      ->check(signed_range<std::uint16_t>("0..=65535"));
  app.add_option("--client-id", v.client_id, "IBKR client ID")
      ->type_name("CLIENT_ID")
      ->default_str(*v.client_id)
      ->check(signed_range<std::int32_t>("-2147483648..=2147483647"));
  app.add_option("--ibkr-rows", v.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS")
      ->default_str(*v.ibkr_rows)
      ->check(signed_range<std::int32_t>("-2147483648..=2147483647"));
  // Depth accepts only unsigned digits, so "-1" is rejected here rather than wrapping around.
  app.add_option("--depth", v.depth, "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->default_str(*v.depth)
      ->check(unsigned_count());
  // Flags are kept as Option pointers, and from_parsed later reads their counts.
  v.luld_enabled =
      app.add_flag("--luld-enabled")->description("Enable LULD price band display on startup");
  v.chart = app.add_flag("--chart")->description("Enable price chart on startup");
  app.add_option("--remote", v.remote, "Remote WebSocket URL for L2 relay")
      ->type_name("REMOTE")
      ->default_str(*v.remote);
  app.add_option("--api-key", v.api_key,
                 "API key for quillmere-api WebSocket endpoints (LULD and remote L2) Can also "
                 "embed in the URL as ?api_key=<key>")
      ->type_name("API_KEY");
  v.direct = app.add_flag("--direct")
                 ->description(
                     "Connect directly to IBKR TWS/Gateway instead of via the quillmere-api relay. "
                     "Use this "
                     "when the relay is unavailable");
  app.add_option("--quic-url", v.quic_url, "QUIC URL for L2 relay (quic://host:port)")
      ->type_name("QUIC_URL")
      ->default_str(*v.quic_url);
  app.add_option("--protocol", v.protocol,
                 "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or "
                 "\"direct\" (IBKR)")
      ->type_name("PROTOCOL")
      ->default_str(*v.protocol);
  app.add_option("--tunnel-quic-url", v.tunnel_quic_url,
                 "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with "
                 "--protocol quic-tunnel")
      ->type_name("TUNNEL_QUIC_URL")
      ->default_str(*v.tunnel_quic_url);
  app.add_option("--tunnel-ibkr-host", v.tunnel_ibkr_host,
                 "Backend IBKR host for the tunnel (e.g. host:4001) \u2014 required for "
                 "--protocol quic-tunnel")
      ->type_name("TUNNEL_IBKR_HOST");
  app.add_option("--log-level", v.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL")
      ->default_str(*v.log_level);
  app.add_option("--log-file", v.log_file, "Log file path")
      ->type_name("LOG_FILE")
      ->default_str(*v.log_file);

  // This makes a flag that is given a value an error rather than a setting.
  for (CLI::Option* flag : {v.luld_enabled, v.chart, v.direct})
    flag->disable_flag_override();
  for (CLI::Option* option : app.get_options()) {
    // Giving an option more than once, as in "--port 1 --port 2", becomes a parse error that
    // try_parse reports as a usage error.
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
}

std::unique_ptr<CLI::App> Args::describe_command(ParsedArgs& values) {
  auto app = std::make_unique<CLI::App>(ABOUT, COMMAND_NAME);
  declare_options(*app, values);
  // "-V" and "--version" print "orvane" followed by the program version.
  app->set_version_flag("-V,--version", std::string(COMMAND_NAME) + " " + PROGRAM_VERSION);
  return app;
}

std::expected<Args, std::string> Args::from_parsed(const ParsedArgs& v) {
  // The first field, in declared order, that has no value decides the error.
  std::optional<std::string_view> first_missing;
  // Each field either takes the value or, if it has none, records its identifier, but only when no
  // earlier field is already missing.
  const auto take = [&](std::string_view id, auto value, auto& field) {
    if (value) {
      field = std::move(*value);
    } else if (!first_missing) {
      first_missing = id;
    }
  };
  const auto int32 = [](const std::optional<std::string>& text) {
    return text ? parse_signed_decimal<std::int32_t>(*text) : std::nullopt;
  };
  // A null Option pointer counts as missing.
  const auto flag = [](const CLI::Option* option) {
    return option ? std::optional<bool>(option->count() > 0) : std::nullopt;
  };

  Args args;
  args.symbol = v.symbol;
  args.host = v.host;
  // A port that was not given is not an error. The field simply stays empty.
  if (v.port)
    take("port", parse_signed_decimal<std::uint16_t>(*v.port), args.port);
  take("client_id", int32(v.client_id), args.client_id);
  take("ibkr_rows", int32(v.ibkr_rows), args.ibkr_rows);
  // A depth text that does not convert counts as missing, just as an absent one does.
  take("depth", v.depth ? parse_unsigned_decimal(*v.depth) : std::nullopt, args.depth);
  take("luld_enabled", flag(v.luld_enabled), args.luld_enabled);
  take("chart", flag(v.chart), args.chart);
  take("remote", v.remote, args.remote);
  args.api_key = v.api_key;
  take("direct", flag(v.direct), args.direct);
  take("quic_url", v.quic_url, args.quic_url);
  take("protocol", v.protocol, args.protocol);
  take("tunnel_quic_url", v.tunnel_quic_url, args.tunnel_quic_url);
  args.tunnel_ibkr_host = v.tunnel_ibkr_host;
  take("log_level", v.log_level, args.log_level);
  take("log_file", v.log_file, args.log_file);
  // For example, a client_id whose text did not convert gives "the following required argument was
  // not provided: client_id".
  if (first_missing) {
    return std::unexpected("the following required argument was not provided: " +
                           std::string(*first_missing));
  }
  return args;
}

std::variant<Args, Args::Exit> Args::try_parse(int argc, const char* const* argv) {
  // `values` must outlive the parse, because the app writes into it.
  ParsedArgs values;
  auto app = describe_command(values);

  auto prepared = prepare_arguments(*app, argc, argv);
  // Rejections by prepare_arguments never reach the parser.
  if (auto* message = std::get_if<std::string>(&prepared))
    return usage_error(*app, *message);
  auto& arguments = std::get<std::vector<std::string>>(prepared);

  // The parser takes its arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help text goes to standard output with status 0.
    return Exit{0, app->help(), ""};
  } catch (const CLI::CallForVersion& e) {
    // The version message gets a newline added and goes to standard output with status 0.
    return Exit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    // Validator messages and the multiple-option error both arrive here, and each becomes a usage
    // error with status 2.
    return usage_error(*app, e.what());
  }
  auto args = from_parsed(values);
  // An error from from_parsed is reported the same way as a parser error, with status 2.
  if (!args)
    return usage_error(*app, args.error());
  return std::move(*args);
}

Args Args::parse(int argc, const char* const* argv) {
  auto result = try_parse(argc, argv);
  if (auto* args = std::get_if<Args>(&result))
    return std::move(*args);
  const auto& exit = std::get<Exit>(result);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  // std::exit does not return, so this path never yields an Args.
  std::exit(exit.status);
}

}  // namespace orvane
