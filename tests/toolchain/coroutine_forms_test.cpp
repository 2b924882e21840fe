// The coroutine forms that g++ 12.2 compiles wrong, each shown on plain Asio coroutines
// beside its rewrite. The rules they lead to are at the top of scripts/check-coroutine-forms.
//
// Each form runs in a child process, so that its crash or hang is a verdict and not the
// end of the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The state the forms read and write: no local variable may hold it.
int left = 0;
int hits = 0;

void reset() {
  left = 2;
  hits = 0;
}

awaitable<bool> more() {
  co_return left-- > 0;
}
awaitable<std::size_t> one() {
  co_return 1;
}
awaitable<std::optional<std::string>> item() {
  if (left-- > 0)
    co_return std::string(40, 'x');
  co_return std::nullopt;
}
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

struct Pair {
  std::string first;
  std::string second;
};
awaitable<int> length_of(Pair pair) {
  co_return static_cast<int>(pair.first.size() + pair.second.size());
}

// The forms, each in a coroutine without a local variable, and their rewrites.
awaitable<int> if_await() {
  if (co_await more())
    co_return 2;
  co_return 1;
}
awaitable<int> if_not_await() {
  if (!co_await more())
    co_return 1;
  co_return 2;
}
awaitable<int> if_await_compared() {
  if (co_await one() == 1)
    co_return 2;
  co_return 1;
}
awaitable<int> if_and_await() {
  if (left > 0 && co_await more())
    co_return 2;
  co_return 1;
}
awaitable<int> if_await_in_ternary() {
  if (co_await more() ? true : false)
    co_return 2;
  co_return 1;
}
awaitable<int> while_await() {
  while (co_await more())
    ++hits;
  co_return 1;
}
awaitable<int> for_await() {
  for (; co_await more();)
    ++hits;
  co_return 1;
}
awaitable<int> do_while_await() {
  do
    ++hits;
  while (co_await more());
  co_return 1;
}
awaitable<int> switch_await() {
  switch (co_await one()) {
    case 1:
      co_return 2;
    default:
      co_return 1;
  }
}
awaitable<int> if_await_cancellation_state() {
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return 1;
  co_return 2;
}
awaitable<int> aggregate_temporary_argument() {
  co_return co_await length_of(Pair{std::string(40, 'a'), std::string(40, 'b')});
}
awaitable<int> if_await_after_a_local() {
  const int start = hits;
  hits = start;
  if (co_await more())
    co_return 2;
  co_return 1;
}
awaitable<int> if_declaration() {
  if (auto x = co_await item())
    co_return 2;
  co_return 1;
}
awaitable<int> while_declaration() {
  while (auto x = co_await item())
    hits += static_cast<int>(x->size());
  co_return 1;
}

awaitable<int> named_then_if() {
  const bool more_left = co_await more();
  if (more_left)
    co_return 2;
  co_return 1;
}
awaitable<int> named_then_while() {
  for (;;) {
    const bool more_left = co_await more();
    if (!more_left)
      break;
    ++hits;
  }
  co_return 1;
}
awaitable<int> named_then_switch() {
  const std::size_t value = co_await one();
  switch (value) {
    case 1:
      co_return 2;
    default:
      co_return 1;
  }
}
awaitable<int> aggregate_built_apart() {
  Pair pair{std::string(40, 'a'), std::string(40, 'b')};
  co_return co_await length_of(std::move(pair));
}

using Form = awaitable<int> (*)();

// The form's result and the hits it counted, after a fresh start; -1 when it threw.
int outcome(Form form) {
  reset();
  asio::io_context context;
  int result = -1;
  asio::co_spawn(context, form(),
                 [&](std::exception_ptr failure, int value) { result = failure ? -1 : value; });
  context.run();
  return result * 1000 + hits;
}

// What a form did in a child process: "right", "wrong result", a signal or an exit code.
std::string verdict_in_child(Form form, int expected) {
  std::fflush(stdout);  // else the child holds the parent's buffered lines
  const pid_t child = fork();
  if (child == 0) {
    // The sanitizers' reports of a broken form are not the test's output.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    alarm(2);  // a hang is a verdict too
    _exit(outcome(form) == expected ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM ? "hang"
                                       : std::string("SIG") + sigabbrev_np(WTERMSIG(status));
  if (WEXITSTATUS(status) == 0)
    return "right";
  if (WEXITSTATUS(status) == 3)
    return "wrong result";
  return "exit " + std::to_string(WEXITSTATUS(status));  // a sanitizer's report
}

constexpr bool GCC_12 =
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
    true;
#else
    false;
#endif

struct Case {
  const char* form_text;
  Form form;
  int expected;  // outcome(): result * 1000 + hits
  bool broken_by_gcc_12;
};

const std::vector<Case> CASES = {
    {"if (co_await b) co_return", if_await, 2000, true},
    {"if (!co_await b) co_return", if_not_await, 2000, true},
    {"if (co_await n == 1) co_return", if_await_compared, 2000, true},
    {"if (g && co_await b) co_return", if_and_await, 2000, true},
    {"if (co_await b ? x : y) co_return", if_await_in_ternary, 2000, true},
    {"while (co_await b) ++hits", while_await, 1002, true},
    {"for (; co_await b;) ++hits", for_await, 1002, true},
    {"do ++hits; while (co_await b)", do_while_await, 1003, true},
    {"switch (co_await n) { case: co_return }", switch_await, 2000, true},
    {"if (f(co_await this_coro::cancellation_state))", if_await_cancellation_state, 2000, true},
    {"co_await g(Aggregate{strings})", aggregate_temporary_argument, 80000, true},
    {"a local, then if (co_await b) co_return", if_await_after_a_local, 2000, false},
    {"if (auto x = co_await o) co_return", if_declaration, 2000, false},
    {"while (auto x = co_await o) hits += ...", while_declaration, 1080, false},
};

TEST(CoroutineForms, AwaitingIntoANamedValueFirstIsCompiledRight) {
  EXPECT_EQ(outcome(named_then_if), 2000);
  EXPECT_EQ(outcome(named_then_while), 1002);
  EXPECT_EQ(outcome(named_then_switch), 2000);
  EXPECT_EQ(outcome(aggregate_built_apart), 80000);
}

TEST(CoroutineForms, GccTwelveBreaksAnAwaitInsideAConditionAndAnAggregateTemporary) {
  for (const auto& c : CASES) {
    const auto verdict = verdict_in_child(c.form, c.expected);
    std::printf("%-50s %s\n", c.form_text, verdict.c_str());
    if (GCC_12 && c.broken_by_gcc_12) {
      EXPECT_NE(verdict, "right") << c.form_text << ": the fault is gone; is this still g++ 12?";
    }
  }
}

}  // namespace
