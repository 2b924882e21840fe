// scripts/check-coroutine-forms on small files: each form it must refuse, in code and in
// comments, and the look-alikes it must leave alone.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"

namespace {

using orvane::testing::program_env;
using orvane::testing::run_program;
using orvane::testing::TempDir;
using orvane::testing::write_file;

struct Checked {
  int status = -1;
  std::vector<std::string> reports;  // "line: what", the file name and the form left out
  std::string err;
};

Checked check(const std::string& text) {
  TempDir dir;
  const auto file = dir / "forms.cpp";
  write_file(file, text);
  const auto result =
      run_program("/bin/bash", {CHECK_COROUTINE_FORMS, file.string()}, program_env(dir.path()));
  Checked checked{.status = result.status, .reports = {}, .err = result.err};
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find(':') + 1;
    const auto what_end = line.find(": ", line.find(": ", start) + 2);
    checked.reports.push_back(line.substr(start, what_end - start));
  }
  return checked;
}

struct Refused {
  const char* form;
  const char* text;
  std::vector<std::string> reports;
};

TEST(CheckCoroutineForms, RefusesEachFormInCodeAndInComments) {
  const std::vector<Refused> cases = {
      {"every kind of condition",
       "if (co_await more()) {}\n"
       "if (!co_await more()) {}\n"
       "do ++hits; while (co_await more());\n"
       "switch (co_await one()) {}\n"
       "for (; co_await more();) {}\n"
       "if (cancelled(co_await this_coro::cancellation_state)) {}\n"
       "while (auto x = co_await item()) {}\n",
       {"1: co_await inside a condition", "2: co_await inside a condition",
        "3: co_await inside a condition", "4: co_await inside a condition",
        "5: co_await inside a condition", "6: co_await inside a condition",
        "7: co_await inside a condition"}},
      {"a condition over several comment lines",
       "// Example:\n"
       "//   if (co_await\n"
       "//       first_ready(a, b) == 1) go();\n",
       {"2: co_await inside a condition (in a comment)"}},
      {"a condition in a block comment",
       "/* switch (co_await one()) {} */\n",
       {"1: co_await inside a condition (in a comment)"}},
      {"aggregate temporaries",
       "co_return co_await length_of(Pair{a, b});\n"
       "co_await f(ns::Pair<int>{1, 2});\n"
       "co_await send(tx, {.price = 1});\n"
       "co_await forward(tx,\n"
       "                 Pair{a, b});\n",
       {"1: braced temporary inside a co_await", "2: braced temporary inside a co_await",
        "3: braced temporary inside a co_await", "4: braced temporary inside a co_await"}},
      {"an aggregate temporary in an example",
       "//   co_await deliver(depth_tx, DepthUpdate{.price = 1.5});\n",
       {"1: braced temporary inside a co_await (in a comment)"}},
  };
  for (const auto& c : cases) {
    const auto checked = check(c.text);
    EXPECT_EQ(checked.reports, c.reports) << c.form;
    EXPECT_EQ(checked.status, 1) << c.form;
    EXPECT_NE(checked.err.find("scripts/check-coroutine-forms"), std::string::npos) << c.form;
  }
}

TEST(CheckCoroutineForms, LeavesNamedValuesLambdaBodiesLiteralsAndProseAlone) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"named values", "const bool more_left = co_await more();\nif (more_left) {}\n"},
      {"an aggregate built apart", "Pair pair{a, b};\nco_await length_of(std::move(pair));\n"},
      {"a lambda body inside the awaited call",
       "co_await for_each(items, [&](Item item) -> awaitable<Flow> {\n"
       "  Pair pair{item.a, item.b};\n"
       "  co_return co_await use(pair);\n"
       "});\n"},
      {"literals", "const char* text = \"if (co_await x)\"; char brace = '{';\n"},
      {"a raw string", "co_await send_text(R\"({\"action\":\"subscribe\"})\");\n"},
      {"library types", "co_await f(std::string{\"x\"}, std::span{p, 1});\n"},
      {"prose", "// while (the task's read waits) nothing is co_awaited; Pair{a} is apart.\n"},
  };
  for (const auto& [form, text] : cases) {
    const auto checked = check(text);
    EXPECT_EQ(checked.reports, std::vector<std::string>{}) << form;
    EXPECT_EQ(checked.status, 0) << form;
  }
}

}  // namespace
