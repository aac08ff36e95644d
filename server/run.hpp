#pragma once

namespace wurlix::server {

// The whole program: command line, highscore file, game, network, bots.
// Returns the exit code.
int run(int argc, char** argv);

}  // namespace wurlix::server
