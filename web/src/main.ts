// The page's controller, the web twin of the desktop's WurlixClientGUI: it
// owns the connection and the screens, turns each server message into state
// and screen changes, and each player's action into one message.
import { Connection, socketUrl } from "./connection";
import { announce } from "./dom";
import { composeNameLine, invitationLink, nameOfLine, tableOfFragment, tableOfNameLine } from "./invitation";
import { actions, FinalScore, GameState, HighscoreEntry, Lobby, readServerMessage, ServerMessage } from "./protocol";
import { ROLLS_PER_TURN } from "./rules";
import { savedNameLine, saveNameLine } from "./session";
import { ClientSoundManager } from "./sound";
import { ChatPanel } from "./screens/chat";
import { buildConnectScreen } from "./screens/connect";
import { LobbyScreen } from "./screens/lobby";
import { GameTable } from "./screens/table";
import { confirmBox, messageBox, showGameOverWindow, showHighscoreWindow } from "./screens/windows";

const PAGE_TITLE = "Wurlix Network Deluxe";
const LOST_LINE = "Verbindung verloren – verbinde neu…";
const ANIMATION_STEPS = 10;
const ANIMATION_STEP_MS = 40;

class WurlixClientGUI {
  private readonly root: HTMLElement;
  private readonly banner: HTMLElement;
  private readonly sounds = new ClientSoundManager(".");
  private readonly connection: Connection;

  private my_name = "";
  private name_line = "";
  private is_host = false;
  private is_animating = false;
  private game_data: GameState | null = null;
  private prev_dice_values: number[] | null = null;
  private highscores: HighscoreEntry[] = [];
  private game_over_win: HTMLDialogElement | null = null;
  private main_game_loaded = false;

  private lobby: LobbyScreen | null = null;
  private table: GameTable | null = null;
  // The panel of the screen showing now, the one new lines go to.
  private chat: ChatPanel | null = null;
  // Since the last WELCOME; an ERROR before it is the server's refusal.
  private welcomed = false;
  private reconnecting = false;
  // After a lost connection came back, the lobby and the table rebuilt for
  // the same game take the chat lines along, up to the table's building.
  private carry_chat = false;
  private link_table: string;

  constructor() {
    this.root = document.getElementById("app")!;
    this.banner = document.getElementById("connection_banner")!;
    this.link_table = tableOfFragment(location.hash);
    this.connection = new Connection({
      message: (line) => this.receive(line),
      opened: () => this.connection_opened(),
      lost: () => this.connection_lost(),
    });
    document.addEventListener("keydown", (event) => this.key_pressed(event));
    window.addEventListener("hashchange", () => this.link_changed());

    // A reload at the same link comes back to the seat without asking.
    const saved = savedNameLine();
    if (saved !== null && tableOfNameLine(saved) === this.link_table) {
      this.show_connect_screen(nameOfLine(saved));
      this.connect_with(saved);
    } else {
      this.show_connect_screen(saved !== null ? nameOfLine(saved) : "Spieler 1");
    }
  }

  // --- connection

  private connect_to_server(typed: string): void {
    this.connect_with(composeNameLine(typed, this.link_table));
    if ("Notification" in window && Notification.permission === "default")
      Notification.requestPermission().catch(() => undefined);
  }

  private connect_with(line: string): void {
    this.name_line = line;
    this.my_name = nameOfLine(line) || "Spieler";
    saveNameLine(line);
    this.welcomed = false;
    this.connection.open(socketUrl(location, tableOfNameLine(line)), line);
    this.root.querySelector<HTMLButtonElement>("#connect_button")?.setAttribute("disabled", "");
  }

  private connection_opened(): void {
    this.welcomed = false;
    if (this.root.querySelector("#connect_screen")) this.show_lobby_screen();
  }

  private connection_lost(): void {
    this.reconnecting = true;
    this.welcomed = false;
    this.banner.hidden = false;
    document.body.classList.add("offline");
  }

  private send_action(action: Parameters<Connection["send"]>[0]): void {
    this.connection.send(action);
  }

  private receive(line: string): void {
    const msg = readServerMessage(line);
    if (msg) this.handle_network_message(msg);
  }

  // --- dispatch

  private handle_network_message(msg: ServerMessage): void {
    switch (msg.type) {
      case "CHAT_MESSAGE":
        this.display_chat_message(msg.sender, msg.text);
        break;
      case "WELCOME":
        this.welcome(msg.assignedName);
        break;
      case "ERROR":
        this.server_error(msg.message);
        break;
      case "LOBBY_UPDATE":
        this.handle_lobby_update(msg.lobby);
        break;
      case "GAME_UPDATE":
        this.handle_game_update(msg.game);
        break;
      case "GAME_ENDED_BY_HOST":
        this.carry_chat = false;
        this.show_lobby_screen();
        messageBox("Spiel beendet", "Der Host hat das Spiel beendet.", "info");
        break;
      case "RETURN_TO_LOBBY":
        this.carry_chat = false;
        this.show_lobby_screen();
        break;
      case "GAME_OVER":
        this.carry_chat = false;
        this.sounds.play_win();
        this.highscores = msg.highscores;
        this.show_game_over_window(msg.results);
        break;
    }
  }

  private welcome(assignedName: string): void {
    this.my_name = assignedName;
    this.welcomed = true;
    if (!this.reconnecting) return;
    // Back after a loss: the lobby and, while a game runs, the table follow
    // at once and are shown afresh.
    this.reconnecting = false;
    this.banner.hidden = true;
    document.body.classList.remove("offline");
    this.carry_chat = true;
    this.show_lobby_screen();
  }

  // An ERROR before WELCOME is the server refusing this name or connection:
  // the connect screen comes back. After WELCOME it comes only as the server
  // stops, and the page waits for it to return.
  private server_error(text: string): void {
    if (this.welcomed) {
      this.banner.textContent = `${text} ${LOST_LINE}`;
      return;
    }
    this.connection.close();
    saveNameLine(null);
    this.reconnecting = false;
    this.banner.hidden = true;
    this.banner.textContent = LOST_LINE;
    document.body.classList.remove("offline");
    this.show_connect_screen(nameOfLine(this.name_line));
    messageBox("Fehler", text, "error", () => this.root.querySelector<HTMLInputElement>("#name_entry")?.focus());
  }

  private handle_lobby_update(lobby: Lobby): void {
    this.is_host = lobby.host !== null && this.my_name === lobby.host;
    this.highscores = lobby.highscores;
    if (!this.lobby) return;
    this.lobby.show_players(lobby);
    if (this.is_host) this.lobby.enable_start();
  }

  private handle_game_update(game: GameState): void {
    if (this.game_over_win) this.game_over_win.close();
    this.is_host = this.my_name === game.host;
    this.highscores = game.highscores;

    // A roll shows as dice that differ from the previous update's and are not
    // all blank; a finished turn as rolls going back to a full turn without a
    // roll. Nothing is known before the first update, so it never cues.
    let animate = false;
    const previous = this.game_data;
    if (this.prev_dice_values) {
      const prev = this.prev_dice_values;
      const rolled = game.dice.some((v, i) => v !== prev[i]) && game.dice.some((v) => v > 0);
      if (rolled) {
        this.sounds.play_roll();
        animate = true;
      } else if (game.rollsLeft === ROLLS_PER_TURN && previous && previous.rollsLeft !== ROLLS_PER_TURN) {
        this.sounds.play_score();
      }
    }
    this.prev_dice_values = [...game.dice];
    this.game_data = game;

    const built = !this.main_game_loaded;
    if (built) {
      this.setup_game_ui();
      this.main_game_loaded = true;
      this.carry_chat = false;
    }
    if (built || !previous || previous.currentPlayer !== game.currentPlayer) this.turn_changed(game);

    if (animate) this.animate_dice_roll(ANIMATION_STEPS);
    else this.update_game_ui();
  }

  private turn_changed(game: GameState): void {
    const mine = game.currentPlayer === this.my_name;
    document.title = mine ? `Am Zug: Du! – ${PAGE_TITLE}` : PAGE_TITLE;
    announce(`Am Zug: ${mine ? "Du!" : game.currentPlayer}`);
    if (mine && document.hidden) {
      this.sounds.play_score();
      if ("Notification" in window && Notification.permission === "granted") {
        try {
          const note = new Notification(PAGE_TITLE, { body: "Am Zug: Du!", tag: "wurlix-turn", icon: "wurlix-256.png" });
          note.onclick = () => window.focus();
        } catch {
          // some browsers allow notifications only from a service worker
        }
      }
    }
  }

  // --- screens

  private clear_root(): void {
    for (const dialog of Array.from(document.querySelectorAll("dialog"))) dialog.close();
    this.game_over_win = null;
    this.lobby = null;
    this.table = null;
    this.root.replaceChildren();
  }

  private show_screen(screen: HTMLElement, chat: ChatPanel | null): void {
    const old = this.chat;
    this.clear_root();
    if (chat && old && this.carry_chat) chat.take_lines_from(old);
    this.chat = chat;
    this.root.append(screen);
  }

  private show_connect_screen(presetName: string): void {
    this.main_game_loaded = false;
    document.title = PAGE_TITLE;
    this.show_screen(buildConnectScreen(this.link_table, presetName, (typed) => this.connect_to_server(typed)), null);
  }

  private show_lobby_screen(): void {
    this.main_game_loaded = false;
    document.title = PAGE_TITLE;
    const link = invitationLink(location.href, tableOfNameLine(this.name_line));
    const screen = new LobbyScreen(link, {
      start: () => this.send_action(actions.startGame()),
      highscores: () => this.show_highscore_window(),
    }, (text) => this.send_action(actions.chat(text)));
    this.show_screen(screen.root, screen.chat);
    this.lobby = screen;
  }

  private setup_game_ui(): void {
    const table = new GameTable(this.my_name, this.is_host, {
      hold: (index) => { if (!this.is_animating) this.send_action(actions.toggleHold(index)); },
      roll: () => this.send_action(actions.roll()),
      score: (category) => { if (!this.is_animating) this.send_action(actions.selectScore(category)); },
      highscores: () => this.show_highscore_window(),
      restart: () => confirmBox("Neustart", "Möchtest du das Spiel für alle neu starten?",
        () => this.send_action(actions.restartGame())),
      end: () => confirmBox("Beenden", "Möchtest du das aktuelle Spiel wirklich beenden?",
        () => this.send_action(actions.endGame())),
    }, (text) => this.send_action(actions.chat(text)));
    this.show_screen(table.root, table.chat);
    this.table = table;
  }

  private update_game_ui(): void {
    if (!this.game_data || this.is_animating || !this.table) return;
    this.table.show_table(this.game_data, this.my_name);
  }

  private animate_dice_roll(stepsLeft: number): void {
    // The table may have been replaced since the last step: then stop quietly.
    if (!this.table) {
      this.is_animating = false;
      return;
    }
    if (stepsLeft <= 0) {
      this.is_animating = false;
      this.update_game_ui();
      return;
    }
    this.is_animating = true;
    if (this.game_data) this.table.show_roll_step(this.game_data);
    window.setTimeout(() => this.animate_dice_roll(stepsLeft - 1), ANIMATION_STEP_MS);
  }

  private display_chat_message(sender: string, text: string): void {
    if (!this.chat) return;
    this.chat.show_message(sender, text);
    this.table?.count_unread();
  }

  private show_highscore_window(): void {
    showHighscoreWindow(this.highscores);
  }

  private show_game_over_window(results: FinalScore[]): void {
    if (this.game_over_win) this.game_over_win.close();
    const win = showGameOverWindow(results, this.is_host, {
      newRound: () => this.send_action(actions.restartGame()),
      lobby: () => this.send_action(actions.returnToLobby()),
    });
    win.addEventListener("close", () => {
      if (this.game_over_win === win) this.game_over_win = null;
    });
    this.game_over_win = win;
  }

  private key_pressed(event: KeyboardEvent): void {
    if (!this.table || document.querySelector("dialog[open]")) return;
    if (this.table.handle_key(event)) event.preventDefault();
  }

  // A new invitation followed in the same tab: its connect screen, unless
  // the player sits at that table already.
  private link_changed(): void {
    const table = tableOfFragment(location.hash);
    if (table === this.link_table) return;
    this.link_table = table;
    if (this.connection.isOpen && tableOfNameLine(this.name_line) === table) return;
    this.connection.close();
    saveNameLine(null);
    this.show_connect_screen(nameOfLine(this.name_line) || "Spieler 1");
  }
}

new WurlixClientGUI();
