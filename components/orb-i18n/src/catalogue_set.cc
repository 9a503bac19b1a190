/*
 * Answers lookups from two lazily parsed catalogues: translate picks the order of languages,
 * catalogue runs the parse behind a once flag, and translate_message formats the text found.
 */
#include "catalogue_set.h"

#include "message_format.h"

namespace orb::i18n {

CatalogueSet::CatalogueSet(std::string_view english_document, std::string_view german_document) {
  // Only views are stored, so both documents must outlive the set.
  english_.document = english_document;
  german_.document = german_document;
}

const CatalogueSet::Slot& CatalogueSet::slot(Language language) const {
  return language == Language::German ? german_ : english_;
}

const tl::expected<Catalogue, std::string>& CatalogueSet::catalogue(Language language) const {
  const Slot& chosen = slot(language);
  // A failed parse also completes the flag, so its error text is kept and later callers get it
  // without a second attempt.
  std::call_once(chosen.once, [&] {
    // Relaxed order is enough for a bare counter; call_once itself publishes the catalogue to the
    // other threads.
    chosen.parses.fetch_add(1, std::memory_order_relaxed);
    auto parsed = catalogue_from_json(chosen.document);
    if (parsed) {
      chosen.catalogue = std::move(*parsed);
    } else {
      chosen.catalogue = tl::unexpected(catalogue_load_failure(language, parsed.error()));
    }
  });
  return chosen.catalogue;
}

tl::expected<std::string, std::string> CatalogueSet::translate(
    Language language, std::string_view key, std::span<const MessageArg> arguments) const {
  if (language == Language::German) {
    const auto& german = catalogue(Language::German);
    // A German document that does not parse fails the lookup even when English holds the key.
    if (!german) return tl::unexpected(german.error());
    if (auto found = german->find(key); found != german->end()) {
      return translate_message(found->second, arguments);
    }
  }
  const auto& english = catalogue(Language::English);
  if (!english) return tl::unexpected(english.error());
  if (auto found = english->find(key); found != english->end()) {
    return translate_message(found->second, arguments);
  }
  return std::string(key);
}

std::size_t CatalogueSet::parse_count(Language language) const {
  return slot(language).parses.load(std::memory_order_relaxed);
}

const CatalogueSet& embedded_catalogues() {
  static const CatalogueSet set(catalogue_document(Language::English),
                                catalogue_document(Language::German));
  return set;
}

}  // namespace orb::i18n
