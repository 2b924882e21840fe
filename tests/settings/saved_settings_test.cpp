/*
 * Tests the saved settings record and its file. parse_settings reads a strict JSON object of nine
 * optional fields, or a positional array of three or nine values, and rejects the whole text on
 * any error. render_settings writes all nine keys in a fixed order with a two-space indent, and
 * its output parses back to the same record. apply_settings and lay_over put present values over
 * options or over another record, while absent values leave what was there. SettingsFileTest gives
 * each test its own HOME and checks settings_path, load_settings and save_settings: the size
 * limit, the owner-only mode, replacement that leaves no temporary file, and error messages with
 * their causes.
 */
#include "settings/saved_settings.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings/apply_settings.hpp"

namespace orvane {

// Lets gtest show a mismatched record as its rendered JSON.
void PrintTo(const SavedSettings& settings, std::ostream* os) {
  *os << render_settings(settings);
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using S = SavedSettings;

// A record with only the given fields present: saved(&S::host, "h", &S::port, 4001).
SavedSettings saved() {
  // End of the recursion: the empty record that the field and value pairs are set on.
  return {};
}
template <class T, class V, class... Rest>
SavedSettings saved(std::optional<T> S::*field, V value, Rest... rest) {
  // The record for the remaining pairs is built first and this pair is set last, so pairs apply
  // right to left. For saved(&S::host, "h", &S::port, 4001), port is set to 4001, then host to
  // "h".
  SavedSettings settings = saved(rest...);
  settings.*field = std::move(value);
  return settings;
}

SavedSettings every_field() {
  // Sets all nine fields. These values match the all_nine_keys and array_of_nine texts below.
  return saved(&S::host, "10.0.0.5", &S::port, 4002, &S::api_key, "k3y", &S::protocol, "ws",
               &S::remote, "wss://relay.local/api/ws/l2", &S::quic_url, "quic://relay.local:4433",
               &S::depth, 25, &S::tunnel_quic_url, "quic://tunnel.local:4433", &S::tunnel_ibkr_host,
               "10.0.0.9:4001");
}

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<SavedSettings> expected;  // none: the text is rejected
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseSettingsTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ParseSettingsTest, ReadsTheRecordOrRejectsTheWholeText) {
  // A rejected text gives nullopt, so one comparison covers both outcomes.
  EXPECT_EQ(parse_settings(GetParam().text), GetParam().expected);
}

const SavedSettings NOTHING{};
const std::nullopt_t REJECTED = std::nullopt;

SavedSettings with_host(std::string host) {
  return saved(&S::host, std::move(host));
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseSettingsTest,
    testing::Values(
        ReadCase{"all_nine_keys",
                 R"({"host":"10.0.0.5","port":4002,"api_key":"k3y","protocol":"ws",
                     "remote":"wss://relay.local/api/ws/l2","quic_url":"quic://relay.local:4433",
                     "depth":25,"tunnel_quic_url":"quic://tunnel.local:4433",
                     "tunnel_ibkr_host":"10.0.0.9:4001"})",
                 every_field()},
        ReadCase{"empty_object", "{}", NOTHING},
        ReadCase{"all_nine_null",
                 R"({"host":null,"port":null,"api_key":null,"protocol":null,"remote":null,
                     "quic_url":null,"depth":null,"tunnel_quic_url":null,"tunnel_ibkr_host":null})",
                 NOTHING},
        ReadCase{"surrounding_json_whitespace", " \t\r\n{\"host\":\"h\"} \t\r\n", with_host("h")},
        ReadCase{"unknown_keys_of_any_value_are_skipped",
                 R"({"colour":[1,{"host":"x","port":"y"},[[]]],"host":"h","extra":{"host":1},
                     "n":-1.5e3,"t":true,"z":null,"s":"s"})",
                 with_host("h")},
        ReadCase{"keys_are_case_sensitive", R"({"Host":"x","PORT":"y"})", NOTHING},
        ReadCase{"port_bounds", R"({"port":0})", saved(&S::port, 0)},
        ReadCase{"port_upper_bound", R"({"port":65535})", saved(&S::port, 65535)},
        ReadCase{"depth_upper_bound", R"({"depth":18446744073709551615})",
                 saved(&S::depth, 18446744073709551615u)},
        ReadCase{"escapes_are_decoded", R"({"host":"a\"b\\c\/d\b\f\n\r\t\u00e9\u0000"})",
                 with_host("a\"b\\c/d\b\f\n\r\t\xC3\xA9\0"s)},
        ReadCase{"surrogate_pair_escape", R"({"host":"\ud83d\ude00"})",
                 with_host("\xF0\x9F\x98\x80")},
        ReadCase{"raw_non_ascii", "{\"host\":\"Z\xC3\xBCrich\"}", with_host("Z\xC3\xBCrich")},
        ReadCase{"array_of_three", R"(["h",4001,"k"])",
                 saved(&S::host, "h", &S::port, 4001, &S::api_key, "k")},
        ReadCase{"array_of_three_nulls", "[null,null,null]", NOTHING},
        ReadCase{"array_of_nine",
                 R"(["10.0.0.5",4002,"k3y","ws","wss://relay.local/api/ws/l2",
                     "quic://relay.local:4433",25,"quic://tunnel.local:4433","10.0.0.9:4001"])",
                 every_field()}),
    [](const auto& info) { return std::string(info.param.name); });

// Any one fault rejects the text: a known field of the wrong type, a number out of range or
// written with a sign, fraction or exponent, a duplicate key even after null, invalid UTF-8 or
// surrogates even in skipped values, raw control characters, comments, trailing commas and other
// JSON extensions, a byte order mark, form feed as whitespace, trailing text, or an array of
// another length or with a wrong element.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseSettingsTest,
    testing::Values(
        ReadCase{"empty_text", "", REJECTED}, ReadCase{"only_whitespace", " \n", REJECTED},
        ReadCase{"top_level_null", "null", REJECTED},
        ReadCase{"top_level_number", "4001", REJECTED},
        ReadCase{"top_level_string", R"("host")", REJECTED},
        ReadCase{"top_level_true", "true", REJECTED},
        ReadCase{"port_above_range", R"({"host":"h","port":65536})", REJECTED},
        ReadCase{"port_as_string", R"({"host":"h","port":"4001"})", REJECTED},
        ReadCase{"port_negative", R"({"port":-1})", REJECTED},
        ReadCase{"port_minus_zero", R"({"port":-0})", REJECTED},
        ReadCase{"port_with_fraction", R"({"port":4001.0})", REJECTED},
        ReadCase{"port_with_exponent", R"({"port":4e3})", REJECTED},
        ReadCase{"port_as_bool", R"({"port":true})", REJECTED},
        ReadCase{"depth_negative", R"({"depth":-1})", REJECTED},
        ReadCase{"depth_with_fraction", R"({"depth":2.0})", REJECTED},
        ReadCase{"depth_above_64_bits", R"({"depth":18446744073709551616})", REJECTED},
        ReadCase{"text_as_number", R"({"host":5})", REJECTED},
        ReadCase{"text_as_bool", R"({"api_key":false})", REJECTED},
        ReadCase{"text_as_object", R"({"remote":{}})", REJECTED},
        ReadCase{"text_as_array", R"({"quic_url":["a"]})", REJECTED},
        ReadCase{"duplicate_key", R"({"host":"a","host":"a"})", REJECTED},
        ReadCase{"duplicate_key_after_null", R"({"depth":null,"port":1,"depth":3})", REJECTED},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{}", REJECTED},
        ReadCase{"invalid_utf8_in_a_string", "{\"host\":\"\xFF\"}", REJECTED},
        ReadCase{"invalid_utf8_in_a_skipped_value", "{\"x\":\"\xC3\"}", REJECTED},
        ReadCase{"encoded_surrogate", "{\"host\":\"\xED\xA0\x80\"}", REJECTED},
        ReadCase{"lone_high_surrogate", R"({"host":"\ud800"})", REJECTED},
        ReadCase{"high_surrogate_then_letter", R"({"host":"\ud800\u0041"})", REJECTED},
        ReadCase{"lone_low_surrogate", R"({"host":"\udc00"})", REJECTED},
        ReadCase{"raw_tab_in_string", "{\"host\":\"a\tb\"}", REJECTED},
        ReadCase{"raw_line_feed_in_skipped_string", "{\"x\":\"a\nb\"}", REJECTED},
        ReadCase{"unknown_escape", R"({"host":"\x41"})", REJECTED},
        ReadCase{"trailing_comma_in_object", R"({"host":"h",})", REJECTED},
        ReadCase{"trailing_comma_in_array", R"(["h",1,"k",])", REJECTED},
        ReadCase{"line_comment", "{\"host\":\"h\" // note\n}", REJECTED},
        ReadCase{"block_comment", R"({/* note */"host":"h"})", REJECTED},
        ReadCase{"single_quotes", R"({'host':'h'})", REJECTED},
        ReadCase{"unquoted_key", R"({host:"h"})", REJECTED},
        ReadCase{"nan", R"({"x":NaN})", REJECTED},
        ReadCase{"plus_sign", R"({"port":+1})", REJECTED},
        ReadCase{"leading_zero", R"({"port":01})", REJECTED},
        ReadCase{"form_feed_as_whitespace", "{}\f", REJECTED},
        ReadCase{"text_after_the_object", R"({"host":"h"}x)", REJECTED},
        ReadCase{"second_object", "{} {}", REJECTED},
        ReadCase{"unclosed_object", R"({"host":"h")", REJECTED},
        ReadCase{"empty_array", "[]", REJECTED}, ReadCase{"array_of_two", R"(["h",1])", REJECTED},
        ReadCase{"array_of_ten", R"(["h",1,"k",null,null,null,null,null,null,null])", REJECTED},
        ReadCase{"array_element_of_wrong_type", R"(["h","1","k"])", REJECTED},
        ReadCase{"array_element_that_is_an_array", R"(["h",1,"k",[]])", REJECTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderSettings, WritesAnEmptyRecordAsNineNullsInTwoBlankLayout) {
  // Absent fields are written as null, not left out, and no newline follows the closing brace.
  EXPECT_EQ(render_settings({}),
            "{\n"
            "  \"host\": null,\n"
            "  \"port\": null,\n"
            "  \"api_key\": null,\n"
            "  \"protocol\": null,\n"
            "  \"remote\": null,\n"
            "  \"quic_url\": null,\n"
            "  \"depth\": null,\n"
            "  \"tunnel_quic_url\": null,\n"
            "  \"tunnel_ibkr_host\": null\n"
            "}");
}

TEST(RenderSettings, WritesNumbersAsDecimalIntegersAndTextsAsStrings) {
  SavedSettings settings = every_field();
  // The largest 64-bit depth is written as a plain decimal integer.
  settings.depth = 18446744073709551615u;
  EXPECT_EQ(render_settings(settings),
            "{\n"
            "  \"host\": \"10.0.0.5\",\n"
            "  \"port\": 4002,\n"
            "  \"api_key\": \"k3y\",\n"
            "  \"protocol\": \"ws\",\n"
            "  \"remote\": \"wss://relay.local/api/ws/l2\",\n"
            "  \"quic_url\": \"quic://relay.local:4433\",\n"
            "  \"depth\": 18446744073709551615,\n"
            "  \"tunnel_quic_url\": \"quic://tunnel.local:4433\",\n"
            "  \"tunnel_ibkr_host\": \"10.0.0.9:4001\"\n"
            "}");
}

TEST(RenderSettings, EscapesQuotesBackslashesAndControlCharactersOnly) {
  const std::string host = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\0\xC3\xA9\xF0\x9F\x98\x80"s;
  const std::string rendered = render_settings(with_host(host));
  EXPECT_NE(rendered.find(R"("host": "q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                          "\x7f"
                          R"(\u0000)"
                          "\xC3\xA9\xF0\x9F\x98\x80\""),
            std::string::npos)
      << rendered;
}

TEST(RenderSettings, TextThatIsNotUtf8StillGivesAReadableFile) {
  // A byte that is not UTF-8 is written so that the file still parses. It reads back as the U+FFFD
  // replacement character, and the bytes around it are kept.
  const auto read_back =
      parse_settings(render_settings(with_host("a\xFF"
                                               "b")));
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->host,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(RenderSettings, ReadsBackEveryTextUnchanged) {
  std::string every_control;
  for (char c = 0; c < 0x20; ++c)
    every_control.push_back(c);
  // Each text goes into two fields, the empty string included, and the full record must survive a
  // render and parse; so must the empty record.
  for (const std::string& text :
       {std::string("say \"hi\" \\ back/slash\nnext line"), every_control,
        std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), std::string()}) {
    SavedSettings settings = every_field();
    settings.host = text;
    settings.tunnel_ibkr_host = text;
    EXPECT_EQ(parse_settings(render_settings(settings)), settings);
  }
  EXPECT_EQ(parse_settings(render_settings({})), SavedSettings{});
}

TEST(ApplySettings, LaysEveryPresentValueOverTheOptions) {
  Args args;
  args.host = "cli-host";
  args.tunnel_ibkr_host = "cli-tunnel";
  // Values from the record replace even those already set from the command line.
  apply_settings(every_field(), args);
  EXPECT_EQ(args.host, "10.0.0.5");
  EXPECT_EQ(args.port, 4002);
  EXPECT_EQ(args.api_key, "k3y");
  EXPECT_EQ(args.protocol, "ws");
  EXPECT_EQ(args.remote, "wss://relay.local/api/ws/l2");
  EXPECT_EQ(args.quic_url, "quic://relay.local:4433");
  EXPECT_EQ(args.depth, 25u);
  EXPECT_EQ(args.tunnel_quic_url, "quic://tunnel.local:4433");
  EXPECT_EQ(args.tunnel_ibkr_host, "10.0.0.9:4001");
}

TEST(ApplySettings, AbsentValuesLeaveTheOptionsAsTheyWere) {
  Args args;
  args.host = "cli-host";
  args.port = 4001;
  args.direct = true;
  args.protocol = "ws";
  args.depth = 7;
  apply_settings({}, args);
  EXPECT_EQ(args.host, "cli-host");
  EXPECT_EQ(args.port, 4001);
  EXPECT_TRUE(args.direct);
  EXPECT_EQ(args.protocol, "ws");
  EXPECT_EQ(args.depth, 7u);
  EXPECT_FALSE(args.api_key.has_value());
}

TEST(ApplySettings, EmptyTextAndZeroNumbersAreLaidOverLikeAnyOther) {
  Args args;
  args.host = "cli-host";
  args.depth = 7;
  // Present means has_value, so an empty host, port 0 and depth 0 still replace the current
  // options.
  apply_settings(saved(&S::host, "", &S::port, 0, &S::depth, 0), args);
  EXPECT_EQ(args.host, "");
  EXPECT_EQ(args.port, 0);
  EXPECT_EQ(args.depth, 0u);
}

TEST(ApplySettings, SavedProtocolDecidesDirectExactlyForDirect) {
  struct Case {
    const char* saved;
    bool direct_flag;
    bool direct_after;
  };
  // direct becomes true only when the saved protocol is exactly "direct", and any other saved
  // protocol clears a set direct flag. The protocol itself is always copied as saved.
  for (const Case& c :
       {Case{"direct", false, true}, Case{"quic", true, false}, Case{"Direct", false, false},
        Case{"Direct", true, false}, Case{" direct", true, false}}) {
    Args args;
    args.direct = c.direct_flag;
    apply_settings(saved(&S::protocol, c.saved), args);
    EXPECT_EQ(args.direct, c.direct_after) << c.saved;
    EXPECT_EQ(args.protocol, c.saved);
  }
}

TEST(LayOver, EveryPresentValueReplacesTheOneInForceAndAnAbsentOneKeepsIt) {
  SavedSettings in_force = saved(&S::host, "gw", &S::port, 4002, &S::protocol, "direct");
  // Present values replace the ones in force even when empty or small; protocol is absent here, so
  // it stays.
  lay_over(saved(&S::host, "", &S::port, 9), in_force);
  EXPECT_EQ(in_force, saved(&S::host, "", &S::port, 9, &S::protocol, "direct"));
  lay_over({}, in_force);  // a file that has become unreadable
  EXPECT_EQ(in_force, saved(&S::host, "", &S::port, 9, &S::protocol, "direct"));
  lay_over(every_field(), in_force);
  EXPECT_EQ(in_force, every_field());
}

// Each test gets its own HOME folder; the process's HOME and working folder come back after.
class SettingsFileTest : public testing::Test {
 protected:
  // Keeps HOME, if set, and the working folder for TearDown. mkdtemp fills in the XXXXXX inside
  // folder's own buffer, so folder then holds the created name.
  void SetUp() override {
    if (const char* home = std::getenv("HOME"))
      saved_home_ = home;
    saved_cwd_ = fs::current_path();
    std::string folder = (fs::temp_directory_path() / "orvane-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    home_ = folder;
    setenv("HOME", home_.c_str(), 1);
  }

  // Restores the working folder and HOME, or unsets HOME if there was none, then removes the
  // temporary home and everything below it.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(home_);
  }

  fs::path file() const { return home_ / ".config" / "quillmere" / "orvane-tui.json"; }

  void write_file(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static fs::perms mode(const fs::path& path) {
    // The mask keeps only the permission bits, so the comparisons see modes such as 0600.
    return fs::status(path).permissions() & fs::perms::mask;
  }

  // Counts the entries in the settings folder, which shows whether a temporary file was left
  // beside the settings file.
  std::size_t entries_beside_file() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()));
  }

  fs::path home_;

 private:
  std::optional<std::string> saved_home_;
  fs::path saved_cwd_;
};

TEST_F(SettingsFileTest, PathLiesBelowHome) {
  EXPECT_EQ(settings_path(), file());
}

TEST_F(SettingsFileTest, EmptyHomeGivesAPathBelowTheWorkingFolder) {
  // An empty HOME gives a relative path. The test then moves into home_, so the relative path
  // lands on file().
  setenv("HOME", "", 1);
  EXPECT_EQ(settings_path(), fs::path(".config/quillmere/orvane-tui.json"));

  fs::current_path(home_);
  ASSERT_TRUE(save_settings(with_host("h")).has_value());
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(load_settings(), with_host("h"));
}

// With HOME unset there is no path: load gives the empty record, and save reports success but
// writes nothing.
TEST_F(SettingsFileTest, HomeUnsetMeansNoFileIsReadOrWritten) {
  write_file(R"({"host":"h"})");
  unsetenv("HOME");
  fs::current_path(home_);
  EXPECT_EQ(settings_path(), std::nullopt);
  EXPECT_EQ(load_settings(), SavedSettings{});
  EXPECT_TRUE(save_settings(every_field()).has_value());
  EXPECT_EQ(read(file()), R"({"host":"h"})");
  // The three entries are .config, its subfolder and the file written before HOME was unset.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(home_), {}), 3);
}

TEST_F(SettingsFileTest, HomeNotUtf8MeansNoFile) {
  // A HOME whose path holds a byte that is not UTF-8 also gives no path.
  setenv("HOME", (home_.string() + "/\xFF").c_str(), 1);
  EXPECT_EQ(settings_path(), std::nullopt);
}

TEST_F(SettingsFileTest, LoadReadsTheFile) {
  write_file(R"({"host":"h","port":4002,"other":1})");
  EXPECT_EQ(load_settings(), saved(&S::host, "h", &S::port, 4002));
}

TEST_F(SettingsFileTest, LoadGivesTheEmptyRecordWhenTheFileCannotBeUsed) {
  // Each unusable case gives the empty record, not an error: no file, one bad value, and a folder
  // at the path.
  EXPECT_EQ(load_settings(), SavedSettings{}) << "no file";

  write_file(R"({"host":"h","port":65536})");
  EXPECT_EQ(load_settings(), SavedSettings{}) << "one bad value";

  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(load_settings(), SavedSettings{}) << "a folder at the path";
}

TEST_F(SettingsFileTest, AFileOverTheLimitIsIgnoredWholeAndNeverReadToItsEnd) {
  const std::string valid = R"({"host":"h"})";
  // The trailing spaces are JSON whitespace, so a file of exactly SETTINGS_FILE_LIMIT bytes still
  // parses, while one byte more is ignored as a whole.
  write_file(valid + std::string(SETTINGS_FILE_LIMIT - valid.size(), ' '));
  EXPECT_EQ(load_settings(), with_host("h")) << "at the limit";
  write_file(valid + std::string(SETTINGS_FILE_LIMIT - valid.size() + 1, ' '));
  EXPECT_EQ(load_settings(), SavedSettings{}) << "one byte over";

  fs::remove(file());
  // /dev/zero never ends, so load must stop at the limit rather than read to the end.
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(load_settings(), SavedSettings{}) << "a file without an end";
}

TEST_F(SettingsFileTest, SaveCreatesTheFoldersAndAnOwnerOnlyFile) {
  ASSERT_FALSE(fs::exists(home_ / ".config"));
  // Save creates .config and its subfolder, then writes exactly the rendered text with mode 0600.
  const auto saved = save_settings(every_field());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(read(file()), render_settings(every_field()));
  EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_settings(), every_field());
}

TEST_F(SettingsFileTest, SaveReplacesAnExistingFileAndMakesItOwnerOnly) {
  // An existing file with mode 0644 is replaced, left owner-only, and remains the only entry in
  // the folder.
  write_file(std::string(1000, ' ') + "{}");
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(save_settings(saved(&S::port, 1)).has_value());
  EXPECT_EQ(read(file()), render_settings(saved(&S::port, 1)));
  EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_beside_file(), 1u);
}

TEST_F(SettingsFileTest, SaveReportsAFolderThatCannotBeCreated) {
  // A plain file named .config blocks creating the folder. The error names the settings folder and
  // carries one cause, and the blocking file is left as it was.
  std::ofstream(home_ / ".config") << "not a folder";
  const auto saved = save_settings(every_field());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(),
            "Failed to create settings folder " + file().parent_path().string());
  ASSERT_EQ(saved.error().causes().size(), 1u);
  EXPECT_FALSE(saved.error().causes().front().empty());
  EXPECT_EQ(read(home_ / ".config"), "not a folder");
}

TEST_F(SettingsFileTest, FailedWriteLeavesThePreviousFileWhole) {
  const std::string previous = render_settings(every_field());
  write_file(previous);

  // A file size limit makes the write itself fail, for root too.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit before = limit;
  // A 16-byte file size limit makes the write fail. Ignoring SIGXFSZ turns the overrun into an
  // EFBIG error instead of ending the process.
  limit.rlim_cur = 16;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto saved = save_settings(with_host("new"));
  // The limit and the handler are restored before any ASSERT can return early, so neither carries
  // over into later tests.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to write settings file " + file().string());
  ASSERT_EQ(saved.error().causes().size(), 1u);
  EXPECT_EQ(saved.error().causes().front(),
            std::error_code(EFBIG, std::system_category()).message());
  EXPECT_EQ(read(file()), previous);
  EXPECT_EQ(entries_beside_file(), 1u) << "the temporary file is removed";
}

TEST_F(SettingsFileTest, FailedReplaceLeavesWhatWasAtThePathAndNoTemporaryFile) {
  // A folder at the file path makes the final replacement fail. The folder and its content
  // survive, and the temporary file is removed.
  fs::create_directories(file() / "inside");
  const auto saved = save_settings(every_field());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to write settings file " + file().string());
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_EQ(entries_beside_file(), 1u);
}

}  // namespace
}  // namespace orvane
