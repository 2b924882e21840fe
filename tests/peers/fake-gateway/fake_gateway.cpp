/*
 * FakeGateway runs an external fake gateway program as a child process. It writes the program's
 * JSON script into a fresh temporary folder, reads the port from the program's first stdout line,
 * and keeps the program's stdin open as a control pipe for pushing further steps. The program
 * records each event as one JSON line in record.jsonl. events() rereads that whole file on every
 * call, and wait_until polls it with EventCheck predicates such as received and client_closed. The
 * free functions build the step objects for a script, and the destructor closes the pipe, stops
 * and reaps the child and deletes the folder.
 */
#include "peers/fake-gateway/fake_gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::testing {

namespace {

// Two lowercase digits per byte, high half first: the bytes 0a ff become "0aff".
std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xF];
  }
  return out;
}

std::string from_hex(std::string_view text) {
  std::string out;
  // Reads two digits at a time; a lone trailing digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

void write_all(int fd, std::string_view bytes) {
  // write may accept only part of the buffer, so the loop writes the rest; an error or a
  // zero-length write throws.
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0)
      throw std::runtime_error("fake gateway: control write failed");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// Each builder returns one step object: fields to send, raw bytes as hex, closing the connection,
// or a pause in milliseconds.
nlohmann::json gateway_send(std::vector<std::string> fields) {
  return {{"send", std::move(fields)}};
}

nlohmann::json gateway_raw(std::string_view bytes) {
  return {{"hex", to_hex(bytes)}};
}

nlohmann::json gateway_close() {
  return {{"close", true}};
}

nlohmann::json gateway_sleep(std::chrono::milliseconds pause) {
  return {{"sleep_ms", pause.count()}};
}

EventCheck received(std::string message_id, std::size_t count) {
  // Counts message events, on any connection, whose first field is the id; the check passes once
  // at least count have been recorded.
  return [message_id = std::move(message_id), count](const std::vector<GatewayEvent>& events) {
    std::size_t seen = 0;
    for (const auto& event : events)
      seen += event.event == "message" && !event.fields.empty() && event.fields[0] == message_id;
    return seen >= count;
  };
}

EventCheck client_closed(std::size_t count) {
  return [count](const std::vector<GatewayEvent>& events) {
    std::size_t seen = 0;
    for (const auto& event : events)
      seen += event.event == "closed";
    return seen >= count;
  };
}

FakeGateway::FakeGateway(const GatewayScript& script) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string folder = (std::filesystem::temp_directory_path() / "fake-gateway-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
  if (!::mkdtemp(folder.data()))
    throw std::runtime_error("fake gateway: mkdtemp failed");
  folder_ = folder;

  nlohmann::json answers = nlohmann::json::object();
  for (const auto& [id, steps] : script.answers)
    answers[id] = nlohmann::json(steps);
  // The script carries the scripted settings plus a fixed server time and first valid id;
  // refuse_with_eof selects "eof" instead of "326" as the refusal.
  const nlohmann::json text = {
      {"server_version", script.server_version},
      {"accounts", script.accounts},
      {"refuse_client_ids", script.refuse_client_ids},
      {"refusal", script.refuse_with_eof ? "eof" : "326"},
      {"refuse_ids_in_use", script.refuse_ids_in_use},
      {"refusal_message", script.refusal_message},
      {"next_id_first", script.next_id_first},
      {"before_ready", nlohmann::json(script.before_ready)},
      {"on_ready", nlohmann::json(script.on_ready)},
      {"answers", answers},
      {"split", script.split},
      {"seed", script.seed},
      {"server_time", "20250102 09:30:00 EST"},
      {"next_valid_id", 1},
  };
  // The temporary stream is flushed and closed at the end of this statement, before the child that
  // reads the file is started.
  std::ofstream(folder_ + "/script.json") << text.dump();

  int input[2], output[2];
  // O_CLOEXEC keeps all four pipe ends out of the child except the copies dup2'd onto its stdin
  // and stdout.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
    throw std::runtime_error("fake gateway: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::string program = FAKE_GATEWAY_PATH;
  std::string script_path = folder_ + "/script.json";
  std::string record_path = folder_ + "/record.jsonl";
  std::vector<char*> argv = {program.data(),     const_cast<char*>("-script"),
                             script_path.data(), const_cast<char*>("-record"),
                             record_path.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // The write end of the child's stdin stays open for push; closing it ends the gateway.
  control_ = input[1];
  if (spawned != 0) {
    ::close(output[0]);
    throw std::runtime_error("fake gateway: cannot start " + program);
  }

  std::string line;
  char c;
  // Reads one byte at a time up to the first newline or EOF, so nothing after the startup line is
  // consumed before the read end is closed.
  while (::read(output[0], &c, 1) == 1 && c != '\n')
    line += c;
  ::close(output[0]);
  const auto colon = line.rfind(':');
  if (line.rfind("listening ", 0) != 0 || colon == std::string::npos)
    throw std::runtime_error("fake gateway: did not start: '" + line + "'");
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

FakeGateway::~FakeGateway() {
  if (control_ >= 0)
    ::close(control_);  // the gateway ends when its input does
  // After SIGTERM, waitpid blocks until the child exits, so no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

std::string FakeGateway::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<GatewayEvent> FakeGateway::events() const {
  std::vector<GatewayEvent> events;
  std::ifstream record(folder_ + "/record.jsonl");
  std::string line;
  while (std::getline(record, line)) {
    // A line still being written is read on the next look.
    if (record.eof())
      break;
    // A missing key takes a default: connection 0, an empty event name, no fields, no bytes and no
    // text.
    const auto entry = nlohmann::json::parse(line);
    GatewayEvent event;
    event.connection = entry.value("conn", 0);
    event.event = entry.value("event", "");
    if (entry.contains("fields"))
      event.fields = entry["fields"].get<std::vector<std::string>>();
    event.bytes = from_hex(entry.value("hex", ""));
    event.text = entry.value("text", "");
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<GatewayEvent> FakeGateway::messages(std::string_view message_id) const {
  std::vector<GatewayEvent> found;
  // Filters a fresh read of the record file, so each call sees every event logged so far.
  for (auto& event : events()) {
    if (event.event == "message" && !event.fields.empty() && event.fields[0] == message_id)
      found.push_back(std::move(event));
  }
  return found;
}

bool FakeGateway::wait_until(const EventCheck& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The check runs before the deadline test, so even a zero limit gets one look; between looks
    // the wait is 5 ms.
    if (done(events()))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakeGateway::push(const GatewaySteps& steps) {
  // One JSON line per push; the gateway reads its steps from its stdin.
  write_all(control_, nlohmann::json(steps).dump() + "\n");
}

// Scans ports 1024 to 65535 in order for the first whose decimal text contains digits and can be
// bound on loopback: "99" tries 1099 first.
std::uint16_t unused_port_holding(std::string_view digits) {
  for (unsigned port = 1024; port <= 65535; ++port) {
    if (std::to_string(port).find(digits) == std::string::npos)
      continue;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Free when it can be bound; closed at once, it refuses connections.
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The socket is closed right away, so the returned port is free but has no listener.
    close(fd);
    if (free)
      return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no free port holds " + std::string(digits));
}

}  // namespace orvane::testing
