// The two catalogues behind the lookups, each parsed from its document on
// the first lookup that needs it, through its own once-only initialisation:
// concurrent first callers wait for the one parse, later ones read the
// finished map without a lock. The process-wide set reads the embedded
// documents; tests build a set over documents of their own and see a
// document that does not parse as the failure text the process would end
// with.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/i18n/catalogue.h"
#include "orb/i18n/language.h"
#include "orb/i18n/message_arg.h"

namespace orb::i18n {

class CatalogueSet {
 public:
  CatalogueSet(std::string_view english_document, std::string_view german_document);
  CatalogueSet(const CatalogueSet&) = delete;
  CatalogueSet& operator=(const CatalogueSet&) = delete;

  // German looks in German, then in English; English in English only. A
  // key found nowhere is returned unformatted. The failure is the loading
  // failure of a catalogue the lookup needed.
  tl::expected<std::string, std::string> translate(Language language, std::string_view key,
                                                   std::span<const MessageArg> arguments) const;

  // How often the document of a language has been parsed.
  std::size_t parse_count(Language language) const;

 private:
  struct Slot {
    std::string_view document;
    mutable std::once_flag once;
    mutable tl::expected<Catalogue, std::string> catalogue;
    mutable std::atomic<std::size_t> parses{0};
  };

  const Slot& slot(Language language) const;
  const tl::expected<Catalogue, std::string>& catalogue(Language language) const;

  Slot english_;
  Slot german_;
};

// The set over the documents compiled into the program.
const CatalogueSet& embedded_catalogues();

}  // namespace orb::i18n
