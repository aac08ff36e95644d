#pragma once

#include <cstddef>

// The limits the server holds a client to. Texts that quote a limit build it
// from these constants.
namespace wurlix {

// Characters of a player name, after trimming.
inline constexpr std::size_t kMaxNameLength = 32;
// Bytes of one received line, newline excluded; a longer line, or an
// unterminated rest over it, closes the session.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Members of any one JSON object in a line from a client (an action has at
// most three); a line with a wider object is ignored unread.
inline constexpr std::size_t kMaxObjectMembers = 32;
// Characters of a chat text, after trimming.
inline constexpr std::size_t kMaxChatLength = 500;
// Chat messages one player may send within any one second.
inline constexpr int kChatMessagesPerSecond = 5;

}  // namespace wurlix
