// The chat commands of a table: a chat line that starts with "/" is answered
// to its sender alone, from kServerSender, and never reaches the others.

#include <algorithm>
#include <array>

#include "core/wire/framing.hpp"
#include "server/bots/playbook.hpp"
#include "server/game/game.hpp"
#include "server/game/log_text.hpp"
#include "server/game/names.hpp"

namespace wurlix::server {

namespace {

struct LevelWord {
  std::string_view word;
  bots::Level level;
};
constexpr std::array<LevelWord, 4> kLevelWords = {{
    {"leicht", bots::Level::easy},
    {"mittel", bots::Level::medium},
    {"schwer", bots::Level::hard},
    {"meister", bots::Level::meister},
}};

std::string_view level_word(bots::Level level) {
  for (const auto& w : kLevelWords)
    if (w.level == level) return w.word;
  return "mittel";
}

void tell(Outcome& out, ClientId to, std::string_view text) { out.messages.push_back({to, server_chat(text)}); }

// The first word and the rest, split at blanks.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  const auto end = text.find(' ');
  if (end == std::string_view::npos) return {text, {}};
  std::string_view rest = text.substr(end + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  return {text.substr(0, end), rest};
}

// A word of the sender's own text, quoted back at most this long.
std::string quoted_back(std::string_view word) {
  constexpr std::size_t kMaxQuoted = 24;
  std::size_t bytes = 0;
  char32_t ignored = 0;
  for (std::size_t chars = 0; chars < kMaxQuoted && bytes < word.size(); ++chars)
    bytes += std::max<std::size_t>(1, wire::decode_code_point(word, bytes, ignored));
  return "„" + std::string(word.substr(0, bytes)) + (bytes < word.size() ? "…" : "") + "“";
}

}  // namespace

// The commands take the sender's id, not its Member: adding or removing a bot
// moves the members around.
void Game::command(const Member& sender, std::string_view text, Outcome& out) {
  const ClientId from = sender.id;
  const auto [typed, argument] = first_word(text);
  std::string word(typed);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
  out.log.push_back("command from " + log_quoted(sender.name) + ": " + log_quoted(text));
  if (word == "/hilfe") return help(from, out);
  if (word == "/tipp") return tip(from, out);
  if (word == "/bot") {
    if (argument == "weg") return remove_bot(from, out);
    return add_bot(from, argument, out);
  }
  tell(out, from, "Unbekannter Befehl " + quoted_back(typed) + ". /hilfe zeigt, was geht.");
}

void Game::help(ClientId from, Outcome& out) const {
  std::vector<std::string> items;
  const bool host_in_lobby = host() == from && phase_ == Phase::lobby;
  if (host_in_lobby) {
    items.push_back("/bot leicht, /bot mittel, /bot schwer oder /bot meister (spielt auf Sieg) holt einen "
                    "Computerspieler an den Tisch");
    if (!bots().empty()) items.push_back("/bot weg schickt den zuletzt gekommenen wieder weg");
  }
  if (current_player() == from) items.push_back("/tipp nennt den besten Zug für deine Würfel");
  items.push_back("/hilfe zeigt diese Liste");
  std::string text = "Befehle: ";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "; " : "") + items[i];
  text += ".";
  if (current_player() != from) text += " Wenn du am Zug bist, gibt dir /tipp den besten Zug.";
  if (!host_in_lobby) text += " Computerspieler holt der Host in der Lobby mit /bot.";
  tell(out, from, text);
}

bool Game::lobby_seat_free() const { return static_cast<int>(members_.size()) < options_.max_players; }

void Game::add_bot(ClientId from, std::string_view level_text, Outcome& out) {
  if (host() != from) return tell(out, from, "Nur der Host (" + host_name() + ") holt Computerspieler dazu.");
  if (phase_ != Phase::lobby) return tell(out, from, "Computerspieler kommen nur in der Lobby dazu.");
  bots::Level level = options_.bot_level;
  if (!level_text.empty()) {
    auto it = std::find_if(kLevelWords.begin(), kLevelWords.end(), [&](const LevelWord& w) { return w.word == level_text; });
    if (it == kLevelWords.end())
      return tell(out, from, "Unbekannte Stufe " + quoted_back(level_text) +
                                    ". Es gibt /bot leicht, /bot mittel, /bot schwer und /bot meister.");
    level = it->level;
  }
  if (!lobby_seat_free())
    return tell(out, from, "Alle " + std::to_string(options_.max_players) + " Plätze sind besetzt.");

  std::string name;
  for (int n = 1; name.empty() || name_taken(name); ++n) name = "Bot " + std::to_string(n);
  members_.push_back({next_id_++, name, name_key(name), true, {}, {}, level});
  if (bots::needs_table(level) && playbook_) playbook_->want_table();
  out.log.push_back(log_quoted(name) + " (" + std::string(bots::level_name(level)) + ") added by the host");
  tell(out, from, name + " (" + std::string(level_word(level)) + ") sitzt jetzt mit am Tisch.");
  broadcast(out, lobby_update());
}

// The bot that came last, whether by /bot or from the start.
void Game::remove_bot(ClientId from, Outcome& out) {
  if (host() != from) return tell(out, from, "Nur der Host (" + host_name() + ") schickt Computerspieler weg.");
  if (phase_ != Phase::lobby) return tell(out, from, "Computerspieler gehen nur in der Lobby.");
  auto last = members_.end();
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->bot && (last == members_.end() || it->id > last->id)) last = it;
  if (last == members_.end()) return tell(out, from, "Hier sitzt kein Computerspieler.");
  const std::string name = last->name;
  members_.erase(last);
  out.log.push_back(log_quoted(name) + " removed by the host");
  tell(out, from, name + " hat den Tisch verlassen.");
  broadcast(out, lobby_update());
}

void Game::tip(ClientId from, Outcome& out) const {
  if (phase_ != Phase::playing) return tell(out, from, "Tipps gibt es während eines Spiels, wenn du am Zug bist.");
  if (current_player() != from) return tell(out, from, "Tipps gibt es nur, wenn du am Zug bist.");
  const bots::Coach* coach = playbook_ ? playbook_->coach() : nullptr;
  if (!coach) return tell(out, from, "Der Server rechnet seine Strategietabelle noch; frag gleich noch einmal.");
  const bots::TurnView view = turn_view(seats_[current_seat_]);
  tell(out, from, tip_text(*coach, view));
  const auto win = coach->advise_for_win(view, coach->best(view).move);
  if (win && win->differs()) tell(out, from, win_tip_text(*win, view));
}

std::string idle_turn_text(const std::string& name) {
  return name + " war zu lange still; der Server spielt diesen Zug für " + name + ".";
}

void Game::tell_where(ClientId newcomer, Outcome& out) const {
  if (!options_.table_name.empty()) tell(out, newcomer, "Du sitzt am Tisch „" + options_.table_name + "“.");
}

void Game::greet(const Member& newcomer, Outcome& out) const {
  if (host() == newcomer.id && phase_ == Phase::lobby) {
    return tell(out, newcomer.id, "Willkommen, " + newcomer.name +
                                      "! Du bist Host: Mit /bot holst du Computerspieler an den Tisch, "
                                      "/hilfe zeigt alle Befehle.");
  }
  tell(out, newcomer.id, "Willkommen, " + newcomer.name + "! /hilfe zeigt die Befehle.");
}

}  // namespace wurlix::server
