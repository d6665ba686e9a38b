// Checking and repairing the UTF-8 of every incoming text message.
#include <benchmark/benchmark.h>

#include <string>

#include "Payloads.h"
#include "text/Utf8.h"

namespace halvetra::bench {
namespace {

enum class Text { AsciiJson, Multibyte, Latin1 };

std::string textOf(Text kind, std::int64_t size) {
  auto bytes = static_cast<std::size_t>(size);
  switch (kind) {
    case Text::AsciiJson:
      return offerMessage(bytes);
    case Text::Multibyte:
      return multibyteMessage(bytes);
    case Text::Latin1:
      return latin1Message(bytes);
  }
  return {};
}

void validate(benchmark::State& state, Text kind) {
  std::string text = textOf(kind, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(isValidUtf8(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void repair(benchmark::State& state, Text kind) {
  std::string input = textOf(kind, state.range(0));
  std::string work = input;
  for (auto _ : state) {
    // The assembler moves its message in; refilling the same buffer keeps the
    // copy to a memcpy, as valid text comes back in the buffer it went in with.
    work.assign(input);
    work = repairUtf8(std::move(work));
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(validate, ascii_json, Text::AsciiJson)->ArgName("bytes")->Arg(300)->Arg(2048);
BENCHMARK_CAPTURE(validate, multibyte, Text::Multibyte)->ArgName("bytes")->Arg(300)->Arg(2048);
BENCHMARK_CAPTURE(repair, ascii_json, Text::AsciiJson)->ArgName("bytes")->Arg(300)->Arg(2048);
BENCHMARK_CAPTURE(repair, multibyte, Text::Multibyte)->ArgName("bytes")->Arg(300)->Arg(2048);
BENCHMARK_CAPTURE(repair, latin1, Text::Latin1)->ArgName("bytes")->Arg(300)->Arg(2048);

}  // namespace
}  // namespace halvetra::bench
