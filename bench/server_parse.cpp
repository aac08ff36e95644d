// Reading one line from a client: a 64 KiB line (the line limit) whose object
// has thousands of distinct keys, one full of the widest objects still read,
// and an ordinary action line, each through
// the server's own input path (SessionInput) and straight into
// nlohmann::ordered_json, which is how every line was read before wide
// objects were refused unread.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/protocol/limits.hpp"
#include "server/tables/session_input.hpp"

namespace {

using wurlix::server::SessionInput;

// {"action":"ROLL","k1":0,"k2":0,...} just under the line limit.
std::string wide_line() {
  std::string line = R"({"action":"ROLL")";
  for (int i = 1;; ++i) {
    const std::string member = ",\"k" + std::to_string(i) + "\":0";
    if (line.size() + member.size() + 1 > wurlix::kMaxLineBytes) break;
    line += member;
  }
  return line + "}";
}

// [{"k1":0,...,"k32":0},...]: as many objects of the widest size still read
// as fit in the line limit: the most member insertions a line can ask for.
std::string many_objects_line() {
  std::string object = "{";
  for (std::size_t i = 1; i <= wurlix::kMaxObjectMembers; ++i)
    object += (i > 1 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  object += "}";
  std::string line = "[" + object;
  while (line.size() + object.size() + 2 <= wurlix::kMaxLineBytes) line += "," + object;
  return line + "]";
}

const std::string kActionLine = R"({"action":"TOGGLE_HOLD","index":3})";

void read_through_session_input(benchmark::State& state, const std::string& line) {
  const std::string bytes = line + "\n";
  for (auto _ : state) {
    SessionInput input;
    input.append("Anna\n");
    input.next();
    input.append(bytes);
    auto event = input.next();
    benchmark::DoNotOptimize(event);
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

void read_as_ordered_json(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(line);
    benchmark::DoNotOptimize(value);
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

void BM_WideLine_SessionInput(benchmark::State& state) { read_through_session_input(state, wide_line()); }
void BM_WideLine_OrderedJson(benchmark::State& state) { read_as_ordered_json(state, wide_line()); }
void BM_ManyObjectsLine_SessionInput(benchmark::State& state) { read_through_session_input(state, many_objects_line()); }
void BM_ManyObjectsLine_OrderedJson(benchmark::State& state) { read_as_ordered_json(state, many_objects_line()); }
void BM_ActionLine_SessionInput(benchmark::State& state) { read_through_session_input(state, kActionLine); }
void BM_ActionLine_OrderedJson(benchmark::State& state) { read_as_ordered_json(state, kActionLine); }

BENCHMARK(BM_WideLine_SessionInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WideLine_OrderedJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManyObjectsLine_SessionInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManyObjectsLine_OrderedJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActionLine_SessionInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActionLine_OrderedJson)->Unit(benchmark::kMicrosecond);

}  // namespace
