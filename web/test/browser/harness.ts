// What the browser tests share: the real wurlix-server of this build with its
// web door on a free port, Debian's Chromium driven through playwright-core,
// and a desktop-protocol client on a plain TCP socket. Every wait is for a
// condition, bounded; none sleeps and hopes.
import { ChildProcess, spawn } from "node:child_process";
import { Socket } from "node:net";
import { chromium, Browser, BrowserContext, Page } from "playwright-core";

export const WAIT_MS = 30_000;

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (ctest sets it)`);
  return value;
}

export interface Server {
  webUrl: string;
  gamePort: number;
  webPort: number;
  log: string[];
  stop(signal?: NodeJS.Signals): Promise<void>;
}

// Starts wurlix-server with its web door; resolves once both ports are known
// from its log. `ports` asks for the ports of an earlier run (a restart).
export function startServer(args: string[] = [], ports?: { game: number; web: number }): Promise<Server> {
  const fullArgs = [
    "--web", `127.0.0.1:${ports?.web ?? 0}`, "--web-root", required("WURLIX_WEB_ROOT"),
    "--port", String(ports?.game ?? 0), "--bind", "127.0.0.1", "--highscores", ":memory:",
    // A page's files come over several connections, and the tests load pages
    // again and again from one address within seconds.
    "--max-new-per-address", "1000", ...args,
  ];
  const child: ChildProcess = spawn(required("WURLIX_SERVER"), fullArgs, { stdio: ["ignore", "ignore", "pipe"] });
  const log: string[] = [];
  return new Promise((resolve, reject) => {
    let webUrl = "";
    let gamePort = 0;
    let rest = "";
    const timer = setTimeout(() => fail(new Error("the server did not say where it listens")), WAIT_MS);
    const fail = (error: Error) => {
      clearTimeout(timer);
      child.kill("SIGKILL");
      reject(new Error(`${error.message}\n${log.join("\n")}`));
    };
    child.on("error", fail);
    child.on("exit", (code) => { if (!webUrl || !gamePort) fail(new Error(`the server ended (${code})`)); });
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (chunk: string) => {
      rest += chunk;
      const lines = rest.split("\n");
      rest = lines.pop() ?? "";
      for (const line of lines) {
        log.push(line);
        if (process.env.WURLIX_TEST_VERBOSE) console.error(`server: ${line}`);
        const web = /web client at (http:\/\/[^\s]+\/)/.exec(line);
        if (web) webUrl = web[1];
        const game = /listening on [^\s]*:(\d+)/.exec(line);
        if (game) gamePort = Number(game[1]);
      }
      if (webUrl && gamePort) {
        clearTimeout(timer);
        resolve({
          webUrl, gamePort, webPort: Number(new URL(webUrl).port), log,
          stop: (signal: NodeJS.Signals = "SIGTERM") => new Promise<void>((done) => {
            if (child.exitCode !== null || child.signalCode !== null) return done();
            child.once("exit", () => done());
            child.kill(signal);
          }),
        });
      }
    });
  });
}

// Debian's Chromium, headless, with a profile of its own that playwright
// makes fresh for each launch and removes after.
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    timeout: WAIT_MS,
  });
}

export const DESKTOP = { viewport: { width: 1000, height: 850 } };
export const PIXEL_7 = {
  viewport: { width: 412, height: 915 }, deviceScaleFactor: 2.625, isMobile: true, hasTouch: true,
  userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Mobile Safari/537.36",
};

export async function newPage(browser: Browser, options = DESKTOP): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  (page as Page & { problems: string[] }).problems = problems;
  return { context, page };
}

// Script errors the page raised; a test ends by checking there were none.
export function pageErrors(page: Page): string[] {
  return (page as Page & { problems?: string[] }).problems ?? [];
}

// Types a name on the connect screen and waits for the lobby.
export async function join(page: Page, url: string, name: string): Promise<void> {
  await page.goto(url);
  await page.locator("#name_entry").fill(name);
  await page.locator("#connect_button").click();
  await page.locator("#lobby_frame").waitFor();
}

// Starts the game as host and waits for the table.
export async function startGame(page: Page): Promise<void> {
  await page.locator("#start_game_btn:enabled").click();
  await page.locator("#game_table").waitFor();
}

// Waits until it is this page's turn with a full turn ahead.
export async function waitForMyTurn(page: Page): Promise<void> {
  await page.locator("#turn_label", { hasText: "Am Zug: Du!" }).waitFor();
  await page.locator("#roll_button:enabled", { hasText: "Würfeln (3 übrig)" }).waitFor();
}

// The score sheet as the page shows it: category -> button text.
export function sheet(page: Page): Promise<{ [category: string]: string }> {
  return page.$$eval(".score-button", (buttons) =>
    Object.fromEntries(buttons.map((b) => [(b as HTMLElement).dataset.category!, b.textContent!])));
}

// Rolls once, waits for the roll to settle, enters the first category that
// offers a preview and returns it with the points the preview promised.
export async function rollAndScore(page: Page): Promise<{ category: string; preview: number }> {
  await page.locator("#roll_button").click();
  const first = page.locator(".score-button.preview:enabled").first();
  await first.waitFor();
  await page.locator("#roll_button", { hasText: "(2 übrig)" }).waitFor();
  const category = (await first.getAttribute("data-category"))!;
  const preview = Number((await first.textContent())!.slice(1));
  await first.click();
  await page.locator(`.score-button.entered[data-category="${category}"]`).waitFor();
  return { category, preview };
}

// A desktop client: one TCP connection speaking JSON lines.
export class DesktopClient {
  readonly messages: any[] = [];
  private readonly socket = new Socket();
  private buffer = "";
  private waiters: (() => void)[] = [];

  static async connect(port: number, nameLine: string): Promise<DesktopClient> {
    const client = new DesktopClient();
    await new Promise<void>((resolve, reject) => {
      client.socket.once("error", reject);
      client.socket.connect(port, "127.0.0.1", () => resolve());
    });
    client.socket.setEncoding("utf8");
    client.socket.on("data", (chunk: string) => client.take(chunk));
    client.socket.write(`${nameLine}\n`);
    return client;
  }

  private take(chunk: string): void {
    this.buffer += chunk;
    let newline: number;
    while ((newline = this.buffer.indexOf("\n")) >= 0) {
      const line = this.buffer.slice(0, newline).trim();
      this.buffer = this.buffer.slice(newline + 1);
      if (line) this.messages.push(JSON.parse(line));
    }
    for (const wake of this.waiters.splice(0)) wake();
  }

  send(action: object): void {
    this.socket.write(`${JSON.stringify(action)}\n`);
  }

  // The first message from `from` on that satisfies `ok`.
  async waitFor(ok: (msg: any) => boolean, from = 0, what = "a message"): Promise<any> {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const found = this.messages.slice(from).find(ok);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`no ${what} within ${WAIT_MS} ms`);
      await new Promise<void>((wake) => {
        this.waiters.push(wake);
        setTimeout(wake, 250);
      });
    }
  }

  lastGameUpdate(): any {
    return [...this.messages].reverse().find((m) => m.type === "GAME_UPDATE");
  }

  close(): void {
    this.socket.destroy();
  }
}
