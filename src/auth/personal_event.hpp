// The frames a personal chat or whisper view receives: a status with a state and a sentence,
// or one forwarded chat line. Frames are written once as text, so a hub can hand the same
// bytes to every view it feeds.
#pragma once

#include <string>
#include <string_view>

#include "irc/message.hpp"

namespace murlow::auth {

// {"type":"status","state":...,"detail":...}; an empty state or detail is left out.
std::string StatusEvent(std::string_view state, std::string_view detail);

// {"type":"message","message":{...}} with the line as browsers receive public chat.
std::string MessageEvent(const irc::Message& message);

}  // namespace murlow::auth
