// Peak heap memory of decoding one long request line, as a multiple of the line's own
// length: 16 MiB of members no command reads, a large `module` payload (a list of file
// paths, what the share module is sent), a large array under a member no command reads,
// and a large array as the payload itself (small numbers, the densest a line can get).
// The decoder's result is dropped before the next case. Every heap allocation of the
// process goes through the counting operator new below, so peak_bytes is what one
// decode held at its worst beyond the line itself; decode_failure says whether the line
// was refused.
//
// Built only against orb-proto, so the same source can be linked with an older build of
// the library for a side by side comparison.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "orb/proto/ipc_decode.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(void* pointer) {
  if (pointer == nullptr) return;
  const std::size_t now =
      live_bytes.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void note_release(void* pointer) {
  if (pointer != nullptr) live_bytes.fetch_sub(malloc_usable_size(pointer));
}

}  // namespace

// The replaced operators pair malloc with free by design; the compiler sees only the
// new-expression and the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  note_allocation(pointer);
  return pointer;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* pointer) noexcept {
  note_release(pointer);
  std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
  operator delete(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}

namespace {

constexpr std::size_t kLineBytes = 16 * 1024 * 1024;

// `head`, then `item` (given its index) repeated with commas until the line is about
// kLineBytes long, then `tail`.
template <class Item>
std::string line_of(std::string_view head, Item item, std::string_view tail) {
  std::string line(head);
  line.reserve(kLineBytes + 256);
  for (std::size_t index = 0; line.size() + tail.size() < kLineBytes; ++index) {
    if (index > 0) line.push_back(',');
    line += item(index);
  }
  line += tail;
  return line;
}

std::string unknown_members() {
  return line_of(
      R"({"cmd":"devices",)",
      [](std::size_t index) { return "\"unknown_" + std::to_string(index) + "\":[1,\"x\"]"; }, "}");
}

std::string module_payload() {
  return line_of(R"({"cmd":"module","module":"share","payload":{"type":"send_files","paths":[)",
                 [](std::size_t index) {
                   return "\"/home/someone/Documents/holiday/photo-" + std::to_string(index) +
                          ".jpg\"";
                 },
                 "]}}");
}

std::string array_member() {
  return line_of(R"({"cmd":"devices","items":[)", [](std::size_t) { return std::string("0"); },
                 "]}");
}

std::string array_payload() {
  return line_of(R"({"cmd":"module","module":"share","payload":[)",
                 [](std::size_t) { return std::string("0"); }, "]}");
}

void decode_line(benchmark::State& state, std::string (*make)()) {
  const std::string line = make();
  std::size_t peak = 0;
  bool refused = false;
  for (auto _ : state) {
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    {
      auto decoded = orb::proto::ipc_request_from_json(line);
      refused = !decoded.has_value();
      benchmark::DoNotOptimize(decoded);
    }
    peak = std::max(peak, peak_bytes.load() - before);
  }
  state.counters["line_MiB"] = static_cast<double>(line.size()) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["peak_per_line_byte"] =
      static_cast<double>(peak) / static_cast<double>(line.size());
  state.counters["decode_failure"] = refused ? 1 : 0;
}

BENCHMARK_CAPTURE(decode_line, unknown_members, unknown_members)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_line, module_payload, module_payload)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_line, array_member, array_member)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_line, array_payload, array_payload)->Unit(benchmark::kMillisecond);

}  // namespace
