#pragma once

#include <functional>

#include "server/game/game.hpp"

namespace wurlix::server {

// The one door through which everyone acts on a table's game, a person, a bot
// or the turn clock: Router::act with the table's number bound. Bots and the
// clock hold it as their way in.
using TableDoor = std::function<void(const Actor& who, const Json& action)>;

}  // namespace wurlix::server
