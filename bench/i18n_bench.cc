// Cost of the catalogue lookups the command line makes for every line it
// prints: a plain text, a text with two arguments and a plural, in English and
// in German, and the one-off cost of parsing each embedded catalogue on its
// first lookup.
#include <benchmark/benchmark.h>

#include <vector>

#include "orb/i18n/catalogue.h"
#include "orb/i18n/i18n.h"

namespace orb::i18n {
namespace {

Language language_of(const benchmark::State& state) {
  return state.range(0) == 0 ? Language::English : Language::German;
}

void BM_TextPlain(benchmark::State& state) {
  const Language language = language_of(state);
  benchmark::DoNotOptimize(i18n_text(language, "tray.share.open"));  // loads the catalogue
  for (auto _ : state) {
    auto text = i18n_text(language, "tray.share.open");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TextPlain)->Arg(0)->Arg(1)->ArgName("de");

void BM_TranslateTwoArguments(benchmark::State& state) {
  const Language language = language_of(state);
  const std::vector<MessageArg> arguments = {MessageArg::text("key", "device_name"),
                                             MessageArg::text("value", "Office PC")};
  benchmark::DoNotOptimize(i18n_translate(language, "cli.config.set", arguments));
  for (auto _ : state) {
    auto text = i18n_translate(language, "cli.config.set", arguments);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TranslateTwoArguments)->Arg(0)->Arg(1)->ArgName("de");

void BM_TranslatePlural(benchmark::State& state) {
  const Language language = language_of(state);
  const std::vector<MessageArg> arguments = {MessageArg::number("count", 3),
                                             MessageArg::text("name", "Office PC")};
  benchmark::DoNotOptimize(i18n_translate(language, "app.sendingFilesTo", arguments));
  for (auto _ : state) {
    auto text = i18n_translate(language, "app.sendingFilesTo", arguments);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TranslatePlural)->Arg(0)->Arg(1)->ArgName("de");

// What the first lookup of a language pays once: parsing its embedded file.
void BM_FirstLoad(benchmark::State& state) {
  const Language language = language_of(state);
  for (auto _ : state) {
    auto catalogue = load_catalogues(language);
    benchmark::DoNotOptimize(catalogue);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * catalogue_document(language).size()));
}
BENCHMARK(BM_FirstLoad)->Arg(0)->Arg(1)->ArgName("de")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orb::i18n
