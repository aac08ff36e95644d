#pragma once

#include <nlohmann/json.hpp>

namespace wurlix {

// The one rule for malformed server messages: a message of a known type whose
// known fields have the wrong type, or that lacks a required field, is not
// well formed and is ignored as a whole. Absent optional fields are fine (the
// handler uses their defaults); null is a wrong type except for an open score.
// Integers must fit in int. Messages that are not objects, have no string
// `type` or a type the client does not know pass (they change nothing anyway);
// unknown keys are never checked.
bool is_well_formed_message(const nlohmann::ordered_json& msg);

}  // namespace wurlix
