// What the server sends and what the page sends back, in one place: the
// message names, the check that decides whether a server message is well
// formed (the desktop's rule: a known type with a missing required field or a
// field of the wrong type is ignored whole) and the actions, written as the
// desktop writes its lines.
import { DICE_COUNT, DIE_FACES } from "./rules";

export const MessageType = {
  welcome: "WELCOME",
  error: "ERROR",
  lobbyUpdate: "LOBBY_UPDATE",
  gameUpdate: "GAME_UPDATE",
  chat: "CHAT_MESSAGE",
  gameEndedByHost: "GAME_ENDED_BY_HOST",
  returnToLobby: "RETURN_TO_LOBBY",
  gameOver: "GAME_OVER",
} as const;

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface HighscoreEntry { name: string; score: number }
// A sheet maps a category to its entered score, or null while it is open.
export type ScoreSheet = { [category: string]: number | null };

export interface Lobby { players: string[]; host: string | null; highscores: HighscoreEntry[] }
export interface GameState {
  host: string;
  highscores: HighscoreEntry[];
  dice: number[];
  held: boolean[];
  rollsLeft: number;
  currentPlayer: string;
  // In the order of the message: the order of the live standings.
  sheets: { player: string; sheet: ScoreSheet; total: number }[];
}
export interface FinalScore { player: string; total: number }

export type ServerMessage =
  | { type: "WELCOME"; assignedName: string }
  | { type: "ERROR"; message: string }
  | { type: "LOBBY_UPDATE"; lobby: Lobby }
  | { type: "GAME_UPDATE"; game: GameState }
  | { type: "CHAT_MESSAGE"; sender: string; text: string }
  | { type: "GAME_ENDED_BY_HOST" }
  | { type: "RETURN_TO_LOBBY" }
  | { type: "GAME_OVER"; highscores: HighscoreEntry[]; results: FinalScore[] };

const INT_MIN = -2147483648;
const INT_MAX = 2147483647;

const isObject = (v: Json | undefined): v is JsonObject =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const isInt = (v: Json | undefined): v is number =>
  typeof v === "number" && Number.isInteger(v) && v >= INT_MIN && v <= INT_MAX;
const isString = (v: Json | undefined): v is string => typeof v === "string";
const has = (o: JsonObject, key: string) => Object.prototype.hasOwnProperty.call(o, key);

function optional(o: JsonObject, key: string, ok: (v: Json) => boolean): boolean {
  return !has(o, key) || ok(o[key]);
}
function required(o: JsonObject, key: string, ok: (v: Json) => boolean): boolean {
  return has(o, key) && ok(o[key]);
}
const allElements = (v: Json, ok: (e: Json) => boolean) => Array.isArray(v) && v.every(ok);
const allMembers = (v: Json, ok: (e: Json) => boolean) => isObject(v) && Object.values(v).every(ok);

const isHighscoreEntry = (v: Json) => isObject(v) && optional(v, "name", isString) && optional(v, "score", isInt);
const isHighscoreList = (v: Json) => allElements(v, isHighscoreEntry);
const isDieValue = (v: Json) => isInt(v) && v >= 0 && v <= DIE_FACES;
const isDiceValues = (v: Json) => Array.isArray(v) && v.length === DICE_COUNT && v.every(isDieValue);
const isDiceHeld = (v: Json) => Array.isArray(v) && v.length === DICE_COUNT && v.every((e) => typeof e === "boolean");
const isScoreSheet = (v: Json) => allMembers(v, (s) => s === null || isInt(s));
const isResult = (v: Json) => isObject(v) && required(v, "total", isInt);

function isWellFormed(o: JsonObject): boolean {
  switch (o.type) {
    case MessageType.welcome: return required(o, "assigned_name", isString);
    case MessageType.error: return optional(o, "message", isString);
    case MessageType.chat: return optional(o, "sender", isString) && optional(o, "text", isString);
    case MessageType.lobbyUpdate:
      return optional(o, "players", (v) => allElements(v, isString)) && optional(o, "host", isString) &&
        optional(o, "highscores", isHighscoreList);
    case MessageType.gameUpdate:
      return optional(o, "host", isString) && optional(o, "highscores", isHighscoreList) &&
        required(o, "dice_values", isDiceValues) && required(o, "dice_held", isDiceHeld) &&
        required(o, "rolls_left", isInt) && required(o, "current_player", isString) &&
        required(o, "scores", (v) => allMembers(v, isScoreSheet));
    case MessageType.gameOver:
      return optional(o, "highscores", isHighscoreList) && optional(o, "results", (v) => allMembers(v, isResult));
    default: return true;
  }
}

function readHighscores(o: JsonObject): HighscoreEntry[] {
  const list = (o.highscores ?? []) as JsonObject[];
  return list.map((e) => ({ name: (e.name as string | undefined) ?? "Unbekannt", score: (e.score as number | undefined) ?? 0 }));
}

// The keys of the top-level member `member` of a JSON object line, in the
// order the line has them. JSON.parse puts keys that look like array indexes
// ("7", "2024") first, but the order of `scores` is the turn order and that
// of `results` decides ties, so a player named "7" keeps their place.
export function memberKeysInOrder(line: string, member: string): string[] {
  const keys: string[] = [];
  let depth = 0;
  let inside = false;  // within the wanted member's object
  let lastKeyAtTop = "";
  for (let i = 0; i < line.length; ++i) {
    const c = line[i];
    if (c === '"') {
      let end = i + 1;
      while (end < line.length && line[end] !== '"') end += line[end] === "\\" ? 2 : 1;
      const token = line.slice(i, end + 1);
      let next = end + 1;
      while (next < line.length && " \t\r\n".includes(line[next])) ++next;
      if (line[next] === ":") {
        const key = JSON.parse(token) as string;
        if (depth === 1) lastKeyAtTop = key;
        else if (depth === 2 && inside) keys.push(key);
      }
      i = end;
    } else if (c === "{" || c === "[") {
      ++depth;
      if (depth === 2 && c === "{" && lastKeyAtTop === member) inside = true;
    } else if (c === "}" || c === "]") {
      if (depth === 2) inside = false;
      --depth;
    }
  }
  return keys;
}

// The entries of `object` in the order of `keys` (those it has).
function inLineOrder<T>(object: { [key: string]: T }, keys: string[]): [string, T][] {
  const ordered = keys.filter((k) => has(object as JsonObject, k)).map((k): [string, T] => [k, object[k]]);
  return ordered.length === Object.keys(object).length ? ordered : Object.entries(object);
}

function readGame(o: JsonObject, line: string): GameState {
  const scores = o.scores as { [player: string]: ScoreSheet };
  return {
    host: (o.host as string | undefined) ?? "",
    highscores: readHighscores(o),
    dice: [...(o.dice_values as number[])],
    held: [...(o.dice_held as boolean[])],
    rollsLeft: o.rolls_left as number,
    currentPlayer: o.current_player as string,
    sheets: inLineOrder(scores, memberKeysInOrder(line, "scores")).map(([player, sheet]) => ({
      player,
      sheet,
      total: Object.values(sheet).reduce<number>((sum, s) => sum + (s ?? 0), 0),
    })),
  };
}

// One text message of the connection, read once: the typed message, or null
// for anything that changes nothing (not JSON, not an object, an unknown type,
// a known type that is not well formed).
export function readServerMessage(line: string): ServerMessage | null {
  const text = line.trim();
  if (text === "") return null;
  let parsed: Json;
  try {
    parsed = JSON.parse(text) as Json;
  } catch {
    return null;
  }
  if (!isObject(parsed) || !isWellFormed(parsed)) return null;
  const o = parsed;
  switch (o.type) {
    case MessageType.welcome: return { type: "WELCOME", assignedName: o.assigned_name as string };
    case MessageType.error: return { type: "ERROR", message: (o.message as string | undefined) ?? "Fehler eingetreten" };
    case MessageType.lobbyUpdate:
      return {
        type: "LOBBY_UPDATE",
        lobby: {
          players: [...((o.players ?? []) as string[])],
          host: has(o, "host") ? (o.host as string) : null,
          highscores: readHighscores(o),
        },
      };
    case MessageType.gameUpdate: return { type: "GAME_UPDATE", game: readGame(o, text) };
    case MessageType.chat:
      return { type: "CHAT_MESSAGE", sender: (o.sender as string | undefined) ?? "Unbekannt", text: (o.text as string | undefined) ?? "" };
    case MessageType.gameEndedByHost: return { type: "GAME_ENDED_BY_HOST" };
    case MessageType.returnToLobby: return { type: "RETURN_TO_LOBBY" };
    case MessageType.gameOver: {
      const results = (o.results ?? {}) as { [player: string]: { total: number } };
      return {
        type: "GAME_OVER",
        highscores: readHighscores(o),
        results: inLineOrder(results, memberKeysInOrder(text, "results")).map(([player, r]) => ({ player, total: r.total })),
      };
    }
    default: return null;
  }
}

// --- what the page sends

export type Action =
  | { action: "ROLL" }
  | { action: "TOGGLE_HOLD"; index: number }
  | { action: "SELECT_SCORE"; category: string }
  | { action: "START_GAME" }
  | { action: "RESTART_GAME" }
  | { action: "RETURN_TO_LOBBY" }
  | { action: "END_GAME" }
  | { action: "CHAT_MESSAGE"; text: string };

export const actions = {
  roll: (): Action => ({ action: "ROLL" }),
  toggleHold: (index: number): Action => ({ action: "TOGGLE_HOLD", index }),
  selectScore: (category: string): Action => ({ action: "SELECT_SCORE", category }),
  startGame: (): Action => ({ action: "START_GAME" }),
  restartGame: (): Action => ({ action: "RESTART_GAME" }),
  returnToLobby: (): Action => ({ action: "RETURN_TO_LOBBY" }),
  endGame: (): Action => ({ action: "END_GAME" }),
  chat: (text: string): Action => ({ action: "CHAT_MESSAGE", text }),
};

// The line the desktop writes for the same action: keys in order, ", " and
// ": " between them, every character outside ASCII as a \u escape.
export function writeActionLine(action: Action): string {
  const members = Object.entries(action).map(([key, value]) => `${JSON.stringify(key)}: ${JSON.stringify(value)}`);
  return `{${members.join(", ")}}`.replace(/[\u0080-\uffff]/g,
    (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}
