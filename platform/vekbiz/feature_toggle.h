// The host's feature toggles: a text per (group, key), read from the settings source at
// "toggle.<group>.<key>" ("toggle.web.enable_quic_protocol").
//
// A toggle is on only when its text is exactly "true" (IsFeatureToggleOn); callers that read a
// number or another text from a toggle apply their own rules to the text. A JSON boolean in the
// settings file reads as the text "true" or "false", an integer as its decimal text.
//
// Read at every call, never cached. Any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "veklib/cstring.h"

namespace Vek {

// Fills `text` with the toggle's text and answers true; empties it and answers false when the toggle
// has no value (or one that is not a text, boolean or integer).
bool QueryFeatureToggle(std::string_view key, std::string_view group, CStringT<char>& text);
bool QueryFeatureToggle(std::string_view key, std::string_view group, CStringT<wchar_t>& text);
bool QueryFeatureToggle(std::string_view key, std::string_view group, std::string& text);

// True only when the toggle's text is exactly "true".
bool IsFeatureToggleOn(std::string_view key, std::string_view group);

}  // namespace Vek
