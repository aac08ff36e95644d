// Drives the client's own sound code from the command line, for tests that
// need a fresh process (HAS_SOUND is fixed per process) or an installed copy.
// Each argument is one step:
//   roll | score | win   play that cue
//   sleep:<ms>           wait
//   has_sound            print "HAS_SOUND=0" or "HAS_SOUND=1"
//   sounds_dir           print the manager's sounds_dir
//   mark                 print "mark"
//   wait                 read one line from stdin
// Nothing else is ever printed by this tool.
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "client/sound/client_sound_manager.hpp"

int main(int argc, char** argv) {
  wurlix::ClientSoundManager sounds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    if (step == "roll") {
      sounds.play_roll();
    } else if (step == "score") {
      sounds.play_score();
    } else if (step == "win") {
      sounds.play_win();
    } else if (step.starts_with("sleep:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(step.substr(6)))));
    } else if (step == "has_sound") {
      std::cout << "HAS_SOUND=" << (wurlix::HAS_SOUND ? 1 : 0) << std::endl;
    } else if (step == "sounds_dir") {
      std::cout << sounds.sounds_dir.string() << std::endl;
    } else if (step == "mark") {
      std::cout << "mark" << std::endl;
    } else if (step == "wait") {
      std::string line;
      std::getline(std::cin, line);
    } else {
      return 2;
    }
  }
  return 0;
}
