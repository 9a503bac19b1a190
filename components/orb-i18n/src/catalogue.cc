/*
 * Turns a language's embedded JSON document into a key-to-text map by pulling one member at a time
 * from the reader, and hands each failure up until load_catalogues prints it and ends the process.
 */
#include "orb/i18n/catalogue.h"

#include <cstdio>
#include <cstdlib>

#include "orb/proto/json_reader.h"

namespace orb::i18n {

// Without extern a const at namespace scope would have internal linkage; constinit rules out
// dynamic initialisation, so both can be read during static start-up.
extern constinit const std::string_view embedded_catalogue_en;
extern constinit const std::string_view embedded_catalogue_de;

proto::Decoded<Catalogue> catalogue_from_json(std::string_view document) {
  proto::JsonReader reader(document);
  if (auto opened = reader.begin_object(); !opened) return tl::unexpected(opened.error());
  Catalogue catalogue;
  while (true) {
    auto key = reader.next_key();
    if (!key) return tl::unexpected(key.error());
    // An empty optional marks the end of the object, not a failure.
    if (!key->has_value()) break;
    auto text = reader.read_string("a string");
    if (!text) return tl::unexpected(text.error());
    catalogue.insert_or_assign(std::move(**key), std::move(*text));
  }
  if (auto end = reader.finish(); !end) return tl::unexpected(end.error());
  return catalogue;
}

std::string_view catalogue_document(Language language) {
  return language == Language::German ? embedded_catalogue_de : embedded_catalogue_en;
}

std::string catalogue_load_failure(Language language, const proto::DecodeError& failure) {
  std::string text = "shared/i18n/";
  text += language_code(language);
  text += ".json must parse as a flat string map: ";
  text += failure.display();
  return text;
}

Catalogue load_catalogues(Language language) {
  auto catalogue = catalogue_from_json(catalogue_document(language));
  if (!catalogue) {
    std::fprintf(stderr, "%s\n", catalogue_load_failure(language, catalogue.error()).c_str());
    std::abort();
  }
  // Only a bare local is moved implicitly; without the move the whole map would be copied.
  return std::move(*catalogue);
}

}  // namespace orb::i18n
