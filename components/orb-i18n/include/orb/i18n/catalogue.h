// The message catalogues: one flat map of key to message per language, read
// from the JSON documents compiled into the program. The embedded documents
// always parse; a build whose document does not is broken, and the first
// lookup that needs it ends the process with a message naming the file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "orb/i18n/language.h"
#include "orb/proto/decode_error.h"

namespace orb::i18n {

// Ordered by the bytes of the key.
using Catalogue = std::map<std::string, std::string, std::less<>>;

// One JSON object whose members are all strings (white space around it
// allowed); a key given twice keeps its later text. Anything else fails with
// the JSON reader's failure.
proto::Decoded<Catalogue> catalogue_from_json(std::string_view document);

// The embedded document of a language, byte for byte as it lies in the
// repository under shared/i18n/.
std::string_view catalogue_document(Language language);

// "shared/i18n/{code}.json must parse as a flat string map: {failure}"
std::string catalogue_load_failure(Language language, const proto::DecodeError& failure);

// Parses the embedded document of a language; a document that does not parse
// ends the process with catalogue_load_failure on standard error. Lookups
// parse each document once through their own cache; this is the step they
// run.
Catalogue load_catalogues(Language language);

}  // namespace orb::i18n
