// The one owner of the WebSocket: it opens it, sends the name line first,
// hands each text message on, and when the connection is lost without being
// ended on purpose, opens it again after a pause that grows with each failed
// try. Actions sent while no connection is open are dropped, as a desktop
// client's send on a closed socket is.
import { Action, writeActionLine } from "./protocol";

export interface ConnectionEvents {
  // Each text message, one JSON line.
  message(line: string): void;
  // The connection is open and the name line is out.
  opened(): void;
  // The connection was lost and the next try is due in `retryMs`.
  lost(retryMs: number): void;
}

// The pauses before each try, in milliseconds; the last one repeats.
export const RETRY_PAUSES_MS = [250, 500, 1000, 2000, 4000, 8000];

// The game's WebSocket on the page's own server. It names the table, so that
// a proxy in front of several servers sends the player to the one that holds
// it (the servers themselves read the table from the name line).
export function socketUrl(page: { protocol: string; host: string }, table: string): string {
  const scheme = page.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${page.host}/ws${table === "" ? "" : `?table=${encodeURIComponent(table)}`}`;
}

export class Connection {
  private socket: WebSocket | null = null;
  private url = "";
  private nameLine = "";
  private failures = 0;
  private retryTimer: number | undefined;
  private wanted = false;

  constructor(private readonly events: ConnectionEvents) {
    // Back on the network, or the tab shown again: try at once instead of
    // waiting out the pause.
    window.addEventListener("online", () => this.retryNow());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") this.retryNow();
    });
  }

  get isOpen(): boolean {
    return this.socket?.readyState === WebSocket.OPEN;
  }

  open(url: string, nameLine: string): void {
    this.close();
    this.url = url;
    this.nameLine = nameLine;
    this.wanted = true;
    this.failures = 0;
    this.start();
  }

  // Ends the connection on purpose: no reconnect follows.
  close(): void {
    this.wanted = false;
    window.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
  }

  send(action: Action): void {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) {
      console.log("Sende-Fehler: keine Verbindung");
      return;
    }
    this.socket.send(writeActionLine(action));
  }

  private start(): void {
    this.retryTimer = undefined;
    let socket: WebSocket;
    try {
      socket = new WebSocket(this.url);
    } catch {
      this.lose();
      return;
    }
    this.socket = socket;
    let welcomed = false;
    socket.onopen = () => {
      socket.send(this.nameLine);
      this.events.opened();
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      if (!welcomed) {
        welcomed = true;
        this.failures = 0;
      }
      this.events.message(event.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.lose();
    };
  }

  private lose(): void {
    if (!this.wanted) return;
    const pause = RETRY_PAUSES_MS[Math.min(this.failures, RETRY_PAUSES_MS.length - 1)];
    ++this.failures;
    this.retryTimer = window.setTimeout(() => this.start(), pause);
    this.events.lost(pause);
  }

  private retryNow(): void {
    if (!this.wanted || this.retryTimer === undefined) return;
    window.clearTimeout(this.retryTimer);
    this.start();
  }
}
